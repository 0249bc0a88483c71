// Descriptors: connections may not take those a reload needs, so no number of idle or trickling
// clients makes a reload fail; at the cap, and when the system has no descriptor left, the
// connections that have gone longest without finishing a request are closed to make room for new
// clients; failed accepts are logged and backed off, and new clients are served once descriptors
// are free again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "budget.hpp"
#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

// Kept-alive connections in two generations, 300 ms apart: when descriptors run out, the older
// generation, those that have waited longest, are the ones closed to make room for new clients.
TEST(Descriptors, IdleConnectionsMakeRoomForNewClients) {
  constexpr int kIdle = 50;
  constexpr int kOlder = 16;  // one round of closing
  constexpr int kNew = 40;
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const pid_t pid = service.Pid();
  // Served once, so that every event loop has opened its descriptors before they are counted, and
  // counted once that connection has closed.
  ASSERT_TRUE(testsupport::Exchange(service.Port(), Request("GET", "/other")).has_value());
  std::this_thread::sleep_for(200ms);
  // Room for the idle connections below and not one more.
  const rlim_t kLimit = faults::DescriptorCount(pid) + kIdle;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  // Each served once and kept alive: together with the service's own they take most descriptors.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Only a connection that has waited a while is closed to make room.
    if (i == kOlder) std::this_thread::sleep_for(300ms);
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
  static const std::regex closing(
      "http: out of descriptors: closed ([0-9]+) connections that had gone longest without "
      "finishing a request");
  int closed = 0;
  for (const std::string& message : service.Broker().Messages()) {
    std::smatch match;
    if (std::regex_match(message, match, closing)) closed += std::stoi(match[1]);
  }
  EXPECT_EQ(closed, kOlder) << service.Broker().Log();
  // The older generation is closed, the newer one answers. A closed connection fails at once.
  for (int i = kIdle - 1; i >= 0; --i) {
    const bool answers = idle[i]->Send(Request("GET", "/other")) && idle[i]->Read().has_value();
    EXPECT_EQ(answers, i >= kOlder) << "idle connection " << i;
  }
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

  // Two floods: the pause before accepting again grows while accepting fails, and starts afresh
  // once accepting has worked.
  const std::string acceptError = "http: accept error: too many open files; retrying in ";
  static const std::regex retrying(
      "http: accept error: too many open files; retrying in ([0-9]+)ms");
  static const std::regex closing(
      "http: out of descriptors: closed [0-9]+ connections that had gone longest without "
      "finishing a request");
  int acceptErrors = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("flood " + std::to_string(round + 1));
    const std::size_t seen = service.Broker().Messages().size();
    // The system completes these connections; the service can take only some of them.
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<Connection>(service.Port()));
      ASSERT_TRUE(flood.back()->Connected()) << "connection " << i;
    }
    ASSERT_TRUE(faults::WaitUntil(
        [&] {
          return faults::MessagesStartingWith(service.Broker(), acceptError).size() >
                 static_cast<std::size_t>(acceptErrors);
        },
        10s))
        << service.Broker().Log();
    std::this_thread::sleep_for(200ms);  // long enough for the pauses to grow

    // The flood ends: every descriptor it took comes back, and new connections are served.
    flood.clear();
    EXPECT_TRUE(faults::WaitUntil([&] { return faults::DescriptorCount(pid) <= before; }, 15s))
        << faults::DescriptorCount(pid) << " descriptors open, " << before
        << " before the flood: " << faults::DescriptorTargets(pid);
    for (int i = 0; i < 20; ++i) {
      auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
      ASSERT_TRUE(reply.has_value()) << "request " << i << " after the flood";
      EXPECT_EQ(reply->Status, 200);
    }

    // The log holds the failed accepts, each with a pause from 5 ms up to 1 s, the first of a
    // flood 5 ms, and the rounds of closing the flood's oldest connections to make room; nothing
    // else.
    const auto messages = service.Broker().Messages();
    bool first = true;
    for (std::size_t i = seen; i < messages.size(); ++i) {
      std::smatch match;
      if (std::regex_match(messages[i], closing)) continue;
      ASSERT_TRUE(std::regex_match(messages[i], match, retrying)) << messages[i];
      const int pause = std::stoi(match[1]);
      EXPECT_TRUE(pause >= 5 && pause <= 1000) << messages[i];
      if (first) {  // braced: EXPECT_EQ is an if-else of its own (g++ 14, -Wdangling-else)
        EXPECT_EQ(pause, 5) << "the pause did not start afresh";
      }
      first = false;
      ++acceptErrors;
    }
  }
  EXPECT_GT(acceptErrors, 0);
  std::printf(
      "figures: %d connections against a limit of %d descriptors, %d accept errors logged\n",
      kFlood, static_cast<int>(kLimit), acceptErrors);
}

