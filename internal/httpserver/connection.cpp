#include "connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <exception>
#include <vector>

#include "framing.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"
#include "reply.hpp"
#include "text.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using framing::AfterReply;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

void Connection::Start(tcp::socket socket, const ConnectionSettings& settings,
                       std::function<void()> done) {
  // Counted from here until its socket is closed, whatever becomes of it.
  if (settings.set != nullptr) settings.set->Opened();
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(std::move(socket), settings);
    c->deadline_.Watch(c);
    if (settings.set != nullptr) settings.set->ListAsWaiting(*c);
    // The completion handler keeps the connection, and with it the signal its cancellation slot
    // belongs to, until the coroutine has completed.
    auto ended = [c, done = std::move(done)](const std::exception_ptr&) {
      if (done) done();
    };
    asio::co_spawn(c->socket_.get_executor(), c->Serve(),
                   asio::bind_cancellation_slot(c->cancelHandler_.slot(), std::move(ended)));
  } catch (const std::exception& e) {
    // Out of memory for the connection or its coroutine.
    if (c) {
      c->Finish();
    } else {
      reactor::Close(socket);
      if (settings.set != nullptr) settings.set->Closed();
    }
    logger::Print(logger::Priority::Error, std::string("http: connection dropped: ") + e.what());
  }
}

Connection::Connection(tcp::socket socket, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      buffer_(settings.memory, settings.limits.Header + settings.limits.Read),
      deadline_(socket_.get_executor()),
      settings_(settings) {
  error_code ec;
  peer_ = socket_.remote_endpoint(ec);
  peerKnown_ = !ec;
  // Reads and writes are tried at once and wait for the socket only when it has nothing to give
  // or no room: a request that has come whole costs one read, a reply that fits one write. With
  // the parser fed directly, this took a 404 from 35k to 13.6k instructions (bench/RESULTS.md).
  socket_.non_blocking(true, ec);
}

Connection::~Connection() {
  if (settings_.set != nullptr) settings_.set->Unlist(*this);
  CloseNow();
}

// ---- The life, top to bottom -------------------------------------------------------------------

asio::awaitable<void> Connection::Serve() {
  // A handler given up is told so by a cancellation; the coroutine sees it as an error code, never
  // as an exception at its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    // A new connection's first request is read under the read timeout from accept; a later
    // one's from its first byte.
    Clock::time_point readStart = Clock::now();
    while (co_await ServeRequest(readStart)) {
      if (buffer_.Empty() && !co_await WaitForNextRequest()) break;
      readStart = Clock::now();
    }
  } catch (const std::exception& e) {
    // Out of memory, most likely: the connection is lost, but not without a word.
    try {
      logger::Print(logger::Priority::Error,
                    "http: connection from " + Client() + " dropped: " + e.what());
    } catch (...) {
    }
  }
  Finish();
}

// Reads one request, whose read deadline runs from readStart, and answers it; true when the
// connection carries on to another.
asio::awaitable<bool> Connection::ServeRequest(Clock::time_point readStart) {
  Parser parser;
  parser.header_limit(settings_.limits.Header);
  parser.body_limit(boost::none);  // the body is never stored, only dropped
  Begin(Phase::Reading, readStart + settings_.timeouts.Read);
  if (const error_code ec = co_await ReadHeader(parser)) {
    if (ec == boost::system::errc::not_enough_memory) {
      if (settings_.tally != nullptr) ++settings_.tally->RefusedForMemory;
      buffer_.Clear();
      co_await Refuse(503);
      co_return false;
    }
    if (ec == asio::error::timed_out && received_ && settings_.tally != nullptr) {
      ++settings_.tally->DroppedAtReadTimeout;
    }
    const unsigned status = framing::HeaderRefusal(ec, buffer_.Data());
    if (status != 0) co_await Refuse(status);
    co_return false;
  }
  if (const unsigned status =
          framing::RequestRefusal(parser.get(), parser.chunked(), settings_.limits)) {
    co_await Refuse(status);
    co_return false;
  }
  co_return co_await Respond(parser, readStart);
}

