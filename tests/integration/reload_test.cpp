// An operator's habits: SIGHUP reads the configuration file again (a refused one leaves the
// service as it was), a new Address is opened before the old one is closed, other signals are
// ignored with a line, and a restart after an Address change that overlaps the kept listener
// comes up on the new address.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "notifysocket.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BrokerProcess;
using testsupport::Config;
using testsupport::NotifySocket;
using testsupport::Request;
using testsupport::TempHome;

// Records each call's arguments; while ROOT/hold exists, waits (at most 10 s) for ROOT/release.
const std::string kRecordingStub = testsupport::kRecordCall + R"(
dir=$(dirname "$0")/..
if [ -e "$dir/hold" ]; then
  i=0
  until [ -e "$dir/release" ]; do
    i=$((i+1)); [ $i -gt 200 ] && exit 9
    sleep 0.05
  done
fi
exit 0)";

// A port no one listens on now.
unsigned short FreePort() {
  const int fd = testsupport::ListenOnLoopback();
  const unsigned short port = testsupport::PortOf(fd);
  ::close(fd);
  return port;
}

// The service under a notification socket of the test's, started and listening.
class Reloading : public testing::Test {
 protected:
  void Start(const std::string& config, std::vector<std::string> env = {}) {
    home_.WriteConfig(config);
    home_.WriteScript("nsd-control", kRecordingStub);
    notify_.emplace(home_.Root() / "notify");
    env.push_back(notify_->Env());
    broker_.emplace(home_, testsupport::StubPath(home_), std::vector<std::string>{}, -1,
                    std::vector<std::string>{}, env);
    port_ = broker_->WaitForPort();
    ASSERT_NE(port_, 0) << broker_->Log();
    ASSERT_NE(notify_->WaitFor("READY=1"), nullptr);
  }

  // Sends SIGHUP and waits for the line that says how the reload went.
  std::string Reload() {
    const std::size_t before = broker_->Messages().size();
    EXPECT_EQ(::kill(broker_->Pid(), SIGHUP), 0);
    const auto messages = broker_->WaitForMessages(before + 1);
    EXPECT_GT(messages.size(), before) << broker_->Log();
    return messages.size() > before ? messages.back() : std::string();
  }

  int Status(unsigned short port, const std::string& method, const std::string& target) {
    auto reply = testsupport::Exchange(port, Request(method, target));
    return reply ? reply->Status : 0;
  }

  TempHome home_;
  std::optional<NotifySocket> notify_;
  std::optional<BrokerProcess> broker_;
  unsigned short port_ = 0;
};

// A new Uri and ZoneName serve every request from the reload on, while a request already in hand
// finishes under the configuration it began with; systemd hears of the reload, and one line says
// what changed.
TEST_F(Reloading, NewRequestsTakeTheNewConfigurationAndRequestsInHandKeepTheirs) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("/reload", "example.org")));
  std::ofstream(home_.Root() / "hold") << "";
  testsupport::Connection inHand(port_, 30s);
  ASSERT_TRUE(inHand.Send(Request("POST", "/reload")));
  ASSERT_TRUE(testsupport::WaitForFile(home_.Root() / "calls"));

  home_.WriteConfig(Config("/hooks/", "example.net"));
  EXPECT_EQ(Reload(),
            "zorvik-broker: info: reloaded the configuration: Uri \"/reload\" became \"/hooks/\", "
            "ZoneName \"example.org\" became \"example.net\"");
  EXPECT_NE(notify_->WaitFor("RELOADING=1\nMONOTONIC_USEC=[0-9]+\nSTATUS=reloading the "
                             "configuration"),
            nullptr);
  std::filesystem::remove(home_.Root() / "hold");
  EXPECT_EQ(Status(port_, "POST", "/hooks/zone"), 200);
  EXPECT_EQ(Status(port_, "POST", "/reload"), 404);
  std::ofstream(home_.Root() / "release") << "";
  auto reply = inHand.Read();
  ASSERT_TRUE(reply.has_value()) << broker_->Log();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(home_.Read("calls"), "2:reload example.org\n2:reload example.net\n");
}

