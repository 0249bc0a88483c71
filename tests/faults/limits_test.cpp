// The service under the limits operators and supervisors set: an address-space limit at start-up
// and while a command's output is captured, a log reader that stalls, and signals inherited
// ignored or blocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// Under any address-space limit, start-up either serves or ends with one log line and exit status
// 1: never an abort. Somewhere in the sweep the limit leaves room for the program but not for a
// further thread.
TEST(Limits, StartUpUnderAnAddressSpaceLimitServesOrSaysWhy) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  int served = 0;
  int threadRefused = 0;
  for (int mebibytes = 2; mebibytes <= 40; mebibytes += 2) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    testsupport::BrokerProcess broker(
        home, testsupport::StubPath(home), {}, -1,
        {"/usr/bin/prlimit", "--as=" + std::to_string(mebibytes << 20), "--"});
    // Still running after a while: it serves.
    const auto status = broker.WaitExit(500ms);
    if (!status && ::kill(broker.Pid(), 0) == 0) {
      EXPECT_NE(broker.WaitForPort(), 0);
      ++served;
      continue;
    }
    // Too little for the dynamic loader to map the libraries: the program never ran.
    if (broker.Log().find("error while loading shared libraries") != std::string::npos) continue;
    ASSERT_TRUE(status.has_value()) << "ended by a signal: " << broker.Log();
    EXPECT_EQ(*status, 1) << broker.Log();
    const auto messages = broker.Messages();
    EXPECT_EQ(messages.size(), 1u) << broker.Log();
    if (!messages.empty() &&
        (messages[0].starts_with("http: cannot start a serving thread: ") ||
         messages[0].starts_with("cannot start the thread that starts commands: "))) {
      ++threadRefused;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(threadRefused, 0);
  std::printf("figures: %d limits served, %d refused a serving thread with one line\n", served,
              threadRefused);
}

// Four commands that each print 64 MiB, under an address-space limit that cannot hold them all:
// each request gets its reply, a 500 says how much output was kept, and the service serves on.
TEST(Limits, OutputThatCannotBeHeldEndsItsRequestWithA500) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  constexpr int kPosts = 4;
  faults::Service service(R"(dir=$(dirname "$0")/..
[ -e "$dir/big" ] && head -c 67108864 /dev/zero | tr '\0' x
exit 0)");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  std::ofstream(service.Home().Root() / "big") << "";
  const long virtualKiB = std::stol(faults::StatusField(service.Pid(), "VmSize"));
  const rlimit limit{static_cast<rlim_t>(virtualKiB + (150 << 10)) << 10,
                     static_cast<rlim_t>(virtualKiB + (150 << 10)) << 10};
  ASSERT_EQ(::prlimit(service.Pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> missing{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kPosts; ++i) {
      clients.emplace_back([&] {
        Connection connection(service.Port(), 60s);
        connection.Send(Request("POST", "/reload"));
        auto reply = connection.Read();
        (!reply ? missing : reply->Status == 200 ? ok : failed)++;
      });
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(ok + failed, kPosts);
  EXPECT_GT(failed, 0) << "the limit held every output: it proves nothing";

  // Each 500 is told: the run's error saying how much was kept and lost (followed by what was
  // kept), or, when memory ran out in the handler itself, the handler's failure.
  service.Broker().WaitForMessages(static_cast<std::size_t>(failed.load()));
  const auto errors = faults::MessagesStartingWith(service.Broker(), faults::kErrorWas);
  const auto handlerFailures =
      faults::MessagesStartingWith(service.Broker(), "http: handler failed");
  EXPECT_EQ(errors.size() + handlerFailures.size(), static_cast<std::size_t>(failed.load()))
      << service.Broker().Log().substr(0, 2000);
  static const std::regex outOfMemory(
      "out of memory for its output, of which the first ([0-9]+) bytes were kept and [0-9]+ "
      "lost \\(the command ended with exit status 0\\)");
  for (const std::string& error : errors) {
    EXPECT_TRUE(std::regex_match(error.substr(faults::kErrorWas.size()), outOfMemory)) << error;
  }

  std::filesystem::remove(service.Home().Root() / "big");
  auto after = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, 200);
  std::printf("figures: %d POSTs of 64 MiB output each under a limit of %ld MiB: %d 200, %d 500\n",
              kPosts, (virtualKiB >> 10) + 150, ok.load(), failed.load());
}

// Standard error is a pipe that nobody reads: requests are answered all the same, and once the
// reader comes back the lines come out whole.
TEST(Limits, StalledLogReaderHoldsUpNoRequest) {
  constexpr int kRefused = 300;  // each logs a line: many times what the pipe holds
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::optional<testsupport::BrokerProcess> broker;
  broker.emplace(home, testsupport::StubPath(home), std::vector<std::string>{}, ends[1]);
  ::close(ends[1]);
  ASSERT_NE(broker->WaitForPort(), 0);

  Connection connection(broker->WaitForPort());
  for (int i = 0; i < kRefused; ++i) {
    ASSERT_TRUE(connection.Send(Request("GET", "/reload")));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    EXPECT_EQ(reply->Status, 405);
  }
  for (const char* target : {"/other", "/reload"}) {
    auto reply = testsupport::Exchange(broker->WaitForPort(), Request("POST", target));
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_EQ(reply->Status, std::string(target) == "/other" ? 404 : 200);
  }
  broker.reset();  // ends the service, and with it the pipe's writer

  std::string log;
  char buffer[65536];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) log.append(buffer, n);
  ::close(ends[0]);
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                               R"(zorvik-broker: error: bad connect method: GET)");
  std::istringstream lines(log);
  int seen = 0;
  for (std::string text; std::getline(lines, text);) {
    if (text.find("zorvik-broker: info: listening on ") != std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    ++seen;
  }
  // The service was killed while its writer may still have held lines: those that came, came
  // whole, and the pipe held up none of the requests above.
  EXPECT_GT(seen, 0);
  EXPECT_LE(seen, kRefused);
}

// Started with SIGCHLD ignored (the system would then reap the commands itself) and SIGTERM
// ignored and blocked, as some supervisors leave them: reloads succeed, and SIGTERM ends it.
TEST(Limits, InheritedSignalHandlingIsPutBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldChild {};
  struct sigaction oldTerm {};
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &oldChild), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  std::optional<faults::Service> service;
  service.emplace("exit 0");
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGCHLD, &oldChild, nullptr);
  ASSERT_TRUE(service->Started()) << service->Broker().Log();

  for (int i = 0; i < 3; ++i) {
    auto reply = testsupport::Exchange(service->Port(), Request("POST", "/reload"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200) << service->Broker().Log();
  }
  EXPECT_EQ(service->Broker().Messages(), std::vector<std::string>{});
  const pid_t pid = service->Pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_FALSE(service->Broker().WaitExit(10s).has_value()) << "not ended by the signal";
  EXPECT_EQ(::kill(pid, 0), -1) << "still running after SIGTERM";
}

}  // namespace