// Runs the handler, sends its reply and finishes the request's body; true when the connection
// carries on.
asio::awaitable<bool> Connection::Respond(Parser& parser, Clock::time_point readStart) {
  const auto& header = parser.get();
  const Clock::time_point writeDeadline = Clock::now() + settings_.timeouts.Write;
  BeginHandling(writeDeadline);
  ResponseWriter w;
  co_await RunHandler(w, Request(header.method_string(), header.target(), writeDeadline));
  EndHandling();
  if (givenUp_ == nullptr && Clock::now() >= writeDeadline) {
    // The handler returned as the deadline passed, before the watchdog could say so.
    givenUp_ = "the write timeout passed while the handler ran";
  }
  if (givenUp_ != nullptr) {
    co_await LogNotSent(givenUp_, parser);
    co_return false;
  }
  Begin(Phase::Writing, writeDeadline);

  // The connection carries on only once the body has been read, which is tried now as far as it
  // has arrived.
  const bool keepAlive = header.keep_alive() && !Stopping();
  const bool expectsContinue = text::EqualIgnoringCase(header[http::field::expect], "100-continue");
  if (keepAlive && !parser.is_done() && !expectsContinue) co_await DropBody(parser, Wait::No);
  const auto length = parser.content_length();
  AfterReply after = framing::Afterwards({keepAlive, parser.is_done(), expectsContinue,
                                          length ? std::optional(*length) : std::nullopt},
                                         settings_.limits.Drop);

  const bool head = header.method() == http::verb::head;
  const std::string replyHeader = ReplyHeader(
      w,
      {.Head = head, .KeepAlive = after != AfterReply::Close, .RequestVersion = header.version()});
  const std::string_view body = head ? std::string_view() : std::string_view(w.Body());
  if (const error_code ec = co_await WriteAll(replyHeader, body)) {
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    const std::string why =
        ec == asio::error::timed_out ? "the write timeout passed" : ec.message();
    co_await LogNotSent(why, parser);
    co_return false;
  }
  Answered();
  if (after == AfterReply::DropBodyThenContinue) {
    Begin(Phase::Reading, readStart + settings_.timeouts.Read);
    if (!co_await DropBody(parser, Wait::UpToTheDeadline)) after = AfterReply::Close;
  }
  if (after == AfterReply::Close) {
    co_await CloseGently();
    co_return false;
  }
  co_return true;
}

// Runs the handler; a handler that fails, or writes what cannot be sent, gets a 500 in its place.
asio::awaitable<void> Connection::RunHandler(ResponseWriter& w, const Request& r) {
  std::string failure;
  try {
    co_await (*settings_.handler)(w, r);
    failure = ReplyProblem(w);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  logger::Print(logger::Priority::Error, "http: handler failed on " + std::string(r.Method()) +
                                             " from " + Client() + ": " + failure);
  w = Plain(500);
}

// Refuses a request the server will not hand to its handler; the connection closes after it.
asio::awaitable<void> Connection::Refuse(unsigned status) {
  Begin(Phase::Writing, Clock::now() + settings_.timeouts.Write);
  const ResponseWriter w = Plain(status);
  const error_code ec = co_await WriteAll(
      ReplyHeader(w, {.Head = false, .KeepAlive = false, .RequestVersion = 11}), w.Body());
  if (!ec) co_await CloseGently();
}

// Waits for the first byte of the next request, up to the idle timeout (not at all once the
// server is stopping), holding no buffer meanwhile. True when a request has begun to arrive.
// A wait can end on a readiness event from before the last read; then there is nothing to read,
// and it waits again.
asio::awaitable<bool> Connection::WaitForNextRequest() {
  Begin(Phase::Waiting,
        Stopping() ? Clock::time_point::min() : Clock::now() + settings_.timeouts.Idle);
  for (;;) {
    if (!deadline_.Expired()) co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
    const error_code ec = ReadNow();
    if (!buffer_.Empty()) co_return true;
    if (ec != asio::error::would_block || deadline_.Expired()) co_return false;
  }
}

// Stops the watchdog and any watch on the client. The object is freed, and its socket closed,
// once their waits have ended too.
void Connection::Finish() {
  deadline_.Stop();
  if (watchingClient_) {
    watchingClient_ = false;
    error_code ignored;
    socket_.cancel(ignored);
  }
}

// ---- Moving bytes ------------------------------------------------------------------------------

// Reads what the socket holds now, one read at most, into the buffer: would_block when it holds
// nothing. The read lands in a buffer of the thread's, so that the connection's own grows only by
// what came.
error_code Connection::ReadNow() {
  thread_local std::vector<char> scratch;
  const std::size_t room = std::min(buffer_.Room(), settings_.limits.Read);
  if (room == 0) return http::error::buffer_overflow;
  if (scratch.size() < room) scratch.resize(room);
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), room), ec);
  buffer_.Append({scratch.data(), n});
  if (n != 0) received_ = true;
  return ec;
}

