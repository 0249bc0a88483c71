// Serves the requests of one accepted connection, one after another, in one coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>

#include "handler.hpp"
#include "server.hpp"

namespace httpserver {

// A connection waiting for its next request, as an IdleList sees it.
class IdleEntry : public boost::intrusive::list_base_hook<
                      boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // Ends the wait, and with it the connection.
  virtual void Drop() = 0;

 protected:
  ~IdleEntry() = default;
};

// The kept-alive connections of one io_context that wait for their next request, those that have
// waited longest first. Used only from that io_context's thread.
class IdleList {
 public:
  void Add(IdleEntry& entry) { entries_.push_back(entry); }
  // Ends up to `count` of the connections that have waited longest; how many it ended.
  std::size_t DropOldest(std::size_t count);

 private:
  boost::intrusive::list<IdleEntry, boost::intrusive::constant_time_size<false>> entries_;
};

struct ConnectionSettings {
  const Handler* handler;  // owned by the server, which outlives its connections
  Timeouts timeouts;
  IdleList* idle = nullptr;  // where the connection waits for its next request; none if null
};

// Reads requests, runs the handler for each and writes the replies in order, until the client
// closes, a deadline passes, or a reply asks for the connection to close; then closes the socket.
// Owns the socket; completes when the connection has ended. Never throws: a failure is logged.
// The socket's executor must be an io_context's, run by one thread.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionSettings settings);

}  // namespace httpserver
