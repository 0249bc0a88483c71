// The service out of descriptors: it closes the kept-alive connections that have waited longest
// for their next request to make room for new clients, logs the failed accepts and backs off, and
// serves new clients once descriptors are free again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <regex>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

TEST(Descriptors, IdleConnectionsMakeRoomForNewClients) {
  constexpr int kIdle = 50;
  constexpr int kNew = 40;
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const pid_t pid = service.Pid();
  // Room for the idle connections below and not one more.
  const rlim_t kLimit = faults::DescriptorCount(pid) + kIdle;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  // Each served once and kept alive: together with the service's own they take most descriptors.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(service.Port()));
    ASSERT_TRUE(idle.back()->Send(Request("GET", "/other")));
    ASSERT_TRUE(idle.back()->Read().has_value()) << "idle connection " << i;
  }
  // New clients, one at a time: every one is answered, as idle connections are closed to make
  // room for its connection.
  for (int i = 0; i < kNew; ++i) {
    auto reply = testsupport::Exchange(service.Port(), Request("GET", "/other"));
    ASSERT_TRUE(reply.has_value()) << "new client " << i << "\n" << service.Broker().Log();
    EXPECT_EQ(reply->Status, 404) << "new client " << i;
  }
  // The idle connections closed were the oldest: the first one is closed, the last one still
  // serves.
  EXPECT_TRUE(idle.front()->Closed());
  ASSERT_TRUE(idle.back()->Send(Request("GET", "/other")));
  EXPECT_TRUE(idle.back()->Read().has_value());
  static const std::regex closing("http: out of descriptors: closed ([0-9]+) idle connections");
  int closed = 0;
  for (const std::string& message : service.Broker().Messages()) {
    std::smatch match;
    if (std::regex_match(message, match, closing)) closed += std::stoi(match[1]);
  }
  EXPECT_GT(closed, 0) << service.Broker().Log();
  EXPECT_LT(closed, kIdle);
  std::printf("figures: %d idle and %d new connections against %d descriptors: %d idle closed\n",
              kIdle, kNew, static_cast<int>(kLimit), closed);
}

TEST(Descriptors, ExhaustionIsLoggedAndOutlived) {
  constexpr rlim_t kLimit = 64;
  constexpr int kFlood = 3 * kLimit;
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const pid_t pid = service.Pid();

  // Served once, so that every event loop has opened its descriptors before they are counted.
  ASSERT_TRUE(testsupport::Exchange(service.Port(), Request("GET", "/other")).has_value());
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  const int before = faults::DescriptorCount(pid);
  ASSERT_LT(before, static_cast<int>(kLimit));

  // The system completes these connections; the service can take only some of them, and none
  // sends a request, so none is idle and nothing can be closed to make room.
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Connection>(service.Port()));
    ASSERT_TRUE(flood.back()->Connected()) << "connection " << i;
  }
  const std::string acceptError = "http: accept error: too many open files; retrying in ";
  ASSERT_TRUE(faults::WaitUntil(
      [&] { return !faults::MessagesStartingWith(service.Broker(), acceptError).empty(); }, 10s))
      << service.Broker().Log();

  // The flood ends: every descriptor it took comes back, and new connections are served.
  flood.clear();
  EXPECT_TRUE(faults::WaitUntil([&] { return faults::DescriptorCount(pid) <= before; }, 15s))
      << faults::DescriptorCount(pid) << " descriptors open, " << before
      << " before the flood: " << faults::DescriptorTargets(pid);
  for (int i = 0; i < 5; ++i) {
    auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
    ASSERT_TRUE(reply.has_value()) << "request " << i << " after the flood";
    EXPECT_EQ(reply->Status, 200);
  }

  // The log holds the failed accepts, each with a pause from 5 ms up to 1 s; nothing else.
  static const std::regex retrying(
      "http: accept error: too many open files; retrying in ([0-9]+)ms");
  int acceptErrors = 0;
  for (const std::string& message : service.Broker().Messages()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, retrying)) << message;
    const int pause = std::stoi(match[1]);
    EXPECT_TRUE(pause >= 5 && pause <= 1000) << message;
    if (acceptErrors++ == 0) {
      EXPECT_EQ(pause, 5);
    }
  }
  EXPECT_GT(acceptErrors, 0);
  std::printf(
      "figures: %d connections against a limit of %d descriptors, %d accept errors logged\n",
      kFlood, static_cast<int>(kLimit), acceptErrors);
}

}  // namespace
