// Holds COUNT kept-alive connections to 127.0.0.1:PORT, each of which has sent one request
// ("GET PATH HTTP/1.1") and read its whole reply, so the server sees only idle connections.
// Prints "ready N" once all are idle, then holds them until standard input closes or HOLD
// seconds pass, whichever comes first, and exits. The systemd stage's idle scenario copies it
// into a container: it needs nothing beyond the C and C++ libraries. The benchmark uses it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The status of the one whole reply (headers and a Content-Length body) in `have`, read into a
// buffer of `room` bytes: 0 while it is not yet whole and there is room for more, -1 when it never
// can be (bytes beyond the reply, nothing was asked for beyond it; or no room left).
int ReplyStatus(std::string_view have, std::size_t room) {
  std::size_t end = have.find("\r\n\r\n");
  if (end == std::string_view::npos) return have.size() == room ? -1 : 0;
  std::size_t headerLength = end + 4;
  std::size_t bodyLength = 0;
  // Each line, and the numbers read from it, end with the \r\n found: nothing is read past `have`.
  constexpr std::string_view contentLength = "Content-Length:";
  for (std::size_t line = 0; line < end; line = have.find("\r\n", line) + 2) {
    if (strncasecmp(have.data() + line, contentLength.data(), contentLength.size()) == 0) {
      bodyLength = std::strtoul(have.data() + line + contentLength.size(), nullptr, 10);
    }
  }
  if (have.size() == headerLength + bodyLength) {
    return have.size() > 12 ? std::atoi(have.data() + 9) : -1;
  }
  if (have.size() > headerLength + bodyLength || have.size() == room) return -1;
  return 0;
}

// Reads one whole reply before the deadline; returns its status code, or -1 on a timeout, a
// closed connection, or bytes beyond the reply.
int ReadReply(int fd, Clock::time_point deadline) {
  char buffer[8192];
  std::size_t have = 0;
  for (;;) {
    int status = ReplyStatus(std::string_view(buffer, have), sizeof buffer);
    if (status != 0) return status;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) return -1;
    have += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: holdconns PORT COUNT PATH HOLD_SECONDS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::string path = argv[3];
  double hold = std::atof(argv[4]);
  if (port <= 0 || port > 65535 || count < 1 || count > 100000 || hold <= 0 || hold > 3600) {
    std::fprintf(stderr, "holdconns: bad arguments\n");
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t want = static_cast<rlim_t>(count) + 64;
  if (limit.rlim_cur < want) {
    if (limit.rlim_max < want) limit.rlim_max = want;  // works as root
    limit.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("holdconns: setrlimit");
      return 1;
    }
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < count; ++i) {
    int& fd = fds[static_cast<std::size_t>(i)];
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "holdconns: connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        ReadReply(fd, deadline) < 0) {
      std::fprintf(stderr, "holdconns: connection %d: no reply\n", i);
      return 1;
    }
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  ::poll(&in, 1, static_cast<int>(hold * 1000));
  return 0;
}
