#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An argument vector; its first element is also the program run.
using Command = std::vector<std::string>;

std::string ErrText(const process::Result& result) {
  return result.Err ? result.Err->Message() : "";
}

long OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// Neither a running child nor one waiting to be reaped.
void ExpectNoChildren() {
  siginfo_t info{};
  errno = 0;
  const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
  const int errnum = errno;
  EXPECT_TRUE(rc == -1 && errnum == ECHILD) << "a child is left (pid " << info.si_pid << ")";
}

constexpr std::size_t kKeepAll = std::size_t(1) << 30;

// Limits that no run here reaches unless it is about them.
process::Limits Keeping(std::size_t outputKept) { return {outputKept, 60s, 1s}; }

// Runs the commands side by side on one io_context, keeping `outputKept` bytes of each output;
// runs still going after 20 seconds fail the test. `started`, when given, is called once the
// children have started, before Run has seen anything of them. Also checks that the runs left no
// child and no open descriptor behind.
std::vector<std::optional<process::Result>> RunAll(const std::vector<Command>& commands,
                                                   const std::function<void()>& started = {},
                                                   std::size_t outputKept = kKeepAll) {
  const long openBefore = OpenDescriptors();
  std::vector<std::optional<process::Result>> results(commands.size());
  {
    asio::io_context io;
    for (size_t i = 0; i < commands.size(); ++i) {
      auto done = [&results, i](std::exception_ptr error, process::Result result) {
        if (error) ADD_FAILURE() << "Run threw";
        results[i] = std::move(result);
      };
      asio::co_spawn(io, process::Run(commands[i].front(), commands[i], Keeping(outputKept)), done);
    }
    io.poll();
    if (started) started();
    io.run_for(20s);
    if (!io.stopped()) ADD_FAILURE() << "runs still going after 20 s";
  }
  ExpectNoChildren();
  EXPECT_EQ(OpenDescriptors(), openBefore) << "descriptors left open";
  return results;
}

std::optional<process::Result> RunOne(Command command, const std::function<void()>& started = {},
                                      std::size_t outputKept = kKeepAll) {
  return RunAll({std::move(command)}, started, outputKept)[0];
}

struct RunCase {
  const char* Name;
  Command Argv;
  std::string WantOutput;
  std::string WantErr;
};

TEST(ProcessRun, ReportsOutputAndHowTheProgramEnded) {
  const RunCase cases[] = {
      {"exit 0", {"sh", "-c", "echo hello"}, "hello\n", ""},
      {"both streams in writing order",
       {"sh", "-c", "echo out; echo err >&2; echo out2; exit 3"},
       "out\nerr\nout2\n",
       "exit status 3"},
      {"killed", {"sh", "-c", "echo before; kill -KILL $$"}, "before\n", "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"not in PATH",
       {"no-such-program-xyz"},
       "",
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {"no such path",
       {"/no/such/program"},
       "",
       "exec: \"/no/such/program\": no such file or directory"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto result = RunOne(c.Argv);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Output, c.WantOutput);
    EXPECT_EQ(ErrText(*result), c.WantErr);
  }
}

TEST(ProcessRun, KeepsLargeOutputByteForByte) {
  // Ten MiB of every byte value: far more than a pipe holds, so it must be read as it comes.
  std::string want(10 << 20, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i % 257);
  const std::string path = testing::TempDir() + "process_test_" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary)
      .write(want.data(), static_cast<std::streamsize>(want.size()));

  auto result = RunOne({"cat", path});
  std::filesystem::remove(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(ErrText(*result), "");
  EXPECT_EQ(result->Output.size(), want.size());
  EXPECT_TRUE(result->Output == want);
}

// Output beyond the limit is read, so that the child is never held up writing it, and counted;
// what is kept is its beginning.
TEST(ProcessRun, KeepsTheBeginningOfTheOutputAndCountsTheRest) {
  struct Row {
    const char* name;
    std::size_t bytes;
    std::size_t kept;
  };
  const Row rows[] = {
      {"within the limit", 100, 100},
      {"exactly the limit", 4096, 4096},
      {"one byte past it", 4097, 4096},
      {"far more than a pipe holds", 1 << 20, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = RunOne(
        {"sh", "-c", "head -c " + std::to_string(row.bytes) + " /dev/zero | tr '\\0' x; exit 7"},
        {}, 4096);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Output, std::string(row.kept, 'x'));
    EXPECT_EQ(result->OutputLeftOut, row.bytes - row.kept);
    EXPECT_EQ(ErrText(*result), "exit status 7");
  }
}

TEST(ProcessRun, ReturnsAllOutputOnceTheChildExitsThoughADescendantHoldsThePipe) {
  // The sleep keeps the pipe open far longer than RunAll waits. Run is held back until the child
  // has exited, so it learns of the exit with the child's output still in the pipe (it fits).
  auto waitForExit = [] {
    siginfo_t exited{};
    ::waitid(P_ALL, 0, &exited, WEXITED | WNOWAIT);
  };
  // Far more output than one read takes, all in the pipe (which the child enlarges to hold it)
  // when the exit is seen: what is left in the pipe then must still be read.
  auto result = RunOne({"sh", "-c",
                        "sleep 60 & echo $!; exec perl -e 'fcntl(STDOUT, 1031, 1 << 20) or die; "
                        "print \"\\0\" x 1000000'"},
                       waitForExit);
  ASSERT_TRUE(result);
  pid_t sleeper = 0;
  const std::string& output = result->Output;
  std::from_chars(output.data(), output.data() + output.size(), sleeper);
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  const std::string want = std::to_string(sleeper) + "\n" + std::string(1000000, '\0');
  EXPECT_EQ(output.size(), want.size());
  EXPECT_TRUE(output == want);
  EXPECT_EQ(ErrText(*result), "");
}

TEST(ProcessRun, ChildReadsDevNullAndHasNoOtherDescriptors) {
  // Descriptors the child must not get: a pipe made without close-on-exec, its read end also on
  // 0, and the saved input.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const int savedInput = ::dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(::dup2(leak[0], STDIN_FILENO), STDIN_FILENO);

  // ls lists 0, 1, 2 and 3, the directory it reads; any descriptor passed on would take 3 and
  // push the directory further up.
  auto result = RunOne({"sh", "-c", "readlink /proc/self/fd/0; ls /proc/self/fd"});
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output, "/dev/null\n0\n1\n2\n3\n");
}

