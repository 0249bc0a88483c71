// Runs programs for tests: a server (NSD, nginx) in the foreground, in a process group of its
// own, always stopped by its pid; and a short command line run to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class Daemon {
 public:
  // Starts argv[0], an absolute path, with exactly the environment env; standard input from
  // /dev/null, standard output and error into logPath. A failed start fails the calling test.
  Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::filesystem::path& logPath);
  ~Daemon();  // Stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process runs; once it has exited it is reaped and this stays false.
  bool Running();
  // SIGTERM to the pid and a bounded wait for it (SIGKILL when the wait runs out), then SIGKILL
  // to whatever of its process group is left (children of a server that outlived it, which the
  // calling process adopts as a subreaper) and a bounded wait reaping them. Does nothing the
  // second time.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Ran {
  int Status = -1;  // the exit status, or -1 when it did not exit normally
  std::string Output;
};

// Runs a command line with sh, waiting for it to end; its exit status and standard output.
Ran Shell(const std::string& command);

}  // namespace testsupport
