// The command's process: large output, output held open by a descendant, death by a signal, a
// client that leaves while it runs, and what it inherits from the service.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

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

TEST(Children, TenMiBOfOutputIsLoggedWhole) {
  constexpr std::size_t kSize = 10 << 20;
  faults::Service service("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x\nexit 1");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  // The log's writer may still be writing the line when the reply arrives.
  faults::WaitUntil(
      [&] {
        const auto output = faults::MessagesStartingWith(service.Broker(), faults::kOutputWas);
        return output.size() == 1 && output[0].size() >= faults::kOutputWas.size() + kSize;
      },
      10s);
  const auto output = faults::MessagesStartingWith(service.Broker(), faults::kOutputWas);
  ASSERT_EQ(output.size(), 1u);
  const std::string_view text = std::string_view(output[0]).substr(faults::kOutputWas.size());
  EXPECT_EQ(text.size(), kSize);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), static_cast<long>(text.size()));
  EXPECT_EQ(faults::MessagesStartingWith(service.Broker(), faults::kErrorWas),
            std::vector<std::string>{faults::kErrorWas + "exit status 1"});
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
  }  // the client goes away while the command runs
  Release(service);
  EXPECT_TRUE(testsupport::WaitForFile(root / "finished"));
  EXPECT_TRUE(faults::WaitUntil([&] { return service.Broker().Messages().size() >= 2; }, 10s));
  EXPECT_EQ(service.Broker().WaitForMessages(2),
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
