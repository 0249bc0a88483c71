// NSD hung while a burst of POSTs comes at once: the POSTs that wait for a command place behind
// the hung commands are still answered before their write timeout, and once NSD answers again a
// POST gets a fresh command and 200.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

// Every command sleeps 7 s, past its time limit, unless ROOT/answers exists: then it exits 0.
const std::string kHangsUnlessAnswers = R"(dir=$(dirname "$0")/..
echo x >> "$dir/calls"
[ -e "$dir/answers" ] && exit 0
sleep 7
exit 1)";

// A POST let go at its write timeout gets no reply at all (its connection is closed), so "every
// POST has a reply" is "every POST was answered before its write timeout". The burst is many
// times the command places, so most POSTs wait behind the hung commands and share a run begun
// once these are ended.
TEST(Hung, EveryPostOfABurstIsAnsweredBeforeItsWriteTimeout) {
  constexpr int kPosts = 1200;
  faults::RaiseDescriptorLimit();
  faults::Service service(kHangsUnlessAnswers);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();

  // Every connection open first, then every request sent in one sweep: the POSTs come at once.
  std::vector<std::unique_ptr<Connection>> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.push_back(std::make_unique<Connection>(service.Port(), 30s));
    ASSERT_TRUE(posts.back()->Connected()) << "connection " << i;
  }
  const std::string post = Request("POST", "/reload");
  const auto start = std::chrono::steady_clock::now();
  for (auto& connection : posts) ASSERT_TRUE(connection->Send(post));
  int failed = 0;
  int other = 0;
  int missing = 0;
  for (auto& connection : posts) {
    const auto reply = connection->Read();
    if (!reply) {
      ++missing;
    } else {
      ++(reply->Status == 500 ? failed : other);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(missing, 0) << "POSTs let go at their write timeout";
  EXPECT_EQ(failed, kPosts);
  EXPECT_EQ(other, 0);
  const auto notSent = faults::MessagesStartingWith(service.Broker(), "http: reply to");
  EXPECT_EQ(notSent.size(), 0u) << "the first: " << (notSent.empty() ? "" : notSent.front());
  const std::size_t commands = service.Calls().size();

  // NSD answers again: the next POST runs a command of its own, which exits 0.
  std::ofstream(service.Home().Root() / "answers") << "";
  const auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value()) << service.Broker().Log().substr(0, 2000);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(service.Calls().size(), commands + 1);
  std::printf("figures: %d POSTs at once while NSD hung, answered by %zu commands in %.1f s\n",
              kPosts, commands, seconds);
}

}  // namespace
