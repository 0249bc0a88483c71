// A connection's bytes: its socket, what has been read of it and not yet parsed, and the deadline
// of the phase it is in. Every wait is bounded by that deadline, and a failure comes back as an
// error code, never an exception. What the bytes mean is the connection's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

#include "deadline.hpp"
#include "options.hpp"
#include "requestbuffer.hpp"
#include "requestmemory.hpp"

namespace httpserver {

// A request's parser, whose fields count against the request memory; the body is never stored,
// only dropped.
class Parser : public boost::beast::http::parser<true, boost::beast::http::buffer_body,
                                                 FieldAllocator<char>> {
 public:
  // Its fields counted in `held`, its header no longer than `headerLimit`.
  Parser(HeldMemory& held, std::size_t headerLimit);
};

class Stream {
 public:
  // Reads and writes on `socket` are tried at once and wait only when it has nothing to give or
  // no room; the buffer is counted in `memory` unless it is null. `limits` must outlive it.
  Stream(boost::asio::ip::tcp::socket socket, RequestMemory* memory, const RequestLimits& limits);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  RequestBuffer& Buffer() { return buffer_; }
  Deadline& PhaseDeadline() { return deadline_; }
  // What the buffer and the parsers of its requests hold now.
  std::size_t Held() const { return held_.Held(); }

  // A parser for the next request, counted with the rest.
  Parser NewParser() { return Parser(held_, limits_.Header); }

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
  // lines before the request line are skipped. While all connections together hold more than
  // their total, a header not yet whole is waited for only if `roomMade` says that room is being
  // made (not_enough_memory otherwise); one longer than the header limit, or with more fields than
  // the field limit, fails with header_limit.
  template <typename RoomMade>
  boost::asio::awaitable<boost::system::error_code> ReadHeader(Parser& parser, RoomMade roomMade);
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
  // Drops the empty lines that may come before a request line.
  void SkipEmptyLines();
  // Parses what the buffer holds of a header, of which `parsed` bytes came before: none once it
  // is whole, need_more while it is not, or why it is refused.
  boost::system::error_code Parse(Parser& parser, std::size_t& parsed);

  boost::asio::ip::tcp::socket socket_;
  HeldMemory held_;
  RequestBuffer buffer_;
  Deadline deadline_;
  RequestMemory* const memory_;
  const RequestLimits& limits_;
};

template <typename RoomMade>
boost::asio::awaitable<boost::system::error_code> Stream::ReadHeader(Parser& parser,
                                                                     RoomMade roomMade) {
  std::size_t parsed = 0;
  for (;;) {
    if (!parser.got_some()) SkipEmptyLines();
    if (!buffer_.Empty()) {
      const boost::system::error_code ec = Parse(parser, parsed);
      if (ec != boost::beast::http::error::need_more) co_return ec;
      if (memory_ != nullptr && memory_->Over() && !roomMade()) {
        co_return make_error_code(boost::system::errc::not_enough_memory);
      }
    }
    boost::system::error_code ec = co_await ReadMore();
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return boost::beast::http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : boost::beast::http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

}  // namespace httpserver
