#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without the extern "C" its other headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "reactor.hpp"
#include "text.hpp"

namespace process {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Stream =
    asio::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::posix::stream_descriptor>;
using Clock = std::chrono::steady_clock;

// Owns one descriptor until it is closed or handed over.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A started child, as the spawning thread hands it over: its pid, its pidfd (readable once it has
// exited) and the read end of its output pipe.
struct Started {
  pid_t Pid;
  int Pidfd;
  int Output;
};

errors::Error SystemError(const std::string& step, int errnum) {
  return errors::Error(step + ": " + errors::SystemText(errnum),
                       std::error_code(errnum, std::generic_category()));
}

// posix_spawn fails the same way whether fork or exec failed; the errors fork gives are told as
// its, the others as the program's.
errors::Error StartError(const std::string& program, int errnum) {
  if (errnum == EAGAIN || errnum == ENOMEM) return SystemError("fork", errnum);
  std::string message = "exec: \"" + program + "\": ";
  // A name with a slash is not looked up in PATH, so ENOENT then means the path itself.
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    message += "executable file not found in $PATH";
  } else {
    message += errors::SystemText(errnum);
  }
  return errors::Error(std::move(message), std::error_code(errnum, std::generic_category()));
}

// What the child starts with, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  // Output on 1 and 2, /dev/null on 0, nothing above; default signal handling and no blocked
  // signals (ignored signals and the mask would otherwise carry over from the service).
  // Returns 0 or an errno value.
  int Prepare(int outputFd) {
    int err = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
    // Asio opens its sockets without close-on-exec. Closed before /dev/null is opened, so that
    // the open needs no descriptor beyond the service's, whose table the child starts with.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Every bit set, not sigfillset: glibc leaves its two internal signals out of a filled set,
    // and its spawn sets those to ignored in the child unless they are in this one, which would
    // pass the ignoring on through exec.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (err == 0) err = posix_spawnattr_setsigmask(&attributes_, &none);
    // A process group of its own (numbered as its pid), which its time limit ends whole.
    if (err == 0) err = posix_spawnattr_setpgroup(&attributes_, 0);
    if (err == 0) {
      err = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    return err;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Ends a child that cannot be awaited, and its process group, so that they do not run on; after
// SIGKILL the wait is short.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The children started and not yet reaped, so that the end of the service can end them.
class Children {
 public:
  // False once the service is ending: the child is not to run.
  bool Add(pid_t pid, int pidfd) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    running_[pid] = pidfd;
    return true;
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    running_.erase(pid);
  }

  std::size_t EndAll(std::chrono::milliseconds grace) {
    std::map<pid_t, int> ending;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      ending.swap(running_);
    }
    for (const auto& [pid, pidfd] : ending) ::kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    std::vector<pollfd> waits;
    for (const auto& [pid, pidfd] : ending) waits.push_back({pidfd, POLLIN, 0});
    while (Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
      std::erase_if(waits, [](const pollfd& p) { return p.revents != 0; });
      if (waits.empty()) break;
      for (pollfd& p : waits) p.revents = 0;
    }
    for (const auto& [pid, pidfd] : ending) {
      ::kill(-pid, SIGKILL);  // what is left of its group
      pollfd exited{pidfd, POLLIN, 0};
      siginfo_t info{};
      while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
      }
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    }
    return ending.size();
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, int> running_;
  bool ending_ = false;
};

Children& TheChildren() {
  static Children children;
  return children;
}

// The started child as its run waits on it, on the run's own thread.
struct Child {
  Stream Output;
  Stream Pidfd;
  pid_t Pid = 0;
  bool Reaped = false;

