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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>

namespace process {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Stream =
    asio::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::posix::stream_descriptor>;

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

// A started child: the read end of its output pipe, and its pidfd, readable once it has exited.
struct Child {
  Stream Output;
  Stream Exit;
};

errors::Error StartError(const std::string& program, int errnum) {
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
    // The copies onto 1 and 2 come first: should the service have started with 0 closed, the
    // pipe may sit on 0, which /dev/null then replaces.
    int err = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Asio opens its sockets without close-on-exec.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // Every bit set, not sigfillset: glibc leaves its two internal signals out of a filled set,
    // and its spawn sets those to ignored in the child unless they are in this one, which would
    // pass the ignoring on through exec.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (err == 0) err = posix_spawnattr_setsigmask(&attributes_, &none);
    if (err == 0) {
      err = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return err;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::expected<Child, errors::Error> Spawn(const asio::any_io_executor& executor,
                                          std::string& program, std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(StartError(program, errno));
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

  Child child{Stream(executor), Stream(executor)};
  boost::system::error_code ec;
  Fd pidfd(::pidfd_open(pid, 0));
  if (pidfd.Get() < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) child.Exit.assign(pidfd.Get(), ec);
  if (!ec) pidfd.Release();
  if (!ec) child.Output.assign(readEnd.Get(), ec);
  if (!ec) readEnd.Release();
  if (ec) {
    // The child cannot be awaited, so it must not run on; after SIGKILL this wait is short.
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return std::unexpected(StartError(program, ec.value()));
  }
  return child;
}

// Reads until every holder of the pipe's write end has closed it, or until cancelled.
asio::awaitable<void> ReadUntilClosed(Stream& output, std::string& text) {
  co_await asio::async_read(output, asio::dynamic_buffer(text));
}

// Whether the child has exited, without reaping it; an error counts as exited, as waiting longer
// would not change it.
bool HasExited(Stream& exit) {
  siginfo_t info{};
  const int rc = ::waitid(P_PIDFD, static_cast<id_t>(exit.native_handle()), &info,
                          WEXITED | WNOHANG | WNOWAIT);
  return rc != 0 || info.si_pid != 0;
}

// Asio can report the pidfd readable while the child still runs (seen when another connection
// had just closed), so readiness is confirmed with waitid before it is believed.
asio::awaitable<void> WaitForExit(Stream& exit) {
  for (;;) {
    auto [ec] = co_await exit.async_wait(asio::posix::stream_descriptor::wait_read);
    if (ec || HasExited(exit)) co_return;
  }
}

// Takes what is in the pipe now, without waiting for more. All the exited child wrote is there
// and comes first, and it fits in the pipe's capacity; reading no more than that keeps a
// descendant that writes on and on from holding the run.
void TakeBuffered(Stream& output, std::string& text) {
  const int capacity = ::fcntl(output.native_handle(), F_GETPIPE_SZ);
  boost::system::error_code ec;
  output.non_blocking(true, ec);
  if (capacity <= 0 || ec) return;
  asio::read(output, asio::dynamic_buffer(text, text.size() + static_cast<size_t>(capacity)), ec);
}

std::string SignalText(int signal) {
  std::string text = ::strsignal(signal);
  // Lower case like every message of the service, but an acronym keeps its capitals.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Reaps the child, which has exited, and says how it ended.
std::optional<errors::Error> Reap(Stream& exit) {
  const auto pidfd = static_cast<id_t>(exit.native_handle());
  siginfo_t info{};
  int rc = ::waitid(P_PIDFD, pidfd, &info, WEXITED);
  // Asio made the pidfd non-blocking, so a child still running gives EAGAIN. That only happens
  // when waiting for the killed child was cut short too: wait for it here, which is short now.
  if (rc != 0 && errno == EAGAIN) {
    ::pidfd_send_signal(exit.native_handle(), SIGKILL, nullptr, 0);
    boost::system::error_code ec;
    exit.native_non_blocking(false, ec);
    do {
      rc = ::waitid(P_PIDFD, pidfd, &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    const int errnum = errno;
    return errors::Error("waitid: " + errors::SystemText(errnum),
                         std::error_code(errnum, std::generic_category()));
  }
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return std::nullopt;
    return errors::Error("exit status " + std::to_string(info.si_status));
  }
  return errors::Error("signal: " + SignalText(info.si_status));
}

asio::awaitable<Result> RunChild(std::string program, std::vector<std::string> args) {
  auto child = Spawn(co_await asio::this_coro::executor, program, args);
  if (!child) co_return Result{{}, std::move(child.error())};

  std::string output;
  // Reading goes on while waiting, or a child with more output than the pipe holds would block.
  auto first = co_await (ReadUntilClosed(child->Output, output) || WaitForExit(child->Exit));
  auto state = co_await asio::this_coro::cancellation_state;
  if (first.index() == 0 && state.cancelled() == asio::cancellation_type::none) {
    co_await WaitForExit(child->Exit);
  }
  if (state.cancelled() != asio::cancellation_type::none) {
    // The caller has given up on the run: the child must not outlive it.
    ::pidfd_send_signal(child->Exit.native_handle(), SIGKILL, nullptr, 0);
    co_await WaitForExit(child->Exit);
  }
  TakeBuffered(child->Output, output);
  co_return Result{std::move(output), Reap(child->Exit)};
}

}  // namespace

asio::awaitable<Result> Run(std::string program, std::vector<std::string> args) {
  // The setting belongs to the caller's whole coroutine stack: put it back afterwards. Until
  // then a cancellation must not throw out of a co_await and leave the child unreaped.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Result result = co_await RunChild(std::move(program), std::move(args));
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return result;
}

}  // namespace process
