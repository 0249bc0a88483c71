// One accepted connection's life: its requests read, handled and answered one after another, in
// one coroutine, until the client closes, a deadline passes or a reply closes the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "connectionset.hpp"
#include "handler.hpp"
#include "server.hpp"

namespace httpserver {

struct ConnectionSettings {
  const Handler* handler;  // owned by the server, which outlives its connections
  Timeouts timeouts;
  ConnectionSet* set = nullptr;  // its serving thread's connections; none if null
};

// Starts serving `socket` in a coroutine on the socket's executor, which must be an io_context's
// run by one thread. Owns the socket and closes it at the end; calls `done`, if given, once the
// connection has ended. Never throws: a connection that cannot be served is logged.
void StartConnection(boost::asio::ip::tcp::socket socket, const ConnectionSettings& settings,
                     std::function<void()> done = {});

}  // namespace httpserver