// The service started under the soft limit most systems give (1,024 descriptors), as a shell
// would start it.
class UnderTheDefaultLimit : public testing::Test {
 protected:
  void SetUp() override {
    faults::RaiseDescriptorLimit();
    home_.WriteConfig(faults::Config("/reload"));
    home_.WriteScript("nsd-control", "exit 0");
    broker_.emplace(home_, testsupport::StubPath(home_), std::vector<std::string>{}, -1,
                    std::vector<std::string>{"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
    port_ = broker_->WaitForPort();
    ASSERT_NE(port_, 0) << broker_->Log();
  }

  // POSTs from a client of their own are answered 200, and a probe 404.
  void ExpectReloadsServed() {
    for (int i = 0; i < 5; ++i) {
      auto reply = testsupport::Exchange(port_, Request("POST", "/reload"));
      ASSERT_TRUE(reply.has_value()) << "POST " << i << "\n" << broker_->Log().substr(0, 2000);
      EXPECT_EQ(reply->Status, 200) << "POST " << i << "\n" << broker_->Log().substr(0, 2000);
    }
    auto probe = testsupport::Exchange(port_, Request("GET", "/health"));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->Status, 404);
  }

  int ClosingRounds() const {
    static const std::regex closing(
        "http: at the connection limit: closed [0-9]+ connections that had gone longest without "
        "finishing a request");
    int rounds = 0;
    for (const std::string& message : broker_->Messages()) {
      if (std::regex_match(message, closing)) ++rounds;
    }
    return rounds;
  }

  testsupport::TempHome home_;
  std::optional<testsupport::BrokerProcess> broker_;
  unsigned short port_ = 0;
};

// Idle kept-alive connections, as many as the limit allows and more: reloads still succeed.
TEST_F(UnderTheDefaultLimit, IdleConnectionsCannotStarveTheReloads) {
  constexpr int kIdle = 1010;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->Send(Request("GET", "/other")));
    ASSERT_TRUE(idle.back()->Read().has_value()) << "idle connection " << i;
  }
  std::this_thread::sleep_for(300ms);
  ExpectReloadsServed();
  EXPECT_GT(ClosingRounds(), 0) << broker_->Log().substr(0, 2000);
  // Those closed were those that had waited longest: the oldest is closed, the newest answer. A
  // closed connection fails at once, an open one answers.
  const auto answers = [&](std::size_t i) {
    return idle[i]->Send(Request("GET", "/other")) && idle[i]->Read().has_value();
  };
  for (std::size_t i = kIdle - 100; i < kIdle; ++i) EXPECT_TRUE(answers(i)) << "connection " << i;
  EXPECT_FALSE(answers(0));
}

// Connections that keep sending, never idle, each in the middle of a request's header: new
// clients are served all the same.
TEST_F(UnderTheDefaultLimit, TricklingConnectionsCannotStarveTheReloads) {
  constexpr int kTrickling = 1012;
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(trickling.back()->Send("GET /other HTTP/1.1\r\nHost: x\r\n")) << i;
  }
  ExpectReloadsServed();
  EXPECT_GT(ClosingRounds(), 0) << broker_->Log().substr(0, 2000);
  std::printf(
      "figures: %d trickling connections under a limit of 1,024 descriptors: %d rounds of "
      "closing\n",
      kTrickling, ClosingRounds());
}