// A configuration file is applied on a thread of its own: while the name of its new Address is
// being looked up, a lookup that hangs, every request is still answered, on connections kept alive
// from before (whichever serving thread holds them) and on new ones.
TEST_F(Reloading, ASlowNameLookupDelaysNoReply) {
  const std::filesystem::path began = home_.Root() / "lookup-began";
  const std::filesystem::path release = home_.Root() / "lookup-release";
  // The preloaded lookup sits beside a sanitizer's runtime, which would refuse to come second.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           ((asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(),
           1);
  ASSERT_NO_FATAL_FAILURE(Start(Config("/reload"), {"LD_PRELOAD=" ZORVIK_SLOW_LOOKUP,
                                                    "ZORVIK_SLOW_HOST=slow.test",
                                                    "ZORVIK_SLOW_BEGAN=" + began.string(),
                                                    "ZORVIK_SLOW_RELEASE=" + release.string()}));
  constexpr int kKept = 16;
  std::vector<std::unique_ptr<testsupport::Connection>> kept;
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(std::make_unique<testsupport::Connection>(port_, 5s));
    ASSERT_TRUE(kept.back()->Send(Request("GET", "/before")));
    auto reply = kept.back()->Read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->Status, 404);
  }

  home_.WriteConfig(Config("/reload", "example.org", "slow.test:0"));
  ASSERT_EQ(::kill(broker_->Pid(), SIGHUP), 0);
  ASSERT_TRUE(testsupport::WaitForFile(began)) << broker_->Log();
  for (int i = 0; i < kKept; ++i) {
    SCOPED_TRACE("kept-alive connection " + std::to_string(i));
    ASSERT_TRUE(kept[i]->Send(Request("GET", "/during")));
    auto reply = kept[i]->Read();
    ASSERT_TRUE(reply.has_value()) << "no reply while the lookup hung";
    EXPECT_EQ(reply->Status, 404);
  }
  EXPECT_EQ(Status(port_, "POST", "/reload"), 200);
  EXPECT_FALSE(std::filesystem::exists(release));

  const std::size_t before = broker_->Messages().size();
  std::ofstream(release) << "";
  const auto messages = broker_->WaitForMessages(before + 1);
  ASSERT_GT(messages.size(), before) << broker_->Log();
  EXPECT_EQ(messages.back(),
            "zorvik-broker: error: the configuration file was refused, the one in use serves on: "
            "listen tcp slow.test:0: lookup slow.test: no such host");
}

// A file the service cannot take leaves it serving as it was: the log says why at error
// priority, as at start-up, and so does the status line, until a file is taken again.
TEST_F(Reloading, ARefusedFileLeavesTheServiceAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("/reload")));
  const int taken = testsupport::ListenOnLoopback();  // an Address that cannot be opened
  const std::string takenAddress = "127.0.0.1:" + std::to_string(testsupport::PortOf(taken));
  struct Row {
    const char* name;
    std::string file;
    std::string reason;  // a regular expression
  };
  const Row rows[] = {
      {"cut off", R"({"Uri": "/other")",
       "parse error reading configuration file: line 1, column 17: unexpected end of JSON input"},
      {"a member of the wrong type", R"({"Uri": "/other", "ReadTimeout": "5"})",
       "parse error reading configuration file: line 1, column 36: ReadTimeout: expected a whole "
       "number that fits in 64 bits, got the string \"5\""},
      {"a Uri that is no route", Config("reload"), "invalid route pattern \"reload\": .*"},
      {"an Address that cannot be opened", Config("/reload", "example.org", takenAddress),
       "listen tcp " + takenAddress + ": bind: address already in use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home_.WriteConfig(row.file);
    const std::string line = Reload();
    EXPECT_TRUE(std::regex_match(line, std::regex("zorvik-broker: error: the configuration file "
                                                  "was refused, the one in use serves on: " +
                                                  row.reason)))
        << line;
    EXPECT_NE(notify_->WaitFor("STATUS=listening on .*; the configuration file was refused at "
                               "[0-9/: ]+: " +
                               row.reason),
              nullptr);
    EXPECT_EQ(Status(port_, "POST", "/reload"), 200);
    EXPECT_EQ(Status(port_, "POST", "/other"), 404);
  }
  ::close(taken);
  home_.WriteConfig(Config("/reload"));
  EXPECT_EQ(Reload(), "zorvik-broker: info: reloaded the configuration: nothing changed");
  EXPECT_NE(notify_->WaitFor("STATUS=listening on 127\\.0\\.0\\.1:[0-9]+; 4 reloads answered, 0 "
                             "failed"),
            nullptr);
}