  // A run whose frame goes before its end (its loop torn down with it) ends its child first, so
  // that none runs on unwaited: unless another has reaped it already (the service's end), the
  // child still holds its group's number, so the group can be told apart from any other.
  ~Child() {
    if (!Reaped && Pidfd.is_open()) {
      const auto id = static_cast<id_t>(Pidfd.native_handle());
      siginfo_t info{};
      if (::waitid(P_PIDFD, id, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(-Pid, SIGKILL);
        boost::system::error_code ignored;
        Pidfd.native_non_blocking(false, ignored);
        while (::waitid(P_PIDFD, id, &info, WEXITED) != 0 && errno == EINTR) {
        }
      }
    }
    if (!Reaped && Pid != 0) TheChildren().Remove(Pid);
    reactor::Close(Output);
    reactor::Close(Pidfd);
  }
};

// Starts the child: a pipe for its output, posix_spawnp, a pidfd. Every descriptor it opened is
// closed again when it fails.
std::expected<Started, errors::Error> Spawn(std::string& program, std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
  Fd readEnd(ends[0]);
  pid_t pid = 0;
  {
    // Closed here once the child holds its copies, so the pipe ends when the child and what it
    // started have closed theirs.
    Fd writeEnd(ends[1]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    if (args.empty()) argv.push_back(program.data());
    argv.push_back(nullptr);
    SpawnSetup setup;
    int err = setup.Prepare(writeEnd.Get());
    if (err == 0) {
      err = ::posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attributes(), argv.data(),
                           environ);
    }
    if (err != 0) return std::unexpected(StartError(program, err));
  }
  Fd pidfd(::pidfd_open(pid, 0));
  if (pidfd.Get() < 0) {
    const int errnum = errno;
    KillAndReap(pid);
    return std::unexpected(SystemError("pidfd_open", errnum));
  }
  if (!TheChildren().Add(pid, pidfd.Get())) {
    KillAndReap(pid);
    return std::unexpected(errors::Error("not started: the service is stopping"));
  }
  return Started{pid, pidfd.Release(), readEnd.Release()};
}

// posix_spawn holds its thread until the child has exec'd, which under load takes milliseconds:
// on a thread that serves connections, requests that have arrived would wait meanwhile. So
// children are started on a thread of their own, one after another, and each run goes on waiting
// on its own thread.
class Spawner {
 public:
  // The spawning thread's executor, the thread started if it is not yet.
  std::expected<asio::thread_pool::executor_type, errors::Error> Executor() {
    std::lock_guard lock(mutex_);
    if (!pool_) {
      // The thread takes none of the process's signals, which are for the threads that serve.
      sigset_t all;
      sigset_t mask;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, &mask);
      int failure = 0;
      try {
        pool_.emplace(1);
      } catch (const boost::system::system_error& e) {  // what Asio throws when a thread fails
        failure = e.code().value();
      }
      if (failure != 0) {
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        return std::unexpected(
            SystemError("cannot start the thread that starts commands", failure));
      }
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    return pool_->get_executor();
  }

 private:
  std::mutex mutex_;
  std::optional<asio::thread_pool> pool_;
};

Spawner& TheSpawner() {
  static Spawner spawner;
  return spawner;
}

// Spawn as a coroutine, for co_spawn to run on the spawning thread.
asio::awaitable<std::expected<Started, errors::Error>> SpawnNow(std::string program,
                                                                std::vector<std::string> args) {
  co_return Spawn(program, args);
}

// Starts the child on the spawning thread; the caller goes on on its own once it has started.
asio::awaitable<std::expected<Started, errors::Error>> SpawnOnItsThread(
    std::string program, std::vector<std::string> args) {
  auto spawner = TheSpawner().Executor();
  if (!spawner) co_return std::unexpected(spawner.error());
  co_return co_await asio::co_spawn(*spawner, SpawnNow(std::move(program), std::move(args)),
                                    asio::use_awaitable);
}

// What a run has kept of the child's output, and how much more it had to leave out.
struct Capture {
  std::size_t Limit;
  std::string Text{};  // braces: a Capture{limit} then initialises every member (-Wextra)
  std::size_t LeftOut = 0;

  // Keeps data up to the limit and while memory allows; counts the rest. Once something is left
  // out nothing more is kept, so the text stays the beginning of the output.
  void Keep(const char* data, std::size_t size) {
    std::size_t kept = LeftOut == 0 ? std::min(size, Limit - Text.size()) : 0;
    try {
      Text.append(data, kept);
    } catch (const std::bad_alloc&) {
      kept = 0;
    }
    LeftOut += size - kept;
  }
};

// Reads until every holder of the pipe's write end has closed it, or until cancelled.
asio::awaitable<void> ReadUntilClosed(Stream& output, Capture& capture) {
  std::array<char, 16 << 10> chunk;
  for (;;) {
    auto [ec, n] = co_await output.async_read_some(asio::buffer(chunk));
    capture.Keep(chunk.data(), n);
    if (ec) co_return;
  }
}

// Whether the child has exited, asked of the kernel without reaping it: until Reap, the child
// keeps its process group's number, which End still signals. A pidfd that cannot be asked stops
// the wait as an exit would, and Reap then says why.
bool HasExited(Stream& pidfd) {
  siginfo_t info{};
  const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info,
                          WEXITED | WNOHANG | WNOWAIT);
  return rc != 0 || info.si_pid != 0;
}

// A pidfd turns readable once its child has exited, but the reactor's word for it is not taken
// alone: an event it harvested for a descriptor closed since can be delivered to the pidfd that
// took over that descriptor's record (reactor.hpp). So the kernel is asked, and while the child
// runs the wait begins again. Returns at once when cancelled.
asio::awaitable<void> WaitForExit(Stream& pidfd) {
  for (;;) {
    const auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read);
    if (ec || HasExited(pidfd)) co_return;
  }
}

asio::awaitable<void> WaitUntil(asio::steady_timer& deadline) {
  co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
}

// True when the child exits before the deadline.
asio::awaitable<bool> ExitOrDeadline(Stream& pidfd, asio::steady_timer& deadline) {
  const auto first = co_await (WaitForExit(pidfd) || WaitUntil(deadline));
  co_return first.index() == 0;
}