// A flood of new clients that connect and send nothing, some 3,000 a second, at the connection
// limit: the connections closed to make room count until their descriptors are closed, so the
// flood never reaches the descriptors kept for the commands, and every POST from other clients
// meanwhile is answered 200.
TEST_F(UnderTheDefaultLimit, AFloodOfNewConnectionsCannotTakeTheCommandsDescriptors) {
  constexpr auto kFlood = 4s;
  constexpr int kPerSecond = 3000;
  constexpr std::size_t kHeldByTheFlood = 4000;  // the oldest are closed beyond it
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<Connection>> held;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kFlood) {
      const auto due = start + opened.load() * 1s / kPerSecond;
      std::this_thread::sleep_until(due);
      held.push_back(std::make_unique<Connection>(port_, 1s));
      ++opened;
      if (held.size() > kHeldByTheFlood) held.pop_front();
    }
    flooding = false;
  });
  // The most descriptors the service held meanwhile.
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), faults::DescriptorCount(broker_->Pid()));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Eight clients posting side by side, each a new connection a POST, while the flood lasts.
  std::atomic<int> posts{0};
  std::atomic<int> answered200{0};
  std::mutex failuresMutex;
  std::string failures;
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 1000 && flooding; ++i) {
        auto reply = testsupport::Exchange(port_, Request("POST", "/reload"));
        ++posts;
        if (reply && reply->Status == 200) {
          ++answered200;
          continue;
        }
        std::lock_guard lock(failuresMutex);
        if (failures.size() < 2000) {
          failures +=
              reply ? std::to_string(reply->Status) + " " + reply->Body + "; " : "no reply; ";
        }
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  sampler.join();
  flood.join();
  EXPECT_GT(ClosingRounds(), 0) << "the flood never reached the connection limit";
  // Connections never took what is kept for the commands: the service's own and the connections
  // stayed within the limit less that, and the eight POSTs' commands within it.
  EXPECT_LE(peak.load(),
            static_cast<int>(1024 - budget::kDescriptorsKeptBack +
                             8 * budget::kDescriptorsPerCommand + budget::kDescriptorsInPassing));
  EXPECT_EQ(answered200.load(), posts.load()) << failures << "\n" << broker_->Log().substr(0, 3000);
  std::printf(
      "figures: %d new connections in %lld s at the limit of 1,024 descriptors: %d of %d "
      "POSTs answered 200; at most %d descriptors held\n",
      opened.load(), static_cast<long long>(kFlood.count()), answered200.load(), posts.load(),
      peak.load());
}

// Under a limit that leaves room for only a few connections beside one command, with each of them
// waiting for a command: a new client waits in the listener's queue, with a log line, and is
// served once a connection is free.
TEST(Descriptors, AtTheLimitWithEveryConnectionBusyNewClientsWaitTheirTurn) {
  faults::RaiseDescriptorLimit();
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", R"(dir=$(dirname "$0")/..
i=0
until [ -e "$dir/release" ]; do
  i=$((i+1)); [ $i -gt 600 ] && exit 9
  sleep 0.05
done)");
  testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1,
                                    {"/usr/bin/prlimit", "--nofile=40:40", "--"});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0) << broker.Log();
  const std::string busy = "http: at the connection limit with every connection busy; retrying";
  std::vector<std::unique_ptr<Connection>> posts;
  for (int i = 0; i < 60 && faults::MessagesStartingWith(broker, busy).empty(); ++i) {
    posts.push_back(std::make_unique<Connection>(port, 30s));
    ASSERT_TRUE(posts.back()->Send(Request("POST", "/reload")));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(faults::MessagesStartingWith(broker, busy).empty()) << broker.Log();
  std::ofstream(home.Root() / "release") << "";
  for (std::size_t i = 0; i < posts.size(); ++i) {
    auto reply = posts[i]->Read();
    ASSERT_TRUE(reply.has_value()) << "POST " << i << "\n" << broker.Log();
    EXPECT_EQ(reply->Status, 200);
  }
  std::printf("figures: %zu POSTs under a limit of 40 descriptors, the last waiting its turn\n",
              posts.size());
}

