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

#include "budget.hpp"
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

// Commands that each print 8 MiB, a dozen at once: each keeps only the beginning, so the
// service's memory stays near what it was, and each failure is logged with how much was left out.
// (Small enough that a dozen finish well within the command time limit on a loaded machine.)
TEST(Limits, OutputMemoryIsBoundedWhateverTheCommandsPrint) {
  constexpr int kPosts = 12;
  constexpr std::size_t kOutput = 8 << 20;
  faults::Service service(R"(dir=$(dirname "$0")/..
[ -e "$dir/big" ] && head -c 8388608 /dev/zero | tr '\0' x
exit 1)");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  // Warmed up, so that what the serving threads and the log's writer allocate once is counted.
  ASSERT_TRUE(testsupport::Exchange(service.Port(), Request("POST", "/reload")).has_value());
  ASSERT_EQ(service.Broker().WaitForMessages(2).size(), 2u);
  const long peakBefore = std::stol(faults::StatusField(service.Pid(), "VmHWM"));
  std::ofstream(service.Home().Root() / "big") << "";

  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kPosts; ++i) {
      clients.emplace_back([&] {
        auto reply = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
        if (reply && reply->Status == 500) ++failed;
      });
    }
  }
  EXPECT_EQ(failed, kPosts);
  const auto messages = service.Broker().WaitForMessages(2 + 3 * kPosts);
  const long peakAfter = std::stol(faults::StatusField(service.Pid(), "VmHWM"));
  // Each output's line shows as much as a line holds, the rest is counted.
  const std::size_t shown = budget::kLogLine - faults::kLineFrame - faults::kOutputWas.size();
  const auto leftOut = faults::MessagesStartingWith(
      service.Broker(), "zorvik-broker: info: " + std::to_string(kOutput - shown) + " more bytes");
  EXPECT_EQ(leftOut.size(), static_cast<std::size_t>(kPosts))
      << messages.size() << " messages, "
      << faults::MessagesStartingWith(service.Broker(), "zorvik-broker: error: nsd-control (pid")
             .size()
      << " of them on a command ended at its time limit";
  // Far less than the dozen printed together (96 MiB), which a service that kept it all would
  // hold. Not less than one command's: a sanitizer's allocator holds freed memory back from
  // reuse, and what the dozen's log lines passed through then adds up to some 20 MiB.
  EXPECT_LT(peakAfter - peakBefore, static_cast<long>((kPosts * kOutput / 3) >> 10))
      << "peak resident memory grew from " << peakBefore << " KiB to " << peakAfter << " KiB";
  std::printf(
      "figures: %d commands printing 8 MiB each: peak resident memory %ld KiB, then %ld "
      "KiB\n",
      kPosts, peakBefore, peakAfter);
}

// A log reader that keeps up (here a regular file) loses no line, however much the commands print.
TEST(Limits, AReaderThatKeepsUpLosesNoLine) {
  constexpr int kPosts = 8;
  faults::Service service("head -c 4194304 /dev/zero | tr '\\0' x\nexit 1");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kPosts; ++i) {
      clients.emplace_back(
          [&] { testsupport::Exchange(service.Port(), faults::Request("POST", "/reload")); });
    }
  }
  const auto messages = service.Broker().WaitForMessages(3 * kPosts);
  EXPECT_EQ(faults::MessagesStartingWith(service.Broker(), faults::kErrorWas).size(),
            static_cast<std::size_t>(kPosts));
  EXPECT_EQ(faults::MessagesStartingWith(service.Broker(), faults::kOutputWas).size(),
            static_cast<std::size_t>(kPosts));
  EXPECT_EQ(faults::MessagesStartingWith(service.Broker(), "logger:"), std::vector<std::string>{});
}

// Started with descriptors 0, 1 and 2 closed: they are opened on /dev/null before anything else
// can take them, so that no log line goes to an eventfd or a socket, and the service serves.
TEST(Limits, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1,
                                    {"/bin/sh", "-c", R"(exec "$@" <&- >&- 2>&-)", "sh"});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(
                  "/proc/" + std::to_string(broker.Pid()) + "/fd/" + std::to_string(fd), ec),
              "/dev/null");
  }
  auto reply = testsupport::Exchange(port, Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
}

// Standard error is a pipe that nobody reads: requests are answered all the same, and once the
// reader comes back the lines come out whole. The lines are a failed reload's, which no rate
// holds back (a refused method's are kept to a few a second).
TEST(Limits, StalledLogReaderHoldsUpNoRequest) {
  constexpr int kFailed = 40;  // each logs 1 KiB: many times what the pipe holds
  testsupport::TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", R"([ -e "$(dirname "$0")/../ok" ] && exit 0
head -c 1000 /dev/zero | tr '\0' o
exit 1)");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::optional<testsupport::BrokerProcess> broker;
  broker.emplace(home, testsupport::StubPath(home), std::vector<std::string>{}, ends[1]);
  ::close(ends[1]);
  ASSERT_NE(broker->WaitForPort(), 0);

  Connection connection(broker->WaitForPort());
  for (int i = 0; i < kFailed; ++i) {
    ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    EXPECT_EQ(reply->Status, 500);
  }
  std::ofstream(home.Root() / "ok") << "";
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
                               R"(zorvik-broker: (error: unable to execute nsd-control, error )"
                               R"(was: exit status 1|info: nsd-control output was: o{1000}))");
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
  EXPECT_LE(seen, 2 * kFailed);
}

// Started with SIGCHLD ignored (the system would then reap the commands itself) and SIGTERM
// ignored and blocked, as some supervisors leave them: reloads succeed, and SIGTERM stops it.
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
  ASSERT_EQ(::kill(service->Pid(), SIGTERM), 0);
  EXPECT_EQ(service->Broker().WaitExit(10s), 0) << "not stopped by the signal";
}

}  // namespace

namespace {

}  // namespace