// Reads what the socket holds into the buffer, waiting for it up to the deadline when it holds
// nothing yet (timed_out then). Input that had arrived by the deadline is still read: the
// deadline ends waits, not reads.
asio::awaitable<error_code> Connection::ReadMore() {
  for (;;) {
    const error_code ec = ReadNow();
    if (ec != asio::error::would_block) co_return ec;
    if (deadline_.Expired()) co_return asio::error::timed_out;
    co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
  }
}

// Parses the request's header from what has been read and what comes, up to the deadline.
// Empty lines before the request line are skipped. A header not yet whole is not waited for while
// all connections together hold more than their total (not_enough_memory then). The parser takes
// each whole line as it comes, so the header's limit is kept here, across the reads: the parser
// is shown no more than what is left of it.
asio::awaitable<error_code> Connection::ReadHeader(Parser& parser) {
  std::size_t parsed = 0;
  for (;;) {
    if (!parser.got_some()) buffer_.Consume(framing::LeadingEmptyLines(buffer_.Data()));
    if (!buffer_.Empty()) {
      const std::size_t left = settings_.limits.Header - parsed;
      const bool beyond = buffer_.Size() > left;
      error_code ec;
      const std::size_t taken =
          parser.put(asio::buffer(beyond ? buffer_.Data().substr(0, left) : buffer_.Data()), ec);
      buffer_.Consume(taken);
      parsed += taken;
      if (ec != http::error::need_more) co_return ec;
      if (beyond) co_return http::error::header_limit;
      if (settings_.memory != nullptr && settings_.memory->Over()) {
        co_return make_error_code(boost::system::errc::not_enough_memory);
      }
    }
    error_code ec = co_await ReadMore();
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

// Reads and drops the request's body, up to the drop limit in all: what has arrived, and with
// Wait::UpToTheDeadline what comes until the deadline. True when the whole body has been read.
asio::awaitable<bool> Connection::DropBody(Parser& parser, Wait wait) {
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
      if (dropped > settings_.limits.Drop) co_return false;
      if (!ec || ec == http::error::need_buffer) continue;
      if (ec != http::error::need_more) co_return false;
    }
    const error_code ec = wait == Wait::UpToTheDeadline ? co_await ReadMore() : ReadNow();
    if (ec) co_return false;  // not arrived yet (would_block), or the connection has ended
  }
  co_return true;
}

// Writes head then body, waiting for room up to the deadline (timed_out then).
asio::awaitable<error_code> Connection::WriteAll(std::string_view head, std::string_view body) {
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

// Closes the sending side, then drops what the client still sends for a short while before the
// socket closes, so the last reply reaches the client rather than a reset.
asio::awaitable<void> Connection::CloseGently() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  Begin(Phase::Waiting, Clock::now() + settings_.timeouts.Linger);
  for (std::size_t dropped = 0; dropped < settings_.limits.Drop;) {
    buffer_.Clear();
    ec = co_await ReadMore();
    if (ec) co_return;
    dropped += buffer_.Size();
  }
}

// ---- Phases, deadlines and the client ----------------------------------------------------------

void Connection::Begin(Phase phase, Clock::time_point deadline) {
  phase_ = phase;
  deadline_.Begin(deadline);
}

// Starts the handler's phase. Should its deadline pass, or the client go away, before the
// handler returns, the reply is given up: the log says that it was not sent, the connection is
// shut down, and the handler's waits are cancelled, while whatever the handler started runs on.
void Connection::BeginHandling(Clock::time_point deadline) {
  if (settings_.set != nullptr) settings_.set->Unlist(*this);
  Begin(Phase::Handling, deadline);
  // Most handlers return without waiting, and then there is no one to watch the client for:
  // the watch starts only if the handler is still running once the thread is free again.
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), request = ++requests_] { self->WatchClient(request); });
}

