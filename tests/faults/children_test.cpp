// The command's process: large output, output held open by a descendant, death by a signal, a
// client that leaves while it runs, and what it inherits from the service.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "budget.hpp"
#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

// Stub lines waiting (bounded: 30 s) for the test to create ROOT/release.
const std::string kDir = R"(dir=$(dirname "$0")/..)";
const std::string kAwaitRelease = R"(i=0
until [ -e "$dir/release" ]; do
  i=$((i+1)); [ $i -gt 600 ] && exit 9
  sleep 0.05
done)";

void Release(const faults::Service& service) {
  std::ofstream(service.Home().Root() / "release") << "";
}

// A command that prints 10 MiB: all of it is read, the beginning is logged, as much as a log line
// holds, and the rest counted.
TEST(Children, OutputBeyondWhatIsKeptIsCountedInTheLog) {
  constexpr std::size_t kSize = 10 << 20;
  faults::Service service("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x\nexit 1");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  const auto messages = service.Broker().WaitForMessages(3);
  ASSERT_EQ(messages.size(), 3u) << service.Broker().Log().substr(0, 400);
  EXPECT_EQ(messages[0], faults::kErrorWas + "exit status 1");
  const std::size_t shown = budget::kLogLine - faults::kLineFrame - faults::kOutputWas.size();
  EXPECT_EQ(messages[1], faults::kOutputWas + std::string(shown, 'x'));
  EXPECT_EQ(messages[2], "zorvik-broker: info: " + std::to_string(kSize - shown) +
                             " more bytes of nsd-control output were left out");
}

TEST(Children, ReplyComesAtTheShellsExitWhileADescendantHoldsTheOutput) {
  faults::Service service(kDir + R"(
"$dir/bin/lingerer" &
echo early
exit 3)");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  service.Home().WriteScript("lingerer", kDir + "\necho $$ > \"$dir/lingerer.pid\"\n" +
                                             kAwaitRelease +
                                             "\ntouch \"$dir/lingerer.done\"\necho late");
  const auto root = service.Home().Root();

  auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value()) << "no reply while a descendant holds the output open";
  EXPECT_EQ(reply->Status, 500);
  EXPECT_FALSE(std::filesystem::exists(root / "lingerer.done"));
  EXPECT_EQ(service.Broker().WaitForMessages(2),
            (std::vector<std::string>{faults::kErrorWas + "exit status 3",
                                      faults::kOutputWas + "early"}));

  ASSERT_TRUE(testsupport::WaitForFile(root / "lingerer.pid"));
  Release(service);
  EXPECT_TRUE(testsupport::WaitForFile(root / "lingerer.done"));
  faults::KillRecordedPid(root / "lingerer.pid", root.string());
}

TEST(Children, ShellKilledBySignal) {
  faults::Service service(kDir +
                          "\necho $PPID > \"$dir/shell.pid\"\necho $$ > \"$dir/stub.pid\"\n" +
                          "echo waiting\n" + kAwaitRelease);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const auto root = service.Home().Root();

  Connection connection(service.Port());
  ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
  ASSERT_TRUE(testsupport::WaitForFile(root / "stub.pid"));
  pid_t shell = 0;
  std::ifstream(root / "shell.pid") >> shell;
  ASSERT_GT(shell, 1);
  // Only the service's own child is killed.
  ASSERT_EQ(faults::StatusField(shell, "PPid"), std::to_string(service.Pid()));
  ASSERT_EQ(::kill(shell, SIGKILL), 0);

  auto reply = connection.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  EXPECT_EQ(service.Broker().WaitForMessages(2),
            (std::vector<std::string>{faults::kErrorWas + "signal: killed",
                                      faults::kOutputWas + "waiting"}));
  Release(service);
  faults::KillRecordedPid(root / "stub.pid", root.string());
}

