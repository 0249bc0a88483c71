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

// A command that prints 10 MiB: all of it is read, the beginning is logged, the rest counted.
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
  EXPECT_EQ(messages[1], faults::kOutputWas + std::string(budget::kOutputKept, 'x'));
  EXPECT_EQ(messages[2], "zorvik-broker: info: " + std::to_string(kSize - budget::kOutputKept) +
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

// A command that outlasts the write timeout (10 s): the client is let go when the timeout passes,
// with a log line saying the reply was not sent, and the command still runs to its end.
TEST(Children, WriteTimeoutLetsTheClientGoWhileTheCommandRuns) {
  faults::Service service(kDir + "\ntouch \"$dir/started\"\n" + kAwaitRelease +
                          "\ntouch \"$dir/finished\"\nexit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const auto root = service.Home().Root();
  Connection connection(service.Port(), 30s);
  ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
  ASSERT_TRUE(testsupport::WaitForFile(root / "started"));
  std::string extra;
  EXPECT_TRUE(connection.Closed(&extra));
  EXPECT_EQ(extra, "");
  EXPECT_FALSE(std::filesystem::exists(root / "finished")) << "the command was not waited for";
  const auto messages = service.Broker().WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      messages[0], std::regex("http: reply to 127\\.0\\.0\\.1:[0-9]+ not sent: the write timeout "
                              "passed while the handler ran")))
      << messages[0];
  Release(service);
  EXPECT_TRUE(testsupport::WaitForFile(root / "finished"));
  // Said once: not again when the command has ended and the handler returned.
  EXPECT_EQ(service.Broker().WaitForMessages(2, 1s).size(), 1u) << service.Broker().Log();
}

// With every command place taken, a POST waits; one whose client goes away, or whose write
// timeout passes, while it waits leaves the queue and starts nothing, each with its log line.
// The places are taken by commands whose own clients have gone: the commands run on.
TEST(Children, AWaitingPostThatIsGivenUpStartsNothing) {
  faults::Service service(kDir + "\necho x >> \"$dir/calls\"\n" + kAwaitRelease);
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
  Connection waiting(service.Port(), 30s);
  ASSERT_TRUE(waiting.Send(Request("POST", "/reload")));
  EXPECT_TRUE(waiting.Closed()) << "not let go at the write timeout";
  Release(service);
  ASSERT_TRUE(faults::WaitUntil(
      [&] {
        return ::kill(service.Pid(), 0) == 0 &&
               testsupport::Exchange(service.Port(), Request("GET", "/other")).has_value();
      },
      5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service.Calls().size(), budget::kCommandsAtOnce) << "a POST given up started a command";
  const auto messages = service.Broker().WaitForMessages(budget::kCommandsAtOnce + 2);
  ASSERT_EQ(messages.size(), budget::kCommandsAtOnce + 2) << service.Broker().Log();
  const std::regex gone("http: reply to 127\\.0\\.0\\.1:[0-9]+ not sent: the client went away");
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_TRUE(std::regex_match(messages[i], gone)) << messages[i];
  }
  EXPECT_TRUE(std::regex_match(
      messages.back(), std::regex("http: reply to 127\\.0\\.0\\.1:[0-9]+ not sent: the write "
                                  "timeout passed while the handler ran")))
      << messages.back();
}

// The service is started with SIGUSR1 blocked and SIGUSR2 ignored, and ignores SIGPIPE itself,
// with descriptors above 2 open (its listener and connections, and whatever the test process
// passes on): the command's shell must see none of that.
TEST(Children, ShellGetsOnlyStandardDescriptorsAndDefaultSignals) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  faults::Service service(kDir + R"(
ls /proc/$PPID/fd > "$dir/shell.fd"
grep -E '^Sig(Blk|Ign):' /proc/$PPID/status > "$dir/shell.signals"
exit 0)");
  ::sigaction(SIGUSR2, &before, nullptr);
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