// A new Address is opened before the old listener is closed, and systemd keeps the new one in
// place of the old; moving on to an address that overlaps it (every interface, on the same port)
// works as well.
TEST_F(Reloading, ANewAddressIsOpenedBeforeTheOldIsClosed) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("/reload")));
  const unsigned short old = port_;
  testsupport::Connection idle(old);
  ASSERT_TRUE(idle.Send(Request("GET", "/other")));
  ASSERT_TRUE(idle.Read().has_value());

  const unsigned short port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  home_.WriteConfig(Config("/reload", "example.org", address));
  EXPECT_EQ(Reload(),
            "zorvik-broker: info: reloaded the configuration: Address \"127.0.0.1:0\" "
            "became \"" +
                address + "\" (listening on " + address + ")");
  EXPECT_EQ(Status(port, "POST", "/reload"), 200);
  EXPECT_TRUE(testsupport::WaitForFile(home_.Root() / "calls"));
  // The connection made before goes on; new ones to the old address are refused.
  ASSERT_TRUE(idle.Send(Request("POST", "/reload")));
  auto reply = idle.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_FALSE(testsupport::Connection(old).Connected());
  EXPECT_NE(notify_->WaitFor("FDSTOREREMOVE=1\nFDNAME=listener"), nullptr);
  // The new listener is kept in place of the old: stored after the old one was forgotten.
  bool storedNew = false;
  for (int i = 0; i < 50 && !storedNew; ++i) {
    notify_->WaitFor("not a notification", 100ms);  // takes in what has come
    for (const testsupport::Notification& n : notify_->Seen()) {
      storedNew = storedNew || (n.Text == "FDSTORE=1\nFDNAME=listener" && n.Fds.size() == 1 &&
                                testsupport::PortOf(n.Fds[0]) == port);
    }
  }
  EXPECT_TRUE(storedNew);

  home_.WriteConfig(Config("/reload", "example.org", ":" + std::to_string(port)));
  EXPECT_EQ(Reload(), "zorvik-broker: info: reloaded the configuration: Address \"" + address +
                          "\" became \":" + std::to_string(port) +
                          "\" (listening on [::]:" + std::to_string(port) + ")");
  auto overIpv6 = testsupport::ExchangeAt("::1", port, Request("POST", "/reload"));
  ASSERT_TRUE(overIpv6.has_value()) << broker_->Log();
  EXPECT_EQ(overIpv6->Status, 200);
  EXPECT_EQ(Status(port, "POST", "/reload"), 200);
}

// Signals that mean nothing to the service are ignored, each with a line; it serves on, and
// stops on SIGTERM as ever.
TEST_F(Reloading, OtherSignalsAreIgnoredWithALine) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("/reload")));
  for (const int signal : {SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM}) {
    const std::size_t before = broker_->Messages().size();
    ASSERT_EQ(::kill(broker_->Pid(), signal), 0);
    const auto messages = broker_->WaitForMessages(before + 1);
    ASSERT_EQ(messages.size(), before + 1) << broker_->Log();
    EXPECT_EQ(messages.back(), "zorvik-broker: warning: ignored SIG" +
                                   std::string(::sigabbrev_np(signal)) +
                                   ": SIGHUP reloads the configuration, SIGTERM or SIGINT stops "
                                   "the service");
    EXPECT_EQ(Status(port_, "GET", "/other"), 404);
  }
  ASSERT_EQ(::kill(broker_->Pid(), SIGTERM), 0);
  EXPECT_EQ(broker_->WaitExit(), 0);
}

// A restart after Address was changed to one that overlaps the listener systemd kept (every
// interface on its port): the kept one stops listening before the new one is bound, though
// systemd still holds a copy of it, and the service comes up on the new address. A kept listener
// on every IPv4 interface is not taken for every interface, which IPv6 clients reach too.
TEST(Restart, AnAddressOverlappingTheKeptListenerComesUpOnTheNewAddress) {
  struct Row {
    const char* name;
    bool wildcardIpv4;  // the kept listener is 0.0.0.0:P, else 127.0.0.1:P
  };
  for (const Row& row : {Row{"kept on 127.0.0.1", false}, Row{"kept on 0.0.0.0", true}}) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteScript("nsd-control", "exit 0");
    const int kept = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(kept, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(row.wildcardIpv4 ? INADDR_ANY : INADDR_LOOPBACK);
    ASSERT_EQ(::bind(kept, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(kept, 16), 0);
    const unsigned short port = testsupport::PortOf(kept);
    home.WriteConfig(Config("/reload", "example.org", ":" + std::to_string(port)));
    NotifySocket notify(home.Root() / "notify");
    // The test keeps its copy of the socket open, as systemd's store does.
    BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, testsupport::kWithListenPid,
                         {notify.Env(), "LISTEN_FDS=1", "LISTEN_FDNAMES=listener"}, {kept});
    ASSERT_NE(notify.WaitFor("READY=1"), nullptr) << broker.Log();
    EXPECT_NE(notify.WaitFor("FDSTOREREMOVE=1\nFDNAME=listener"), nullptr);
    const auto messages = broker.WaitForMessages(1);
    ASSERT_EQ(messages.size(), 1u) << broker.Log();
    EXPECT_EQ(messages[0], "zorvik-broker: warning: the listening socket that systemd kept is " +
                               std::string(row.wildcardIpv4 ? "0.0.0.0:" : "127.0.0.1:") +
                               std::to_string(port) + ", not [::]:" + std::to_string(port) +
                               " as Address says: closed it, and listening on a new one");
    for (const char* host : {"::1", "127.0.0.1"}) {
      auto reply = testsupport::ExchangeAt(host, port, Request("POST", "/reload"));
      ASSERT_TRUE(reply.has_value()) << host;
      EXPECT_EQ(reply->Status, 200) << host;
    }
    ::close(kept);
  }
}

}  // namespace