TEST(Children, CommandOutlivesItsClient) {
  faults::Service service(kDir + "\ntouch \"$dir/started\"\n" + kAwaitRelease +
                          "\necho finished\ntouch \"$dir/finished\"\nexit 1");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const auto root = service.Home().Root();
  {
    Connection connection(service.Port());
    ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
    ASSERT_TRUE(testsupport::WaitForFile(root / "started"));
  }  // the client goes away while the command runs: its reply is given up, with a word
  const std::regex gone(R"(http: reply to 127\.0\.0\.1:\d+ not sent: the client went away)");
  EXPECT_TRUE(faults::WaitUntil(
      [&] {
        const auto messages = service.Broker().Messages();
        return messages.size() == 1 && std::regex_match(messages[0], gone);
      },
      10s))
      << service.Broker().Log();
  Release(service);
  EXPECT_TRUE(testsupport::WaitForFile(root / "finished"));
  const auto messages = service.Broker().WaitForMessages(3);
  ASSERT_EQ(messages.size(), 3u) << service.Broker().Log();
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()),
            (std::vector<std::string>{faults::kErrorWas + "exit status 1",
                                      faults::kOutputWas + "finished"}));
  // And the service carries on.
  auto reply = testsupport::Exchange(service.Port(), Request("GET", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 405);
}

// Pids a stub recorded, one a line in ROOT/NAME.
std::vector<pid_t> RecordedPids(const faults::Service& service, const std::string& name) {
  std::vector<pid_t> pids;
  std::istringstream lines(service.Home().Read(name));
  for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

// Whether pid has gone: not running, or a zombie that init has yet to reap.
bool Gone(pid_t pid) {
  const std::string state = faults::StatusField(pid, "State");
  return state.empty() || state.starts_with("Z");
}

// NSD stuck: every command place is held by a command that never ends by itself. Each is ended
// at its time limit with its process group, its POST answered 500 and a line naming its pid and
// how long it ran: its shell dies on the SIGTERM, so it ran less than the limit and the grace
// together, the grace being for a command that does not die on SIGTERM. Once NSD answers again,
// new POSTs are answered 200 within the write timeout.
TEST(Children, HungCommandsAreEndedAtTheirTimeLimit) {
  const std::size_t kHung = budget::kCommandsAtOnce;
  faults::Service service(kDir + R"(
[ -e "$dir/fine" ] && exit 0
echo $PPID >> "$dir/hung"
sleep 600 &
echo $! >> "$dir/descendants"
wait)");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  std::vector<std::unique_ptr<Connection>> hung;
  for (std::size_t i = 0; i < kHung; ++i) {
    hung.push_back(std::make_unique<Connection>(service.Port(), 30s));
    ASSERT_TRUE(hung.back()->Send(Request("POST", "/reload")));
  }
  ASSERT_TRUE(
      faults::WaitUntil([&] { return RecordedPids(service, "descendants").size() == kHung; }, 10s));
  std::ofstream(service.Home().Root() / "fine") << "";
  std::vector<std::unique_ptr<Connection>> after;
  for (int i = 0; i < 3; ++i) {
    after.push_back(std::make_unique<Connection>(service.Port(), 30s));
    ASSERT_TRUE(after.back()->Send(Request("POST", "/reload")));
  }
  for (auto& connection : after) {
    auto reply = connection->Read();
    ASSERT_TRUE(reply.has_value()) << "a POST after NSD was fine again got no reply\n"
                                   << service.Broker().Log();
    EXPECT_EQ(reply->Status, 200);
  }
  for (auto& connection : hung) {
    auto reply = connection->Read();
    ASSERT_TRUE(reply.has_value()) << "a POST whose command hung got no reply";
    EXPECT_EQ(reply->Status, 500);
  }

  const std::vector<pid_t> shells = RecordedPids(service, "hung");
  const std::regex ended(
      R"(zorvik-broker: error: nsd-control \(pid (\d+)\) ran past its time limit and was ended )"
      R"(after (\d+\.\d) s)");
  std::vector<pid_t> named;
  ASSERT_TRUE(faults::WaitUntil(
      [&] {
        return faults::MessagesStartingWith(service.Broker(), "zorvik-broker: error: nsd-control (")
                   .size() == kHung;
      },
      10s));
  for (const std::string& message : service.Broker().Messages()) {
    std::smatch match;
    if (!std::regex_match(message, match, ended)) continue;
    named.push_back(std::stoi(match[1]));
    const std::chrono::duration<double> ranFor(std::stod(match[2]));
    EXPECT_GE(ranFor, budget::kCommandTimeLimit) << message;
    EXPECT_LT(ranFor, budget::kCommandTimeLimit + budget::kCommandGrace) << message;
  }
  std::sort(named.begin(), named.end());
  std::vector<pid_t> expected = shells;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected) << service.Broker().Log();
  for (const pid_t descendant : RecordedPids(service, "descendants")) {
    EXPECT_TRUE(faults::WaitUntil([&] { return Gone(descendant); }, 5s))
        << "pid " << descendant << ", started by a hung command, outlived it";
    if (!Gone(descendant)) ::kill(descendant, SIGKILL);
  }
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  EXPECT_EQ(service.Broker().WaitExit(20s), 0);
  EXPECT_TRUE(faults::Children(service.Pid()).empty());
}