// A small descriptor limit shrinks the number of commands at once, with a warning that gives the
// figures, and leaves room for connections: a burst of POSTs is answered, and a probe is answered
// while the POSTs wait for their commands. Below the floor, start-up fails with one line.
TEST(Descriptors, ASmallLimitShrinksTheCommandsNotTheConnections) {
  faults::RaiseDescriptorLimit();
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "sleep 1");
  testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1,
                                    {"/usr/bin/prlimit", "--nofile=100:100", "--"});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0) << broker.Log();
  const auto warned = broker.WaitForMessages(1);
  ASSERT_EQ(warned.size(), 1u) << broker.Log();
  EXPECT_TRUE(std::regex_match(
      warned[0],
      std::regex("zorvik-broker: warning: a descriptor limit of 100 leaves room for "
                 "[0-9]+ commands at once, not 32, beside 6[45] connections \\(the service "
                 "holds [0-9]+ itself\\); [0-9]+ would give every command room")))
      << warned[0];
  constexpr int kPosts = 40;
  std::vector<std::unique_ptr<Connection>> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.push_back(std::make_unique<Connection>(port, 30s));
    ASSERT_TRUE(posts.back()->Send(Request("POST", "/reload")));
  }
  auto probe = testsupport::Exchange(port, Request("GET", "/health"));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->Status, 404);
  for (int i = 0; i < kPosts; ++i) {
    auto reply = posts[i]->Read();
    ASSERT_TRUE(reply.has_value()) << "POST " << i << "\n" << broker.Log();
    EXPECT_EQ(reply->Status, 200);
  }

  testsupport::BrokerProcess tooFew(home, testsupport::StubPath(home), {}, -1,
                                    {"/usr/bin/prlimit", "--nofile=20:20", "--"});
  EXPECT_EQ(tooFew.WaitExit(), 1);
  const auto refused = tooFew.AllMessages();
  ASSERT_EQ(refused.size(), 1u) << tooFew.Log();
  EXPECT_TRUE(std::regex_match(
      refused[0],
      std::regex("zorvik-broker: a descriptor limit of 20 leaves no room to serve: (the service "
                 "holds [0-9]+ itself and needs at least [0-9]+ \\(one command and 4 "
                 "connections\\); raise it \\(LimitNOFILE=, ulimit -n\\)|http: cannot "
                 "(copy|watch) the listener: too many open files)")))
      << refused[0];
}

}  // namespace

namespace {

// Under any descriptor limit, however small, start-up either serves or ends with one line and
// exit status 1: never an abort, whichever part of setting up is the first to find no descriptor.
TEST(Descriptors, StartUpUnderAnyLimitServesOrSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's leak check at exit opens /proc/PID/task and its report file, for which
  // these limits leave no descriptor (it then hangs): the check is the sanitizer's, not the
  // service's, and other tests run it.
  const char* given = std::getenv("LSAN_OPTIONS");
  const std::string before = given != nullptr ? given : "";
  ::setenv("LSAN_OPTIONS", (before.empty() ? "" : before + ":").append("detect_leaks=0").c_str(),
           1);
  struct Restore {
    std::string options;
    ~Restore() { ::setenv("LSAN_OPTIONS", options.c_str(), 1); }
  } restore{before};
#endif
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  int served = 0;
  // From 8: with fewer, the dynamic loader cannot map the libraries, and the program never runs.
  for (int limit = 8; limit <= 40; limit += 2) {
    SCOPED_TRACE(std::to_string(limit) + " descriptors");
    testsupport::BrokerProcess broker(
        home, testsupport::StubPath(home), {}, -1,
        {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
         "--"});
    // Listening, or else ended: however long a sanitized build takes to say so.
    if (broker.WaitForPort() != 0) {
      ++served;
      continue;
    }
    const auto status = broker.WaitExit();
    ASSERT_TRUE(status.has_value())
        << "ended by a signal, or neither ended nor listening: " << broker.Log();
    EXPECT_EQ(*status, 1) << broker.Log();
    EXPECT_EQ(broker.AllMessages().size(), 1u) << broker.Log();
  }
  EXPECT_GT(served, 0) << "no limit up to 40 served";
}

}  // namespace