// Runs, reading the output meanwhile (or a child with more output than the pipe holds would
// block), until the child exits or the deadline passes; true when it exited.
asio::awaitable<bool> ReadUntilExitOrDeadline(Child& child, Capture& capture,
                                              asio::steady_timer& deadline) {
  if (!child.Output.is_open()) co_return co_await ExitOrDeadline(child.Pidfd, deadline);
  auto first =
      co_await (ReadUntilClosed(child.Output, capture) || ExitOrDeadline(child.Pidfd, deadline));
  if (first.index() == 1) co_return std::get<1>(first);
  co_return co_await ExitOrDeadline(child.Pidfd, deadline);
}

// Ends a child that has run past its time limit, and its process group: SIGTERM, then SIGKILL to
// what is left of the group once the child has exited or `grace` has passed, whichever is
// first; returns once the child has exited. Until it is reaped, the child holds its group's
// number, so the signals reach no other group.
asio::awaitable<void> End(pid_t pid, Stream& pidfd, asio::steady_timer& deadline,
                          std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  deadline.expires_after(grace);
  const bool exited = co_await ExitOrDeadline(pidfd, deadline);
  ::kill(-pid, SIGKILL);
  if (!exited) co_await WaitForExit(pidfd);
}

// Takes what is in the pipe now, without waiting for more. All the exited child wrote is there
// and comes first, and it fits in the pipe's capacity; reading no more than that keeps a
// descendant that writes on and on from holding the run.
void TakeBuffered(Stream& output, Capture& capture) {
  const int capacity = ::fcntl(output.native_handle(), F_GETPIPE_SZ);
  boost::system::error_code ec;
  output.non_blocking(true, ec);
  if (capacity <= 0 || ec) return;
  std::array<char, 16 << 10> chunk;
  for (std::size_t taken = 0; taken < static_cast<std::size_t>(capacity);) {
    const std::size_t n = output.read_some(asio::buffer(chunk), ec);
    capture.Keep(chunk.data(), n);
    taken += n;
    if (ec) return;
  }
}

// Lower case like every message of the service, but an acronym keeps its capitals.
std::string SignalText(int signal) {
  const char* description = ::sigdescr_np(signal);
  return text::LowerFirst(description != nullptr ? description
                                                 : "signal " + std::to_string(signal));
}

// Reaps the child, which has exited (WaitForExit has asked), and says how it ended.
std::optional<errors::Error> Reap(Stream& pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG) != 0) {
    return SystemError("waitid", errno);
  }
  if (info.si_pid == 0) return errors::Error("waitid: the child has not exited");
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return std::nullopt;
    return errors::Error("exit status " + std::to_string(info.si_status));
  }
  return errors::Error("signal: " + SignalText(info.si_status));
}

}  // namespace

asio::awaitable<Result> Run(std::string program, std::vector<std::string> args, Limits limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto started = co_await SpawnOnItsThread(std::move(program), std::move(args));
  if (!started) co_return Result{{}, 0, std::move(started.error())};
  const Clock::time_point start = Clock::now();
  const pid_t pid = started->Pid;
  Child child{Stream(executor), Stream(executor)};
  boost::system::error_code ec;
  child.Pidfd.assign(started->Pidfd, ec);
  if (ec) {
    ::close(started->Pidfd);
    ::close(started->Output);
    TheChildren().Remove(pid);
    KillAndReap(pid);
    co_return Result{{}, 0, SystemError("pidfd", ec.value())};
  }
  child.Pid = pid;
  child.Output.assign(started->Output, ec);
  if (ec) ::close(started->Output);  // then read nothing; the exit status still counts

  Capture capture{limits.OutputKept};
  asio::steady_timer deadline(executor, std::min(start + limits.Time, limits.Deadline));
  const bool exited = co_await ReadUntilExitOrDeadline(child, capture, deadline);
  const bool timedOut = !exited;
  if (timedOut) co_await End(pid, child.Pidfd, deadline, limits.Grace);
  if (child.Output.is_open()) TakeBuffered(child.Output, capture);
  Result result{std::move(capture.Text), capture.LeftOut, Reap(child.Pidfd)};
  child.Reaped = true;
  TheChildren().Remove(pid);
  result.Pid = pid;
  result.RanFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.TimedOut = timedOut;
  result.CutShort = timedOut && limits.Deadline < start + limits.Time;
  // One that caught SIGTERM and exited 0 has still not answered in time.
  if (timedOut && !result.Err) result.Err = errors::Error("exit status 0 after its time limit");
  co_return result;
}

std::size_t EndRunning(std::chrono::milliseconds grace) { return TheChildren().EndAll(grace); }

std::expected<void, errors::Error> StartSpawner() {
  auto spawner = TheSpawner().Executor();
  if (!spawner) return std::unexpected(spawner.error());
  return {};
}

}  // namespace process
