#include "daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& logPath) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(vars);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A group of its own, so that children the server leaves behind can be found; and the signal
  // handling a server expects, whatever the test runner's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Orphans of the server become this process's children rather than init's, so that Stop() can
  // reap them instead of waiting on init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int err = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(err);
  }
}

Daemon::~Daemon() { Stop(); }

bool Daemon::Running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void Daemon::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  const pid_t group = pid_;
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  // Children the server leaves behind come to this process (a subreaper, see the constructor)
  // and are reaped here. The group's id stays taken while any member lives, so it cannot name
  // someone else's group.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, SIGKILL) != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

Ran Shell(const std::string& command) {
  Ran ran;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return ran;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) ran.Output.append(chunk, n);
  int status = ::pclose(out);
  if (WIFEXITED(status)) ran.Status = WEXITSTATUS(status);
  return ran;
}

}  // namespace testsupport
