#include "stream.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <vector>

#include "framing.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Parser::Parser(HeldMemory& held, std::size_t headerLimit)
    : parser(std::piecewise_construct, std::make_tuple(),
             std::make_tuple(FieldAllocator<char>(&held))) {
  header_limit(headerLimit);
  body_limit(boost::none);
}

Stream::Stream(tcp::socket socket, RequestMemory* memory, const RequestLimits& limits)
    : socket_(std::move(socket)),
      held_(memory),
      buffer_(held_, limits.Header + limits.Read),
      deadline_(socket_.get_executor()),
      memory_(memory),
      limits_(limits) {
  // A request that has come whole costs one read, a reply that fits one write. With the parser
  // fed directly, this took a 404 from 35k to 13.6k instructions (bench/RESULTS.md).
  error_code ec;
  socket_.non_blocking(true, ec);
}

// The read lands in a buffer of the thread's, so that the connection's own grows only by what
// came.
error_code Stream::ReadNow() {
  thread_local std::vector<char> scratch;
  const std::size_t room = std::min(buffer_.Room(), limits_.Read);
  if (room == 0) return http::error::buffer_overflow;
  if (scratch.size() < room) scratch.resize(room);
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), room), ec);
  buffer_.Append({scratch.data(), n});
  return ec;
}

asio::awaitable<error_code> Stream::ReadMore() {
  for (;;) {
    const error_code ec = ReadNow();
    if (ec != asio::error::would_block) co_return ec;
    if (deadline_.Expired()) co_return asio::error::timed_out;
    co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
  }
}

// A wait can end on a readiness event from before the last read; then there is nothing to read,
// and it waits again.
asio::awaitable<bool> Stream::WaitForInput() {
  for (;;) {
    if (!deadline_.Expired()) co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
    const error_code ec = ReadNow();
    if (!buffer_.Empty()) co_return true;
    if (ec != asio::error::would_block || deadline_.Expired()) co_return false;
  }
}

void Stream::SkipEmptyLines() { buffer_.Consume(framing::LeadingEmptyLines(buffer_.Data())); }

// The parser takes each whole line as it comes, so the header's limit is kept here, across the
// reads: the parser is shown no more than what is left of it.
error_code Stream::Parse(Parser& parser, std::size_t& parsed) {
  const std::size_t left = limits_.Header - parsed;
  const bool beyond = buffer_.Size() > left;
  error_code ec;
  const std::size_t taken =
      parser.put(asio::buffer(beyond ? buffer_.Data().substr(0, left) : buffer_.Data()), ec);
  buffer_.Consume(taken);
  parsed += taken;
  if (ec == http::error::need_more && beyond) return http::error::header_limit;
  const auto& fields = parser.get();
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > limits_.Fields) {
    return http::error::header_limit;
  }
  return ec;
}

asio::awaitable<bool> Stream::DropBody(Parser& parser, Wait wait) {
  thread_local std::array<char, 16 << 10> scratch;  // nobody looks at what lands here
  std::size_t dropped = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = scratch.data();
    body.size = scratch.size();
    if (!buffer_.Empty()) {
      error_code ec;
      buffer_.Consume(parser.put(asio::buffer(buffer_.Data()), ec));
      dropped += scratch.size() - body.size;
      if (dropped > limits_.Drop) co_return false;
      if (!ec || ec == http::error::need_buffer) continue;
      if (ec != http::error::need_more) co_return false;
    }
    const error_code ec = wait == Wait::UpToTheDeadline ? co_await ReadMore() : ReadNow();
    if (ec) co_return false;  // not arrived yet (would_block), or the connection has ended
  }
  co_return true;
}

asio::awaitable<error_code> Stream::WriteAll(std::string_view head, std::string_view body) {
  std::size_t done = 0;
  const std::size_t total = head.size() + body.size();
  while (done < total) {
    std::array<asio::const_buffer, 2> rest;
    if (done < head.size()) {
      rest = {asio::buffer(head.substr(done)), asio::buffer(body)};
    } else {
      rest = {asio::buffer(body.substr(done - head.size())), asio::const_buffer()};
    }
    error_code ec;
    done += socket_.write_some(rest, ec);
    if (ec == asio::error::would_block) {
      if (deadline_.Expired()) co_return asio::error::timed_out;
      co_await socket_.async_wait(tcp::socket::wait_write, kUseTuple);
    } else if (ec) {
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<void> Stream::CloseGently() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  for (std::size_t dropped = 0; dropped < limits_.Drop;) {
    buffer_.Clear();
    ec = co_await ReadMore();
    if (ec) co_return;
    dropped += buffer_.Size();
  }
}

}  // namespace httpserver
