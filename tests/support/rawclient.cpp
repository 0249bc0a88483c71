/*
 * Opens one blocking TCP connection to a loopback literal, writes request bytes exactly as given
 * and cuts replies out of the byte stream. Fill appends what arrives to buffer_; Read takes one
 * head and body off its front and leaves the rest for the next call, so replies sent back to back
 * come out one by one. Closed reads on until the stream ends and records whether that was a reset.
 * Exchange and ExchangeAt wrap connect, send and read for a single request.
 */
#include "rawclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

std::string Reply::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

Connection::Connection(unsigned short port, std::chrono::milliseconds limit, std::string_view host)
    : limit_(limit) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string literal(host);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (literal.find(':') != std::string::npos) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, literal.c_str(), &addr.sin6_addr);
    size = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, literal.c_str(), &addr.sin_addr);
    size = sizeof addr;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    ::close(fd_);
    // Connected() tests for this value, and the destructor then has nothing to close.
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would by default
    // end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void Connection::Reset() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close() drop unsent data and send RST rather than FIN.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  fd_ = -1;
}

bool Connection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // The limit covers one wait, so a reply arriving in several pieces can take longer in total.
  int ready = ::poll(&p, 1, static_cast<int>(limit_.count()));
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Connection::Read(bool head) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  Reply reply;
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::size_t lineEnd = head_text.find("\r\n");
  reply.StatusLine = head_text.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12; a shorter line leaves
  // Status at 0.
  if (reply.StatusLine.size() >= 12) reply.Status = std::atoi(reply.StatusLine.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
  while (pos < head_text.size()) {
    std::size_t next = head_text.find("\r\n", pos);
    // The last field has no CRLF of its own, as the head was cut before the blank line; pos then
    // lands past the end and the loop stops.
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.Headers.emplace(name, value);
    pos = next + 2;
  }
  std::size_t length = 0;
  // For HEAD, or without a Content-Length, length stays 0 and Body is empty; bytes that follow
  // stay in buffer_.
  if (!head && reply.Has("content-length")) length = std::stoul(reply.Header("content-length"));
  while (buffer_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  reply.Body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool Connection::Closed(std::string* extra) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit_.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reset_ = n < 0 && errno == ECONNRESET;
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // This includes bytes an earlier Read left in the buffer.
  if (extra != nullptr) *extra = buffer_;
  return true;
}

std::optional<Reply> Exchange(unsigned short port, std::string_view request, bool head) {
  Connection connection(port);
  if (!connection.Connected() || !connection.Send(request)) return std::nullopt;
  return connection.Read(head);
}

std::optional<Reply> ExchangeAt(std::string_view host, unsigned short port,
                                std::string_view request) {
  Connection connection(port, std::chrono::seconds(10), host);
  if (!connection.Connected() || !connection.Send(request)) return std::nullopt;
  return connection.Read();
}

}  // namespace testsupport
