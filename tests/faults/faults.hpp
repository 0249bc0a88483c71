// Helpers of the fault and load tests: what /proc tells of the running service, requests, and a
// started service with a stub nsd-control.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"

namespace faults {

using testsupport::Config;
using testsupport::kErrorWas;
using testsupport::kOutputWas;
using testsupport::kRecordCall;
using testsupport::Request;

// What a log line holds beside its message, within the longest line (budget::kLogLine): the
// journal's priority "<N>" (counted whether written or not), the stamp and the line end.
inline constexpr std::size_t kLineFrame = 3 + 20 + 1;

// The log messages that begin with `prefix`.
std::vector<std::string> MessagesStartingWith(const testsupport::BrokerProcess& broker,
                                              const std::string& prefix);

// The pids of pid's children, running or not yet reaped, from /proc/PID/task/*/children.
std::vector<pid_t> Children(pid_t pid);
// How many descriptors pid holds open.
int DescriptorCount(pid_t pid);
// What each of pid's descriptors refers to ("3 -> socket:[123]"), for a failure's message.
std::string DescriptorTargets(pid_t pid);
// pid's resident memory (VmRSS) in KiB, or -1.
long ResidentKiB(pid_t pid);
// The value of field `name` ("PPid", "SigIgn") in /proc/PID/status, or empty text.
std::string StatusField(pid_t pid, const std::string& name);

// Stops pid with SIGSTOP and waits (bounded) until it has stopped; true if it did.
bool Pause(pid_t pid);

// Polls done() every 20 ms until it holds or `limit` passes; its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Lets this process open as many descriptors as its hard limit allows.
void RaiseDescriptorLimit();

// Kills, by the pid a stub wrote to pidFile, a process the service's children left behind, if it
// still runs with `marker` (say, the home's path) in its command line.
void KillRecordedPid(const std::filesystem::path& pidFile, const std::string& marker);

// The real binary started on a temporary home with `stub` as nsd-control.
class Service {
 public:
  explicit Service(const std::string& stub, const std::string& uri = "/reload");
  bool Started() const { return port_ != 0; }
  unsigned short Port() const { return port_; }
  pid_t Pid() const { return broker_->Pid(); }
  const testsupport::TempHome& Home() const { return home_; }
  testsupport::BrokerProcess& Broker() { return *broker_; }
  // The stub's recorded calls, one line each, when it records them.
  std::vector<std::string> Calls() const;

 private:
  testsupport::TempHome home_;
  std::optional<testsupport::BrokerProcess> broker_;
  unsigned short port_ = 0;
};

}  // namespace faults
