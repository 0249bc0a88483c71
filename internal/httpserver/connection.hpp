// Serves the requests of one accepted connection, one after another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handler.hpp"
#include "server.hpp"

namespace httpserver {

struct ConnectionSettings {
  const Handler* handler;  // owned by the server, which outlives its connections
  Timeouts timeouts;
};

// Reads requests, runs the handler for each and writes the replies in order, until the client
// closes, a deadline passes, or a reply asks for the connection to close. Owns the socket. The
// returned coroutine ends when the connection ends or has been idle for a moment: an idle
// connection then waits without one, and the next request is served by a coroutine started on
// the socket's executor. The socket's executor must be an io_context's, run by one thread.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionSettings settings);

}  // namespace httpserver
