// A connection's bytes: its socket, what has been read of it and not yet parsed, and the deadline
// of the phase it is in. Every wait is bounded by that deadline, and a failure comes back as an
// error code, never an exception. What the bytes mean is the connection's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "deadline.hpp"
#include "options.hpp"
#include "requestbuffer.hpp"

namespace httpserver {

// A request's parser: the body is never stored, only dropped.
using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class Stream {
 public:
  // Reads and writes on `socket` are tried at once and wait only when it has nothing to give or
  // no room; the buffer is counted in `memory` unless it is null. `limits` must outlive it.
  Stream(boost::asio::ip::tcp::socket socket, RequestMemory* memory, const RequestLimits& limits);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  RequestBuffer& Buffer() { return buffer_; }
  Deadline& PhaseDeadline() { return deadline_; }

  // Whether DropBody waits for what has not arrived yet.
  enum class Wait { No, UpToTheDeadline };

  // Reads what the socket holds now, one read at most, into the buffer: would_block when it holds
  // nothing.
  boost::system::error_code ReadNow();
  // Reads what the socket holds into the buffer, waiting for it up to the deadline when it holds
  // nothing yet (timed_out then). Input that had arrived by the deadline is still read: the
  // deadline ends waits, not reads.
  boost::asio::awaitable<boost::system::error_code> ReadMore();
  // Waits up to the deadline for the socket to have something to read, then reads it: true once
  // the buffer holds something, false when the deadline passed or the connection ended first.
  boost::asio::awaitable<bool> WaitForInput();
  // Parses a request's header from what has been read and what comes, up to the deadline. Empty
  // lines before the request line are skipped. A header not yet whole is not waited for while all
  // connections together hold more than their total (not_enough_memory then); one longer than
  // the header limit fails with header_limit.
  boost::asio::awaitable<boost::system::error_code> ReadHeader(Parser& parser);
  // Reads and drops the request's body, up to the drop limit in all: what has arrived, and with
  // Wait::UpToTheDeadline what comes until the deadline. True when the whole body has been read.
  boost::asio::awaitable<bool> DropBody(Parser& parser, Wait wait);
  // Writes head then body, waiting for room up to the deadline (timed_out then).
  boost::asio::awaitable<boost::system::error_code> WriteAll(std::string_view head,
                                                             std::string_view body);
  // Closes the sending side, then drops what the client still sends, up to the drop limit and
  // the deadline, so that the last reply reaches the client rather than a reset.
  boost::asio::awaitable<void> CloseGently();

 private:
  boost::asio::ip::tcp::socket socket_;
  RequestBuffer buffer_;
  Deadline deadline_;
  RequestMemory* const memory_;
  const RequestLimits& limits_;
};

}  // namespace httpserver