TEST(ProcessRun, ChildGetsDefaultSignalHandlingAndAnEmptyMask) {
  // What the service ignores or blocks must not reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  struct sigaction oldInt {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  auto result = RunOne({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessRun, ChildHasTheServiceEnvironmentAndDirectory) {
  ASSERT_EQ(::setenv("ZORVIK_PROCESS_TEST", "set by the test", 1), 0);
  auto result = RunOne({"sh", "-c", "echo \"$ZORVIK_PROCESS_TEST\"; pwd -P"});
  ::unsetenv("ZORVIK_PROCESS_TEST");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output, "set by the test\n" + std::filesystem::current_path().string() + "\n");
}

// Whether pid has gone: not running, or a zombie that init has yet to reap.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// A run past its time limit: its whole process group gets SIGTERM, and SIGKILL after the grace
// if the group is still there; its result is a failure whatever its exit status.
TEST(ProcessRun, ARunPastItsTimeLimitIsEndedWithItsProcessGroup) {
  struct Row {
    const char* name;
    // Prints the pid of a descendant that must go with it; $0 names a file for a note.
    std::string script;
    std::string wantErr;
    std::chrono::milliseconds atLeast;
    std::string wantNote;  // what the file holds afterwards
  };
  const Row rows[] = {
      {"ended by SIGTERM", "sleep 30 & echo $!; wait", "signal: terminated", 300ms, ""},
      {"SIGTERM ignored, so SIGKILL", "trap '' TERM; sleep 30 & echo $!; wait; wait",
       "signal: killed", 600ms, ""},
      {"exits 0 on SIGTERM", "trap 'exit 0' TERM; sleep 30 & echo $!; wait",
       "exit status 0 after its time limit", 300ms, ""},
      {"a descendant ignores SIGTERM", "(trap '' TERM; sleep 30) & echo $!; wait",
       "signal: terminated", 300ms, ""},
      // The shell waits for the descendant on SIGTERM, so that the SIGKILL which follows the
      // shell's exit cannot come before the note: without a SIGTERM of its own, the descendant
      // would be killed at the grace with nothing noted.
      {"a descendant notes its SIGTERM, then exits",
       "(trap 'echo TERM > \"$0\"; exit 0' TERM; sleep 30 & wait) & echo $!; "
       "trap 'wait; exit 0' TERM; wait",
       "exit status 0 after its time limit", 300ms, "TERM\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string note = testing::TempDir() + "process_test_note_" + std::to_string(::getpid());
    std::filesystem::remove(note);
    asio::io_context io;
    std::optional<process::Result> result;
    asio::co_spawn(io, process::Run("sh", {"sh", "-c", row.script, note}, {kKeepAll, 300ms, 300ms}),
                   [&result](std::exception_ptr, process::Result r) { result = std::move(r); });
    io.run_for(20s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->TimedOut);
    EXPECT_EQ(ErrText(*result), row.wantErr);
    EXPECT_GE(result->RanFor, row.atLeast);
    std::ifstream noted(note);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(noted), {}), row.wantNote);
    std::filesystem::remove(note);
    EXPECT_GT(result->Pid, 0);
    pid_t descendant = 0;
    std::from_chars(result->Output.data(), result->Output.data() + result->Output.size(),
                    descendant);
    ASSERT_GT(descendant, 0) << result->Output;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = Gone(descendant);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the descendant " << descendant << " outlived the run";
    if (!gone) ::kill(descendant, SIGKILL);
    ExpectNoChildren();
  }
}

