// An HTTP/1.x server: one listener, a thread per processor, a coroutine per connection, read,
// write and idle deadlines.
// Replies get Date and Content-Length, and a text/plain Content-Type when the handler set none.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "errors.hpp"
#include "handler.hpp"

namespace httpserver {

struct Timeouts {
  // Reading one request, line, headers and body, from its first byte (for a new connection, from
  // accept). A request not read in time loses its connection without a reply.
  std::chrono::milliseconds Read;
  // The handler's run and the reply, from the end of the request's headers. When it passes while
  // the handler runs, the connection is closed at once and the handler left to finish; the log
  // says that the reply was not sent.
  std::chrono::milliseconds Write;
  // Waiting on a kept-alive connection for the first byte of the next request.
  std::chrono::milliseconds Idle;
};

class Server {
 public:
  Server(std::string address, Handler handler, Timeouts timeouts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises the soft limit on open descriptors to the hard one, then opens the listener; fails with
  // "listen tcp ADDRESS: REASON".
  std::expected<void, errors::Error> Listen();

  // The port the listener is bound to (useful after listening on port 0).
  unsigned short Port() const;

  // The address the listener is bound to, as "host:port" ("[::]:80", "127.0.0.1:8080"); empty
  // before Listen.
  std::string LocalAddress() const;

  // Accepts and serves connections until accepting fails for good or Stop is called, and
  // returns why serving ended. The calling thread accepts and serves; one more thread per further
  // processor serves too, each the connections it is given, and all have stopped by the return.
  // Accept failures that pass (out of descriptors, aborted connections) are logged and retried
  // after a pause that grows from 5 ms to 1 s; out of descriptors, the kept-alive connections that
  // have waited longest for their next request are closed first. A serving thread that cannot be
  // started ends serving at once with "http: cannot start a serving thread: REASON".
  errors::Error Serve();

  // Ends Serve from any thread; connections still open are dropped.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace httpserver
