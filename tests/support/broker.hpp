// Runs the real zorvik-broker binary for tests: a temporary home with its configuration and a
// stub nsd-control, the process started and always stopped by its pid, its log read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A temporary installation home: ROOT/etc/zorvik-broker.json and ROOT/bin for stub programs.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Bin() const { return root_ / "bin"; }
  std::filesystem::path ConfigPath() const { return root_ / "etc" / "zorvik-broker.json"; }

  void WriteConfig(const std::string& json) const;
  // Writes an executable shell script ROOT/bin/NAME from body (the "#!/bin/sh" line is added).
  void WriteScript(const std::string& name, const std::string& body) const;
  // Contents of a file beneath the root, or empty text.
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path root_;
};

// A configuration for tests: loopback, any free port unless `address` says otherwise.
std::string Config(const std::string& uri, const std::string& zone = "example.org",
                   const std::string& address = "127.0.0.1:0");

// "METHOD TARGET HTTP/1.1", a Host field, `extra` fields, the blank line and `body`; a body gets
// its Content-Length.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& body = "");

// A stub line that appends "COUNT:ARGS" of each call to ROOT/calls.
inline const std::string kRecordCall = R"(echo "$#:$*" >> "$(dirname "$0")/../calls")";

// The beginnings of the two lines a failed reload logs.
inline const std::string kErrorWas =
    "zorvik-broker: error: unable to execute nsd-control, error was: ";
inline const std::string kOutputWas = "zorvik-broker: info: nsd-control output was: ";

// The whole contents of a file, or empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A PATH that finds the stubs first, then the system's programs.
std::string StubPath(const TempHome& home);

class BrokerProcess {
 public:
  // Starts the binary with QUELTO_HOME=home.Root() and the given PATH, standard error into a file
  // under the home, and the given command-line arguments. The sanitizer options of the test's
  // environment pass on, with the reports sent to files under the home.
  // With `stderrFd` given, standard error goes there instead (Log() is then empty); with `prefix`
  // given, that command runs the binary ("/usr/bin/prlimit", "--as=N", "--"). `env` adds to the
  // environment ("NAME=VALUE"); `handedOver`, when given, is passed on as descriptors 3, 4 and on.
  BrokerProcess(const TempHome& home, const std::string& path,
                const std::vector<std::string>& args = {}, int stderrFd = -1,
                const std::vector<std::string>& prefix = {},
                const std::vector<std::string>& env = {}, const std::vector<int>& handedOver = {});
  // Kills the process (SIGKILL) if it still runs, and reaps it; a sanitizer report it wrote fails
  // the calling test.
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits (bounded) until the process listens on TCP and returns that port; 0 if it exited or
  // never listened within the limit.
  unsigned short WaitForPort(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (bounded) for the process to exit; its exit status (kept when WaitForPort found it
  // ended), or nullopt if it did not exit or was ended by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The raw standard error written so far.
  std::string Log() const;
  // The log's messages: each line's "YYYY/MM/DD HH:MM:SS " stamp checked and removed, lines
  // without a stamp joined to the message before them, final line end dropped. A line that
  // should carry a stamp and does not fails the calling test.
  std::vector<std::string> AllMessages() const;
  // AllMessages without the start-up line ("zorvik-broker: info: listening on ..."), which is
  // written as the listener opens, maybe after WaitForPort has returned: what requests caused.
  std::vector<std::string> Messages() const;
  // Messages() once it holds at least `count` messages, or when `limit` has passed: the log is
  // written by a thread of the service's own, a moment after the reply that followed the line.
  std::vector<std::string> WaitForMessages(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path logPath_;
  std::filesystem::path reportPrefix_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exitStatus_;  // once reaped, when it exited rather than was ended by a signal

  // Reaps the process if it has ended, keeping its exit status; whether it has been.
  bool Reaped();
};

// Waits, polling, until path exists or limit passes; true if it exists.
bool WaitForFile(const std::filesystem::path& path,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