// The reactor delivers an event by the address of its record for a descriptor, and the record a
// close frees is the next registration's: an event of a descriptor closed may reach the waits of
// the next one registered. Here a socket is closed by Asio's own close while a copy of it is held,
// as a child between posix_spawn and exec holds one; the socket stays in the reactor's set, its
// record goes to the run's pidfd, and a byte sent to the socket every 20 ms wakes the pidfd's
// wait while the child runs. The run takes none of that for the exit: it waits for the child to
// exit, neither killing it nor reporting it ended before.
TEST(ProcessRun, AnEventOfAnotherDescriptorIsNotTakenForTheExit) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket closed(io);
  closed.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  const int copy = ::dup(closed.native_handle());
  ASSERT_GE(copy, 0);
  closed.close();

  std::optional<process::Result> result;
  asio::co_spawn(io, process::Run("sh", {"sh", "-c", "sleep 1; echo exited"}, Keeping(kKeepAll)),
                 [&result](std::exception_ptr, process::Result r) { result = std::move(r); });
  asio::steady_timer poke(io);
  std::function<void()> pokeEvery20ms = [&] {
    if (result) return;
    boost::system::error_code ignored;
    asio::write(peer, asio::buffer("x", 1), ignored);
    poke.expires_after(20ms);
    poke.async_wait([&](const boost::system::error_code&) { pokeEvery20ms(); });
  };
  pokeEvery20ms();
  io.run_for(20s);
  ::close(copy);
  ASSERT_TRUE(result);
  EXPECT_EQ(ErrText(*result), "");
  EXPECT_EQ(result->Output, "exited\n");
  EXPECT_GE(result->RanFor, 1s);
  ExpectNoChildren();
}

TEST(ProcessRun, RunsSideBySideWithoutHoldingTheThread) {
  // The reader ends only once the writer has opened the FIFO. Were the runs taken one after
  // the other, the reader would wait alone until timeout stops it with status 124.
  const std::string fifo = testing::TempDir() + "process_test_fifo_" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto results = RunAll(
      {{"timeout", "10", "cat", fifo}, {"timeout", "10", "sh", "-c", "echo hi > \"$0\"", fifo}});
  ::unlink(fifo.c_str());
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(results[0]->Output, "hi\n");
  EXPECT_EQ(ErrText(*results[0]), "");
  EXPECT_EQ(ErrText(*results[1]), "");
}

}  // namespace

namespace {

// The first runs may come from two serving threads at once: both start their commands, on the
// one spawning thread that the first of them starts (under ThreadSanitizer, a race over starting
// it fails this test).
TEST(ProcessRun, FirstRunsFromTwoThreadsAtOnce) {
  std::optional<process::Result> results[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&results, &ready, i] {
      asio::io_context io;
      asio::co_spawn(
          io, process::Run("true", {"true"}, Keeping(kKeepAll)),
          [&results, i](std::exception_ptr, process::Result r) { results[i] = std::move(r); });
      ++ready;
      while (ready < 2) std::this_thread::yield();
      io.run_for(20s);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(ErrText(*result), "");
  }
}

// Out of descriptors, the run fails before the program starts, and says so.
TEST(ProcessRun, OutOfDescriptorsIsToldAsTheServicesOwn) {
  ASSERT_TRUE(process::StartSpawner().has_value());
  asio::io_context io;
  std::optional<process::Result> result;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(STDIN_FILENO);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  const rlimit tight{static_cast<rlim_t>(lowestFree), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  asio::co_spawn(io, process::Run("true", {"true"}, Keeping(kKeepAll)),
                 [&result](std::exception_ptr, process::Result r) { result = std::move(r); });
  io.run_for(20s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(result);
  EXPECT_EQ(ErrText(*result), "pipe: too many open files");
}

}  // namespace

namespace {

// At the end of the service, the children still running are ended with their process groups and
// reaped, though nothing waits on their runs any more; a child started after that is not let run.
// (This ends the process's runs for good, so it is a test process's last.)
TEST(ProcessRun, EndRunningEndsEveryChildAndLetsNoneStartAfter) {
  asio::io_context io;
  std::optional<process::Result> later;
  const std::string marker = testing::TempDir() + "end_running_" + std::to_string(::getpid());
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io, process::Run("sh", {"sh", "-c", "trap '' TERM; echo > " + marker + "$$; sleep 30"},
                         Keeping(kKeepAll)),
        asio::detached);
  }
  // Until both have started; then nothing runs the runs' loop any more.
  for (int i = 0; i < 200; ++i) {
    io.run_for(10ms);
    std::size_t started = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testing::TempDir())) {
      started += entry.path().string().starts_with(marker);
    }
    if (started == 2) break;
  }
  EXPECT_EQ(process::EndRunning(200ms), 2u);
  ExpectNoChildren();
  asio::co_spawn(io, process::Run("true", {"true"}, Keeping(kKeepAll)),
                 [&later](std::exception_ptr, process::Result r) { later = std::move(r); });
  io.run_for(5s);
  ASSERT_TRUE(later);
  EXPECT_EQ(ErrText(*later), "not started: the service is stopping");
  ExpectNoChildren();
  for (const auto& entry : std::filesystem::directory_iterator(testing::TempDir())) {
    if (entry.path().string().starts_with(marker)) std::filesystem::remove(entry.path());
  }
}

}  // namespace