// With every command place taken by hung commands whose clients have gone, a POST waits; one
// whose client goes away while it waits leaves the queue and starts nothing. The places come free
// when those commands are ended at their time limit, and the POST still waiting is answered by a
// command of its own.
TEST(Children, AWaitingPostThatIsGivenUpStartsNothing) {
  faults::Service service(kDir + "\necho x >> \"$dir/calls\"\n[ -e \"$dir/fine\" ] && exit 0\n" +
                          kAwaitRelease);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  {
    std::vector<std::unique_ptr<Connection>> running;
    for (std::size_t i = 0; i < budget::kCommandsAtOnce; ++i) {
      running.push_back(std::make_unique<Connection>(service.Port(), 30s));
      ASSERT_TRUE(running.back()->Send(Request("POST", "/reload")));
    }
    ASSERT_TRUE(
        faults::WaitUntil([&] { return service.Calls().size() == budget::kCommandsAtOnce; }, 10s));
  }
  {
    Connection leaving(service.Port());
    ASSERT_TRUE(leaving.Send(Request("POST", "/reload")));
    std::this_thread::sleep_for(200ms);
  }
  std::ofstream(service.Home().Root() / "fine") << "";
  Connection waiting(service.Port(), 30s);
  ASSERT_TRUE(waiting.Send(Request("POST", "/reload")));
  auto reply = waiting.Read();
  ASSERT_TRUE(reply.has_value()) << service.Broker().Log();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(service.Calls().size(), budget::kCommandsAtOnce + 1)
      << "a POST given up started a command";
  // Each POST given up has its line, or is counted with the lines that clients cause beyond the
  // log's rate for them.
  const std::regex gone("http: reply to 127\\.0\\.0\\.1:[0-9]+ not sent: the client went away");
  const std::regex leftOut(
      "logger: ([0-9]+) lines caused by clients were left out: at most [0-9]+ a second are logged");
  std::size_t goneLines = 0;
  EXPECT_TRUE(faults::WaitUntil(
      [&] {
        goneLines = 0;
        for (const std::string& message : service.Broker().Messages()) {
          std::smatch match;
          goneLines += std::regex_match(message, gone);
          if (std::regex_match(message, match, leftOut)) goneLines += std::stoul(match[1]);
        }
        return goneLines >= budget::kCommandsAtOnce + 1;
      },
      5s));
  EXPECT_EQ(goneLines, budget::kCommandsAtOnce + 1) << service.Broker().Log();
}

// The service is started with SIGURG blocked and SIGTTIN ignored, and ignores SIGPIPE itself,
// with descriptors above 2 open (its listener and connections, and whatever the test process
// passes on): the command's shell must see none of that.
TEST(Children, ShellGetsOnlyStandardDescriptorsAndDefaultSignals) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGURG);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTTIN, &ignore, &before), 0);
  faults::Service service(kDir + R"(
ls /proc/$PPID/fd > "$dir/shell.fd"
grep -E '^Sig(Blk|Ign):' /proc/$PPID/status > "$dir/shell.signals"
exit 0)");
  ::sigaction(SIGTTIN, &before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  // What the shell must not inherit is there in the service.
  ASSERT_NE(faults::StatusField(service.Pid(), "SigBlk"), "0000000000000000");
  ASSERT_NE(faults::StatusField(service.Pid(), "SigIgn"), "0000000000000000");

  Connection open(service.Port());  // one more socket in the service while the command runs
  ASSERT_TRUE(open.Connected());
  auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(service.Home().Read("shell.fd"), "0\n1\n2\n");
  EXPECT_EQ(service.Home().Read("shell.signals"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