// Ends the handler's phase, its watch on the client with it.
void Connection::EndHandling() {
  ++requests_;
  if (watchingClient_) {
    watchingClient_ = false;
    error_code ignored;
    socket_.cancel(ignored);
  }
}

void Connection::DeadlinePassed() {
  if (phase_ == Phase::Handling) {
    GiveUp("the write timeout passed while the handler ran");
    return;
  }
  error_code ignored;
  socket_.cancel(ignored);
}

// A client that has closed its end, or reset the connection, while its request is handled is
// gone: its socket reads as ended or fails. One that has sent more (a pipelined request) is not.
void Connection::WatchClient(std::uint64_t request) {
  if (phase_ != Phase::Handling || request != requests_ || givenUp_ != nullptr ||
      !socket_.is_open()) {
    return;
  }
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    watchingClient_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), request](const error_code& ec) {
                         if (!ec) self->WatchClient(request);
                       });
    return;
  }
  GiveUp("the client went away");
}

// The handler is not interrupted (a reload it started runs to its end), but the client is let
// go now rather than when the handler returns (its end is closed: what it sent can still be read),
// and what the handler waits for is cancelled; the log says so once the handler has returned.
void Connection::GiveUp(const char* why) {
  if (givenUp_ != nullptr) return;
  givenUp_ = why;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  cancelHandler_.emit(asio::cancellation_type::terminal);
}

// Says that the reply to `parser`'s request was not sent, and how many whole requests the client
// had sent behind it, which go unanswered with it.
asio::awaitable<void> Connection::LogNotSent(std::string_view why, Parser& parser) {
  std::string line = "http: reply to " + Client() + " not sent: " + std::string(why);
  if (const std::size_t behind = co_await CountPipelined(parser)) {
    line += "; the " + std::to_string(behind) +
            " whole requests pipelined behind it were not answered either";
  }
  logger::Print(logger::Priority::Warning, line);
}

// The whole requests that have arrived behind `parser`'s, read as far as they have come and up to
// the drop limit, without waiting.
asio::awaitable<std::size_t> Connection::CountPipelined(Parser& parser) {
  Begin(Phase::Waiting, Clock::time_point::min());  // every wait fails at once
  if (!parser.is_done() && !co_await DropBody(parser, Wait::No)) co_return 0;
  // No more than the drop limit could hold of the shortest requests, "GET / HTTP/1.0" and its
  // line ends, however fast the client sends them.
  const std::size_t most = settings_.limits.Drop / 18;
  std::size_t whole = 0;
  for (; whole < most; ++whole) {
    Parser next;
    next.header_limit(settings_.limits.Header);
    next.body_limit(boost::none);
    if (co_await ReadHeader(next)) break;
    if (!next.is_done() && !co_await DropBody(next, Wait::No)) break;
  }
  co_return whole;
}

// The reply has been sent: counted, and the connection listed as the newest waiting.
void Connection::Answered() {
  answered_ = true;
  received_ = false;
  if (settings_.set == nullptr) return;
  settings_.set->Answered();
  settings_.set->ListAsWaiting(*this);
}

bool Connection::ShedSoon() {
  auto self = weak_from_this().lock();
  if (!self) return false;
  asio::post(socket_.get_executor(), [self = std::move(self)] { self->Shed(); });
  return true;
}

void Connection::Shed() {
  if (settings_.set->TakeShed(*this)) CloseNow();
}

void Connection::StopIfIdle() {
  // A connection not yet answered has a client that has just connected and is sending its
  // request: it gets the read timeout, as at any other time.
  if (!answered_ || received_ || !buffer_.Empty()) return;
  deadline_.Begin(Clock::time_point::min());
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::CloseNow() {
  if (!socket_.is_open()) return;
  reactor::Close(socket_);
  if (settings_.set != nullptr) settings_.set->Closed();
}

std::string Connection::Client() const {
  return peerKnown_ ? JoinHostPort(peer_) : "a client that left before its address was read";
}

}  // namespace httpserver
