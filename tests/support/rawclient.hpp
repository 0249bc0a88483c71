// A blocking loopback HTTP client for tests: exact bytes out, replies parsed just enough to check.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct Reply {
  int Status = 0;
  std::string StatusLine;
  std::multimap<std::string, std::string> Headers;  // names in lower case
  std::string Body;

  bool Has(const std::string& name) const { return Headers.count(name) > 0; }
  std::string Header(const std::string& name) const;
};

// One TCP connection to host:port, host a loopback literal ("127.0.0.1", "::1"). Every read waits
// at most `limit` (10 s unless set), so a test never hangs on a server that stays silent.
class Connection {
 public:
  explicit Connection(unsigned short port,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::string_view host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends all of data; false when the connection broke.
  bool Send(std::string_view data);
  // Reads one reply; nullopt when the connection closed or the limit passed first. A reply to
  // HEAD has no body whatever its Content-Length says: pass head = true.
  std::optional<Reply> Read(bool head = false);
  // True when the server closes the connection (end of stream or reset) before the limit;
  // `extra` receives any bytes that arrived first.
  bool Closed(std::string* extra = nullptr);
  // After Closed: true when the server ended the connection with a reset rather than an orderly
  // end, as the system does when it closes with input unread.
  bool WasReset() const { return reset_; }
  void CloseWrite();
  // Closes the connection with a reset (SO_LINGER 0) instead of an orderly end.
  void Reset();

 private:
  bool Fill();  // reads more into buffer_; false on end, error or timeout
  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string buffer_;
  bool reset_ = false;
};

// Sends one request on a new connection and reads its reply.
std::optional<Reply> Exchange(unsigned short port, std::string_view request, bool head = false);
// The same to host:port.
std::optional<Reply> ExchangeAt(std::string_view host, unsigned short port,
                                std::string_view request);

}  // namespace testsupport
