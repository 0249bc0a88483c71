// The figures a server is given (its timeouts and limits, none of them defaulted here) and how a
// graceful stop went.
#pragma once

#include <chrono>
#include <cstddef>

namespace httpserver {

struct Timeouts {
  // Reading one request, line, headers and body, from its first byte (for a new connection, from
  // accept). A request not read in time loses its connection without a reply.
  std::chrono::milliseconds Read;
  // The handler's run and the reply, from the end of the request's headers. When it passes while
  // the handler runs, the connection is closed at once and the handler's waits are cancelled
  // (what it started runs on); the log says that the reply was not sent.
  std::chrono::milliseconds Write;
  // Waiting on a kept-alive connection for the first byte of the next request.
  std::chrono::milliseconds Idle;
  // How long a closing connection keeps reading what the client still sends, so that its last
  // reply is not destroyed by a reset.
  std::chrono::milliseconds Linger;
};

// What one request may hold before it is refused.
struct RequestLimits {
  std::size_t Line;    // the request target, or one field's name and value together (414, 431)
  std::size_t Header;  // the whole header (431)
  std::size_t Fields;  // how many fields the header holds (431)
  std::size_t Method;  // a method's length (501)
  std::size_t Drop;    // unread body read and dropped so that the connection can carry on
  std::size_t Read;    // the first read of a request, and each further one
  // A connection's buffer holds at most the header and one read beyond it.
};

struct Limits {
  RequestLimits Request;
  // Serving threads: one per processor, at most this many.
  unsigned Threads;
  // Connections closed at once to make room, and how long one must have gone without finishing a
  // request before it may be.
  std::size_t ShedEach;
  std::chrono::milliseconds ShedAfter;
  // The pause before accepting again after a failure: from the first, doubling up to the cap.
  std::chrono::milliseconds BackoffFirst;
  std::chrono::milliseconds BackoffCap;
  // The bytes that all connections may hold in their buffers together: past it, a request whose
  // header has not come whole is refused with 503.
  std::size_t RequestMemory;
  // What happens often under a flood (requests refused for want of memory, connections dropped at
  // the read timeout with part of a request) is logged once a round, with its count.
  std::chrono::milliseconds Round;
  // The longest a graceful stop waits for what is in flight.
  std::chrono::milliseconds StopLimit;
};

// How a graceful stop went.
struct Stopped {
  std::size_t Finished = 0;  // requests answered after the stop began
  std::size_t Cut = 0;       // connections still open when the stop's limit passed
};

}  // namespace httpserver
