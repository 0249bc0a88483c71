/*
 * Reads a running process's state from /proc as text, so the tests can compare children,
 * descriptors and memory before and after load. A process that has gone yields empty results or -1
 * from most readers instead of an error. Service ties a temporary home, a stub script and a broker
 * process together, and WaitUntil is the polling loop Pause relies on.
 */
#include "faults.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace faults {

namespace fs = std::filesystem;

std::vector<std::string> MessagesStartingWith(const testsupport::BrokerProcess& broker,
                                              const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : broker.Messages()) {
    if (message.starts_with(prefix)) found.push_back(message);
  }
  return found;
}

// The kernel lists children per thread that forked them, so every task's list is read and joined.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) children.push_back(child);
  }
  return children;
}

int DescriptorCount(pid_t pid) {
  int count = 0;
  std::error_code ec;
  // Stepping with increment(ec) ends the loop on an error, where a range-for's ++ would throw.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match, not just a prefix of a longer field's name.
    if (line.starts_with(name + ":")) {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      return value;
    }
  }
  return {};
}

std::string DescriptorTargets(pid_t pid) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    text += entry.path().filename().string() + " -> " +
            fs::read_symlink(entry.path(), ec).string() + "; ";
  }
  return text;
}

long ResidentKiB(pid_t pid) {
  const std::string value = StatusField(pid, "VmRSS");
  // A value such as "5120 kB" gives 5120, since stol stops at the space.
  return value.empty() ? -1 : std::stol(value);
}

bool Pause(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  // kill() returns before the stop has taken effect, so the state is polled until it reads "T".
  return WaitUntil([&] { return StatusField(pid, "State").starts_with("T"); },
                   std::chrono::seconds(5));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so done() runs at least once even with a zero limit.
  return done();
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void KillRecordedPid(const fs::path& pidFile, const std::string& marker) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  // kill() takes 0 and negative pids as process groups, and 1 is init.
  if (!(in >> pid) || pid <= 1) return;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << cmdline.rdbuf();
  // The pid may have been reused; an ended process has no command line to match.
  if (text.str().find(marker) != std::string::npos) ::kill(pid, SIGKILL);
}

Service::Service(const std::string& stub, const std::string& uri) {
  // The config and stub must exist before the broker starts.
  home_.WriteConfig(Config(uri));
  home_.WriteScript("nsd-control", stub);
  broker_.emplace(home_, testsupport::StubPath(home_));
  port_ = broker_->WaitForPort();
}

std::vector<std::string> Service::Calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(home_.Read("calls"));
  std::string line;
  while (std::getline(lines, line)) calls.push_back(line);
  return calls;
}

}  // namespace faults
