/*
 * Moves HTTP bytes by trying the socket first and suspending only when it would block, so a
 * deadline cuts short waiting but not work that can go on at once. Input gathers in the
 * connection's buffer, and a parser consumes it from there. Bytes after the header stay in that
 * buffer, so dropping the body must follow reading the header, with the same parser.
 */
#include "transfer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "framing.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection keeps reading what the client still sends, so that closing with
// unread input (which makes the system reset the connection) cannot destroy the reply in transit:
// nginx's lingering_timeout default (5 s) is for slow links; loopback and a LAN need far less.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

asio::awaitable<error_code> ReadMore(TimedSocket& c) {
  for (;;) {
    const error_code ec = c.ReadNow();
    if (ec != asio::error::would_block) co_return ec;
    if (c.Expired()) co_return asio::error::timed_out;
    // The wait's result is ignored: whatever ended it, the next turn's read and deadline check
    // decide.
    co_await c.Socket().async_wait(tcp::socket::wait_read, kUseTuple);
  }
}

asio::awaitable<error_code> ReadHeader(TimedSocket& c, Parser& parser) {
  boost::beast::flat_buffer& buffer = c.Buffer();
  for (;;) {
    // Repeated each turn until the parser has taken a byte, as empty lines may arrive over several
    // reads.
    if (!parser.got_some()) buffer.consume(framing::LeadingEmptyLines(c.BufferText()));
    if (buffer.size() != 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    error_code ec = co_await ReadMore(c);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      // An end inside the header must not look like success, even if the parser reports no error.
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<bool> DropBody(TimedSocket& c, Parser& parser, bool wait) {
  thread_local std::array<char, 16 << 10> scratch;  // nobody looks at what lands here
  boost::beast::flat_buffer& buffer = c.Buffer();
  std::size_t dropped = 0;
  while (!parser.is_done()) {
    // The parser advances data and shrinks size as it fills the scratch, so both are set anew each
    // turn. With 6384 of 16384 left, 10000 bytes were dropped.
    auto& body = parser.get().body();
    body.data = scratch.data();
    body.size = scratch.size();
    if (buffer.size() != 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      dropped += scratch.size() - body.size;
      if (dropped > framing::kDropLimit) co_return false;
      // need_buffer only means the scratch is full; the next turn reuses it.
      if (!ec || ec == http::error::need_buffer) continue;
      if (ec != http::error::need_more) co_return false;
    }
    const error_code ec = wait ? co_await ReadMore(c) : c.ReadNow();
    if (ec) co_return false;  // not arrived yet (would_block), or the connection has ended
  }
  co_return true;
}

asio::awaitable<error_code> WriteAll(TimedSocket& c, std::string_view head, std::string_view body) {
  std::size_t done = 0;
  const std::size_t total = head.size() + body.size();
  while (done < total) {
    std::array<asio::const_buffer, 2> rest;
    if (done < head.size()) {
      rest = {asio::buffer(head.substr(done)), asio::buffer(body)};
    } else {
      // `done` counts across both parts: with a head of 100 bytes and 120 done, the body resumes
      // at its byte 20.
      rest = {asio::buffer(body.substr(done - head.size())), asio::const_buffer()};
    }
    error_code ec;
    done += c.Socket().write_some(rest, ec);
    if (ec == asio::error::would_block) {
      if (c.Expired()) co_return asio::error::timed_out;
      co_await c.Socket().async_wait(tcp::socket::wait_write, kUseTuple);
    } else if (ec) {
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<void> CloseGently(TimedSocket& c) {
  error_code ec;
  c.Socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once for the whole drain, so a client that keeps sending cannot extend it.
  c.Begin(TimedSocket::Phase::Waiting, Clock::now() + kLingerTime);
  for (std::size_t dropped = 0; dropped < framing::kDropLimit;) {
    // Emptied before each read, so that size() below counts only the new bytes.
    c.Buffer().clear();
    ec = co_await ReadMore(c);
    if (ec) co_return;
    dropped += c.Buffer().size();
  }
}

}  // namespace httpserver
