// Stopping: SIGTERM or SIGINT stops accepting, lets go of idle connections, answers every request
// in flight and exits 0 with one line; a second signal ends the service at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

// A stub that records its start, then waits (at most 30 s) for the test to create ROOT/release.
const std::string kHeldUntilReleased = R"(dir=$(dirname "$0")/..
echo started >> "$dir/calls"
i=0
until [ -e "$dir/release" ]; do
  i=$((i+1)); [ $i -gt 600 ] && exit 9
  sleep 0.05
done)";

TEST(Stop, SigtermAnswersEveryRequestInFlightThenExitsZero) {
  constexpr int kInFlight = 20;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    faults::Service service(kHeldUntilReleased);
    ASSERT_TRUE(service.Started()) << service.Broker().Log();
    Connection idle(service.Port());
    ASSERT_TRUE(idle.Send(Request("GET", "/other")));
    ASSERT_TRUE(idle.Read().has_value());
    // Accepted before the POSTs below (the listening queue is first in, first out), but its
    // request comes only once the stop has begun: a client that had just connected.
    Connection fresh(service.Port(), 30s);

    std::vector<std::unique_ptr<Connection>> posts;
    for (int i = 0; i < kInFlight; ++i) {
      posts.push_back(std::make_unique<Connection>(service.Port(), 30s));
      ASSERT_TRUE(posts.back()->Send(Request("POST", "/reload")));
    }
    ASSERT_TRUE(faults::WaitUntil([&] { return service.Calls().size() == kInFlight; }, 10s));
    ASSERT_EQ(::kill(service.Pid(), signal), 0);

    // The idle connection is let go at once; new connections are no longer taken.
    EXPECT_TRUE(idle.Closed());
    EXPECT_TRUE(faults::WaitUntil([&] { return !Connection(service.Port()).Connected(); }, 5s));
    ASSERT_TRUE(fresh.Send(Request("POST", "/reload")));
    ASSERT_TRUE(faults::WaitUntil([&] { return service.Calls().size() == kInFlight + 1; }, 10s))
        << "the request of a connection accepted before the stop was not read";
    std::ofstream(service.Home().Root() / "release") << "";
    for (int i = 0; i < kInFlight; ++i) {
      auto reply = posts[i]->Read();
      ASSERT_TRUE(reply.has_value()) << "POST " << i << " got no reply";
      EXPECT_EQ(reply->Status, 200);
      EXPECT_EQ(reply->Header("connection"), "close");
    }
    auto freshReply = fresh.Read();
    ASSERT_TRUE(freshReply.has_value()) << "the connection accepted before the stop got no reply";
    EXPECT_EQ(freshReply->Status, 200);
    EXPECT_EQ(service.Broker().WaitExit(20s), 0) << service.Broker().Log();
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_EQ(service.Broker().Messages(),
              std::vector<std::string>{"zorvik-broker: info: stopped on " + name + ": " +
                                       std::to_string(kInFlight + 1) +
                                       " requests in flight were finished"});
  }
}

// A request whose header had arrived when the stop began is answered too.
TEST(Stop, ARequestThatHadArrivedIsAnswered) {
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  Connection connection(service.Port());
  ASSERT_TRUE(connection.Send(Request("GET", "/other")));
  ASSERT_TRUE(connection.Read().has_value());
  ASSERT_TRUE(faults::Pause(service.Pid()));
  ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(service.Pid(), SIGCONT), 0);
  auto reply = connection.Read();
  ASSERT_TRUE(reply.has_value()) << service.Broker().Log();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(service.Broker().WaitExit(20s), 0) << service.Broker().Log();
}

// Sends a POST on `post`, waits until its command has started, and begins a stop with SIGTERM.
void PostThenStop(const faults::Service& service, Connection& post) {
  ASSERT_TRUE(post.Send(Request("POST", "/reload")));
  ASSERT_TRUE(faults::WaitUntil([&] { return service.Calls().size() == 1; }, 10s));
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
}

// During a stop, the signals the service otherwise ignores with a line, or reloads on, end
// nothing: it finishes what is in flight and exits 0, as ever.
TEST(Stop, OtherSignalsDuringAStopEndNothing) {
  faults::Service service(kHeldUntilReleased);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  Connection post(service.Port(), 30s);
  ASSERT_NO_FATAL_FAILURE(PostThenStop(service, post));
  // Once the stop has begun: new connections are no longer taken.
  ASSERT_TRUE(faults::WaitUntil([&] { return !Connection(service.Port()).Connected(); }, 5s));
  for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM}) {
    ASSERT_EQ(::kill(service.Pid(), signal), 0);
  }
  EXPECT_FALSE(service.Broker().WaitExit(500ms).has_value()) << "a signal ended the stop";
  std::ofstream(service.Home().Root() / "release") << "";
  auto reply = post.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(service.Broker().WaitExit(20s), 0) << service.Broker().Log();
}

TEST(Stop, ASecondSignalEndsTheServiceAtOnce) {
  faults::Service service(kHeldUntilReleased);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  Connection post(service.Port(), 30s);
  ASSERT_NO_FATAL_FAILURE(PostThenStop(service, post));
  // The stop waits for the held command; a second signal does not.
  EXPECT_FALSE(service.Broker().WaitExit(500ms).has_value());
  ASSERT_EQ(::kill(service.Pid(), 0), 0) << "ended by the first signal";
  const pid_t pid = service.Pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_FALSE(service.Broker().WaitExit(5s).has_value()) << "exited with a status";
  EXPECT_EQ(::kill(pid, 0), -1) << "still running after the second signal";
  std::ofstream(service.Home().Root() / "release") << "";
}

}  // namespace
