// The service out of descriptors: it logs the failed accepts and backs off, keeps serving the
// connections it holds, and serves new ones once descriptors are free again.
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

TEST(Descriptors, ExhaustionIsLoggedAndOutlived) {
  constexpr rlim_t kLimit = 64;
  constexpr int kFlood = 3 * kLimit;
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const pid_t pid = service.Pid();

  // Served once, so accepted before the flood; kept alive for the next request.
  Connection held(service.Port());
  ASSERT_TRUE(held.Send(Request("GET", "/reload")));
  ASSERT_TRUE(held.Read().has_value());

  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  const int before = faults::DescriptorCount(pid);
  ASSERT_LT(before, static_cast<int>(kLimit));

  // The system completes these connections; the service can take only some of them.
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Connection>(service.Port()));
    ASSERT_TRUE(flood.back()->Connected()) << "connection " << i;
  }
  const std::string acceptError = "http: accept error: too many open files; retrying in ";
  ASSERT_TRUE(faults::WaitUntil(
      [&] { return !faults::MessagesStartingWith(service.Broker(), acceptError).empty(); }, 10s))
      << service.Broker().Log();

  // A connection it holds is still answered, a reload included: either it ran, or starting the
  // command failed for want of descriptors and the failure was told.
  ASSERT_TRUE(held.Send(Request("GET", "/reload")));
  auto refused = held.Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Status, 405);
  ASSERT_TRUE(held.Send(Request("POST", "/reload")));
  auto reload = held.Read();
  ASSERT_TRUE(reload.has_value());
  EXPECT_TRUE(reload->Status == 200 || reload->Status == 500) << reload->Status;
  const auto failures = faults::MessagesStartingWith(service.Broker(), faults::kErrorWas);
  EXPECT_EQ(failures.size(), reload->Status == 500 ? 1u : 0u);

  // The flood ends: every descriptor it took comes back, and new connections are served.
  flood.clear();
  EXPECT_TRUE(faults::WaitUntil([&] { return faults::DescriptorCount(pid) <= before; }, 15s))
      << faults::DescriptorCount(pid) << " descriptors open, " << before << " before the flood";
  for (int i = 0; i < 5; ++i) {
    auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
    ASSERT_TRUE(reply.has_value()) << "request " << i << " after the flood";
    EXPECT_EQ(reply->Status, 200);
  }

  // The log holds the failed accepts, each with a pause from 5 ms up to 1 s, and the two requests
  // above; nothing else.
  static const std::regex retrying(
      "http: accept error: too many open files; retrying in ([0-9]+)ms");
  int acceptErrors = 0;
  for (const std::string& message : service.Broker().Messages()) {
    std::smatch match;
    if (std::regex_match(message, match, retrying)) {
      const int pause = std::stoi(match[1]);
      EXPECT_TRUE(pause >= 5 && pause <= 1000) << message;
      if (acceptErrors++ == 0) {
        EXPECT_EQ(pause, 5);
      }
      continue;
    }
    EXPECT_TRUE(message == "zorvik-broker: error: bad connect method: GET" ||
                message.starts_with(faults::kErrorWas) || message.starts_with(faults::kOutputWas))
        << message;
  }
  EXPECT_GT(acceptErrors, 0);
  std::printf(
      "figures: %d connections against a limit of %d descriptors, %d accept errors logged, the "
      "reload on a held connection answered %d\n",
      kFlood, static_cast<int>(kLimit), acceptErrors, reload->Status);
}

}  // namespace
