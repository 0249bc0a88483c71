#include "systemd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger.hpp"

// The notification and socket-passing protocols are systemd's documented ones (sd_notify(3),
// sd_listen_fds(3)), written here rather than linked from libsystemd: the library would bring six
// more libraries into the process for two socket calls, a megabyte of its resident memory.
namespace systemd {

namespace {

// The name the listening socket is stored under, and handed back with.
constexpr std::string_view kListenerName = "listener";
// Where handed-over descriptors begin.
constexpr int kFirstHandedOver = 3;

// Notifications dropped since the last one sent, their socket being full. Threads notify at
// once (a status update beside a stop's STOPPING=1); a send and its count go together, so that a
// drop is never counted into the line of a send that had already worked.
std::mutex sending;
std::uint64_t dropped = 0;

// Sends `state` to the socket NOTIFY_SOCKET names, with `fd` when given, without waiting: when
// the socket is full (systemd is not reading it), the notification is dropped and counted, and
// the log says so once when dropping begins and once, with the count, when a send works again.
void Send(std::string_view state, int fd = -1) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  std::lock_guard lock(sending);  // never long: the send does not wait
  iovec text{const_cast<char*>(state.data()), state.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  message.msg_iov = &text;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  const bool sent = ::sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
  const int errnum = errno;
  ::close(sock);
  if (!sent && (errnum == EAGAIN || errnum == EWOULDBLOCK)) {
    if (dropped++ == 0) {
      logger::Print(logger::Priority::Warning,
                    "systemd: the notification socket is full: notifications are dropped until "
                    "systemd reads it");
    }
  } else if (sent) {
    if (const std::uint64_t count = std::exchange(dropped, 0); count != 0) {
      logger::Print(logger::Priority::Warning, "systemd: " + std::to_string(count) +
                                                   " notifications were dropped while the "
                                                   "notification socket was full");
    }
  }
}

int Number(const char* text) {
  int value = -1;
  if (text == nullptr) return -1;
  const char* end = text + std::strlen(text);
  auto [rest, err] = std::from_chars(text, end, value);
  return err == std::errc() && rest == end ? value : -1;
}

bool IsListeningStream(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

}  // namespace

void Notify(std::string_view state) { Send(state); }

int TakeListener() {
  const int count = Number(std::getenv("LISTEN_FDS"));
  const bool ours = Number(std::getenv("LISTEN_PID")) == static_cast<int>(::getpid());
  std::vector<std::string> names;
  if (const char* given = std::getenv("LISTEN_FDNAMES")) {
    for (std::string_view rest = given;;) {
      const std::size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Taken once: not passed on to the commands the service starts.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours || count <= 0) return -1;
  // No descriptor is open at or above the hard limit (nor above the system's own ceiling when
  // there is none), so a count beyond it is bounded there rather than closed one by one.
  rlimit limit{};
  rlim_t ceiling = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < ceiling) {
    ceiling = limit.rlim_max;
  }
  const int handedOver = static_cast<int>(std::min<rlim_t>(
      static_cast<rlim_t>(count), ceiling > kFirstHandedOver ? ceiling - kFirstHandedOver : 0));
  // The one taken: a listening socket under the listener's name, else the first listening stream
  // socket (socket activation hands its sockets over under other names), else one under the name
  // that no longer listens, which the caller replaces. A store that missed a removal hands back
  // the listener an earlier start replaced, stopped, beside the one that replaced it, which still
  // holds the port: that one is taken, never the stopped one.
  const auto named = [&](int i) {
    return i < static_cast<int>(names.size()) && names[i] == kListenerName;
  };
  int listener = -1;
  int rank = 0;  // 3: named and listening, 2: listening, 1: named
  for (int i = 0; i < handedOver; ++i) {
    const int fd = kFirstHandedOver + i;
    const int its = (IsListeningStream(fd) ? 2 : 0) + (named(i) ? 1 : 0);
    if (its > rank) {
      listener = fd;
      rank = its;
    }
  }
  for (int fd = kFirstHandedOver; fd < kFirstHandedOver + handedOver; ++fd) {
    if (fd != listener) ::close(fd);
  }
  if (listener >= 0) ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  return listener;
}

void StoreListener(int fd) { Send("FDSTORE=1\nFDNAME=listener", fd); }

void ForgetStoredListener() { Send("FDSTOREREMOVE=1\nFDNAME=listener"); }

void Status::Changed(const boost::asio::any_io_executor& executor) {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    if (pending_) return;
    pending_ = true;
    due = lastSent_ + interval_;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, due);
  timer->async_wait([this, timer](const boost::system::error_code&) { Send(); });
}

void Status::SendNow() { Send(); }

void Status::Send() {
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
    lastSent_ = std::chrono::steady_clock::now();
  }
  Notify("STATUS=" + describe_());
}

}  // namespace systemd
