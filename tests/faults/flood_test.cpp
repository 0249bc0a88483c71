// Thousands of reloads from many connections at once: each is answered, and afterwards the
// service holds no child, no descriptor and no memory more than before.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // quarantine and shadow memory make the resident size grow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};   // 500: the command could not run or failed
  std::atomic<int> other{0};    // any other status
  std::atomic<int> missing{0};  // no reply at all
};

// One client: `count` POSTs one after another on one kept-alive connection.
void PostMany(unsigned short port, int count, Tally& tally) {
  testsupport::Connection connection(port, 60s);
  for (int i = 0; i < count; ++i) {
    if (!connection.Send(faults::Request("POST", "/reload"))) {
      tally.missing += count - i;
      return;
    }
    auto reply = connection.Read();
    if (!reply) {
      tally.missing += count - i;
      return;
    }
    (reply->Status == 200 ? tally.ok : reply->Status == 500 ? tally.failed : tally.other)++;
  }
}

void Flood(unsigned short port, int connections, int perConnection, Tally& tally) {
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back(PostMany, port, perConnection, std::ref(tally));
  }
  for (std::thread& client : clients) client.join();
}

TEST(Flood, ReloadsLeaveNoChildDescriptorOrMemoryBehind) {
  constexpr int kConnections = 64;
  constexpr int kPerConnection = 50;
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const pid_t pid = service.Pid();

  // Warm up, so that memory the allocator keeps after the first requests counts as the baseline,
  // and so do the descriptors the event loops open with their first use.
  Tally warmUp;
  Flood(service.Port(), 8, 40, warmUp);
  ASSERT_EQ(warmUp.ok, 8 * 40);
  // Settled: the same count twice, a moment apart.
  int idleDescriptors = faults::DescriptorCount(pid);
  faults::WaitUntil(
      [&] {
        const int now = faults::DescriptorCount(pid);
        const bool settled = now == idleDescriptors;
        idleDescriptors = now;
        return settled;
      },
      5s);
  const long baselineKiB = faults::ResidentKiB(pid);

  const auto start = std::chrono::steady_clock::now();
  Tally tally;
  Flood(service.Port(), kConnections, kPerConnection, tally);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The stub always exits 0: every reload is a 200, and nothing is logged.
  EXPECT_EQ(tally.ok, kConnections * kPerConnection);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.missing, 0);
  EXPECT_EQ(service.Broker().Messages(), std::vector<std::string>{});

  // Replies come after their commands are reaped, so no child is left over.
  EXPECT_EQ(faults::Children(pid), std::vector<pid_t>{});
  EXPECT_TRUE(
      faults::WaitUntil([&] { return faults::DescriptorCount(pid) <= idleDescriptors; }, 10s))
      << faults::DescriptorCount(pid) << " descriptors open, " << idleDescriptors
      << " when idle: " << faults::DescriptorTargets(pid);
  const long afterKiB = faults::ResidentKiB(pid);
  if (!kSanitized) {
    // A leak of 8 KiB a request, 25 MiB over the flood, would break this margin.
    EXPECT_LE(afterKiB, baselineKiB + 16 * 1024)
        << "resident memory grew from " << baselineKiB << " KiB to " << afterKiB << " KiB";
  }
  std::printf(
      "figures: %d POSTs on %d connections in %.1f s; resident memory %ld KiB before, %ld KiB "
      "after\n",
      kConnections * kPerConnection, kConnections, seconds, baselineKiB, afterKiB);
}

// A burst of clients, each with one POST on a connection of its own, all at once: every one is
// answered 200 (the stub always exits 0), and nothing is logged. At most so many commands run at
// once, and the POSTs that wait share the commands that start as others end: the burst starts a
// few dozen commands, not one per POST, none once its clients have had their replies, and a POST
// after it is answered at once.
TEST(Flood, BurstOfConcurrentPostsIsAnsweredWhole) {
  // Fewer under a sanitizer, which makes each request many times slower.
  constexpr int kClients = kSanitized ? 300 : 2000;
  faults::RaiseDescriptorLimit();
  faults::Service service(R"(echo x >> "$(dirname "$0")/../calls")");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  Tally tally;
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Connected only once every client is ready: a connection that sent nothing for 5 s (the
      // read timeout, from accept) would rightly be closed, and starting threads can take that.
      while (!go) std::this_thread::yield();
      testsupport::Connection connection(service.Port(), 60s);
      if (!connection.Send(faults::Request("POST", "/reload"))) {
        ++tally.missing;
        return;
      }
      auto reply = connection.Read();
      if (!reply) {
        ++tally.missing;
        return;
      }
      (reply->Status == 200 ? tally.ok : reply->Status == 500 ? tally.failed : tally.other)++;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(tally.ok, kClients);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.missing, 0);
  EXPECT_EQ(service.Broker().Messages(), std::vector<std::string>{});
  const std::size_t commands = service.Calls().size();
  if (!kSanitized) {
    // Under a sanitizer the smaller burst arrives spread out, so many POSTs find a place free and
    // need not share: how much they share depends on timing there (the queue's own tests pin it).
    EXPECT_LT(commands, static_cast<std::size_t>(kClients / 2)) << "the POSTs did not share";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service.Calls().size(), commands) << "commands started after every reply was sent";
  const auto after = std::chrono::steady_clock::now();
  auto reply = testsupport::Exchange(service.Port(), faults::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  std::printf(
      "figures: %d concurrent POSTs answered in %.1f s by %zu commands; one more in %.0f "
      "ms\n",
      kClients, seconds, commands,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - after).count());
}

}  // namespace
