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
// closes, a deadline passes, or a reply asks for the connection to close. Owns the socket.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionSettings settings);

}  // namespace httpserver
