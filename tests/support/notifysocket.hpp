// systemd's side of the notify protocol, for tests: a socket where the service sends its
// notifications, and a listening socket to hand over as systemd hands one back on a restart.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// One notification: its text and the descriptors it carried.
struct Notification {
  std::string Text;
  std::vector<int> Fds;
};

// A datagram socket where the service sends its notifications, as systemd's would be.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    for (const Notification& n : seen_) {
      for (int fd : n.Fds) ::close(fd);
    }
    ::close(fd_);
  }
  std::string Env() const { return "NOTIFY_SOCKET=" + path_.string(); }

  // Waits (at most `limit`) for a notification whose text matches `pattern`.
  const Notification* WaitFor(const std::string& pattern, std::chrono::milliseconds limit = 10s) {
    const std::regex wanted(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (std::size_t next = 0;;) {
      for (; next < seen_.size(); ++next) {
        if (std::regex_match(seen_[next].Text, wanted)) return &seen_[next];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Receive(left)) return nullptr;
    }
  }
  const std::vector<Notification>& Seen() const { return seen_; }

  // Fills the socket's queue from a socket of the test's own, as a systemd that has stopped
  // reading would leave it; how many datagrams that took.
  int Fill() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    int sent = 0;
    while (sent < 100000 && ::sendto(sender, "x", 1, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&address), sizeof address) == 1) {
      ++sent;
    }
    ::close(sender);
    return sent;
  }
  // Reads and forgets what the socket holds.
  void Drain() {
    char text[4096];
    while (::recv(fd_, text, sizeof text, MSG_DONTWAIT) >= 0) {
    }
  }

 private:
  bool Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return false;
    Notification got{std::string(text, static_cast<std::size_t>(n)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        got.Fds.push_back(fd);
      }
    }
    seen_.push_back(std::move(got));
    return true;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<Notification> seen_;
};

// A listening socket on 127.0.0.1 and an ephemeral port, as systemd would hand one back.
inline int ListenOnLoopback() {
  // Close-on-exec, so that the service gets it only as descriptor 3, as from systemd.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  return fd;
}

// A listening socket as the service makes its own (address reuse on), on an IPv4 address and
// port, for what a restart hands back of an earlier start's.
inline int ListenAsTheService(const char* ip, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, ip, &address.sin_addr), 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  return fd;
}

inline unsigned short PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Runs the binary with LISTEN_PID set to its own pid, as systemd sets it.
inline const std::vector<std::string> kWithListenPid = {"/bin/sh", "-c",
                                                        R"(LISTEN_PID=$$ exec "$@")", "sh"};

}  // namespace testsupport
