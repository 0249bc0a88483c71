// An HTTP/1.x server: one listener, a thread per processor each accepting and serving its own
// connections, a coroutine per connection, read, write and idle deadlines, a cap on connections
// that keeps descriptors back for the handler, and a graceful stop. It serves; signals, and what
// the address is, are its caller's.
// Replies get Date and Content-Length, and a text/plain Content-Type when the handler set none.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "handler.hpp"
#include "options.hpp"

namespace httpserver {

class Server {
 public:
  Server(Handler handler, Timeouts timeouts, Limits limits);
  // Once Serve has returned, or before it was called: whatever is still in flight (connections,
  // handlers and what they wait for) is destroyed on every thread's loop before any loop is.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises the soft limit on open descriptors to the hard one, then takes `handedOver`, a listening
  // socket kept by the service manager, as the listener when it is bound where `address` says.
  // Otherwise stops it listening (for every copy of it, so that its address is free) and closes
  // it, and says where it was bound, or what it is.
  std::expected<void, std::string> TakeOver(int handedOver, std::string_view address);

  // Raises the soft limit on open descriptors to the hard one and, unless a listener was taken
  // over, opens one at `address`; fails with "listen tcp ADDRESS: REASON".
  std::expected<void, errors::Error> Listen(std::string_view address);

  // Opens what serving holds beside the listener (a copy of it for each further thread), so that
  // the process then holds every descriptor the server serves with and the caller can share out
  // the rest; after Listen. Serve calls it if the caller has not. Fails with "http: cannot copy
  // the listener: REASON".
  std::expected<void, errors::Error> Prepare();

  // The most connections held at once: a connection counts from just before it is accepted until
  // its descriptor is closed, and none is accepted beyond the cap. Before Serve; without it,
  // connections are bounded only by the descriptors the system gives.
  void CapConnections(std::size_t cap);

  // Where MoveTo moved: the new listener's descriptor and the address it is bound to.
  struct Moved {
    int Descriptor;
    std::string LocalAddress;
  };

  // While serving, from a thread that does not serve (it may block there, resolving the address):
  // opens a listener at `address` beside the one in use (their port shared while both listen,
  // should the addresses overlap), and moves every thread's accepting to it. Each thread accepts
  // what waits on the old listener first; then the old one stops listening and is closed. When
  // the new one cannot be opened, fails as Listen does, and the old one serves on; so it does
  // while a move is under way or once a stop has begun.
  std::expected<Moved, errors::Error> MoveTo(std::string_view address);

  // The listener's descriptor, once listening (the new one once MoveTo has returned).
  int ListenerDescriptor() const;

  // The port the listener is bound to (useful after listening on port 0).
  unsigned short Port() const;

  // The address the listener is bound to, as "host:port" ("[::]:80", "127.0.0.1:8080"); empty
  // before Listen.
  std::string LocalAddress() const;

  // Accepts and serves connections until a graceful stop has finished, Stop is called or
  // accepting fails for good, and returns how the stop went or why serving failed. The calling
  // thread serves, and one more thread per further processor (up to Limits::Threads); each
  // accepts and serves connections of its own, and all have stopped by the return.
  //
  // At the cap (CapConnections), or when accepting fails for want of descriptors, the
  // connections that have gone longest without finishing a request (waiting for one, or still
  // sending its header; never one whose handler runs) are closed, Limits::ShedEach at a time,
  // with a log line; with none to close, accepting pauses. Accept failures that pass are logged
  // and retried after a pause that grows from Limits::BackoffFirst to Limits::BackoffCap. A
  // serving thread that cannot be started ends serving at once with "http: cannot start a
  // serving thread: REASON".
  std::expected<Stopped, errors::Error> Serve();

  // Begins a graceful stop, from any thread, before Serve or while serving: no new connections
  // are accepted; those that have received nothing of a request are closed; requests in flight
  // are answered within their deadlines, their replies saying Connection: close. Serve returns
  // once nothing is left to do, or Limits::StopLimit after the stop began.
  void Shutdown();

  // Ends serving at once, from any thread; connections still open are dropped.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace httpserver
