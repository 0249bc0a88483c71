#include "connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "framing.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::size_t IdleList::DropOldest(std::size_t count) {
  std::size_t dropped = 0;
  while (dropped < count && !entries_.empty()) {
    IdleEntry& oldest = entries_.front();
    oldest.unlink();
    oldest.Drop();
    ++dropped;
  }
  return dropped;
}

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A request's header and one read beyond it.
constexpr std::size_t kBufferLimit = framing::kHeaderLimit + (4 << 10);
// Most requests fit in the first read of this size; a larger header grows the buffer.
constexpr std::size_t kReadSize = 4 << 10;
// Unread body the server reads and drops before a reply so the connection can carry on; a larger
// body costs more than a new connection, which the client can open.
constexpr std::size_t kDropLimit = 256 << 10;
// How long a closing connection keeps reading what the client still sends, so that closing with
// unread input (which makes the system reset the connection) cannot destroy the reply in transit.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

using Parser = http::request_parser<http::buffer_body>;

enum class Phase { Reading, Handling, Writing, Waiting };

class Connection;
// Says that a request's reply did not reach its client, and why.
void NotSent(const Connection& c, std::string_view why);

// One connection: its socket, what has been read of it, and the deadline of the phase it is in,
// which its watchdog enforces.
class Connection final : public IdleEntry, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ConnectionSettings& settings)
      : socket_(std::move(socket)),
        buffer_(kBufferLimit),
        timer_(socket_.get_executor(), Clock::time_point::max()),
        settings_(settings) {
    error_code ec;
    peer_ = socket_.remote_endpoint(ec);
    // Reads and writes are tried at once and wait for the socket only when it has nothing to give
    // or no room: a request that has come whole costs one read, a reply that fits one write. With
    // the parser fed directly, this took a 404 from 35k to 13.6k instructions (bench/RESULTS.md).
    socket_.non_blocking(true, ec);
  }
  ~Connection() { reactor::Close(socket_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }
  const ConnectionSettings& Settings() const { return settings_; }
  std::string_view BufferText() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Starts a phase that must end by `deadline`. Waiting past it fails at once; a wait that is
  // pending when it passes is cancelled, except the handler's, which runs to its end while the
  // connection is closed under it.
  void Begin(Phase phase, Clock::time_point deadline) {
    phase_ = phase;
    deadline_ = deadline;
    // The watchdog sleeps until the earliest deadline it has been told of and then looks again,
    // so only a deadline earlier than that needs to wake it.
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }
  bool Expired() const { return Clock::now() >= deadline_; }
  // True once the deadline has passed during the handler's run: the reply will not be sent.
  bool Abandoned() const { return abandoned_; }

  // Starts the watchdog, which ends the phase's wait when its deadline passes, until Finish.
  void StartWatchdog() { Watch(); }
  // Stops the watchdog. The connection is freed, and its socket closed, once the watchdog's wait
  // has ended too.
  void Finish() {
    finished_ = true;
    timer_.cancel();
  }

  void Drop() override {
    deadline_ = Clock::time_point::min();
    error_code ignored;
    socket_.cancel(ignored);
  }

  // "ADDRESS:PORT" of the client, for the log.
  std::string Client() const { return JoinHostPort(peer_); }

  void StopWaitingForMore() {
    if (is_linked()) unlink();
  }

 private:
  // The watchdog is a wait on the timer whose handler holds the connection and waits again, not a
  // coroutine joined to the connection's with ||: that saves an idle connection the frames of
  // three coroutines and the join, 1.5 KiB of its 4.4 (bench/RESULTS.md).
  void Watch() {
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->Check(ec); });
  }

  void Check(const error_code& ec) {
    if (finished_) return;
    if (!ec) {  // else the deadline was moved earlier, and the timer with it
      if (Clock::now() < deadline_) {
        timer_.expires_at(deadline_);
      } else {
        timer_.expires_at(Clock::time_point::max());  // until the next phase
        DeadlinePassed();
      }
    }
    Watch();
  }

  void DeadlinePassed() {
    error_code ignored;
    if (phase_ == Phase::Handling) {
      // The handler is not interrupted (a reload it started runs to its end), but the client is
      // let go now rather than when the handler returns.
      abandoned_ = true;
      NotSent(*this, "the write timeout passed while the handler ran");
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    socket_.cancel(ignored);
  }

  tcp::socket socket_;
  tcp::endpoint peer_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::Reading;
  bool abandoned_ = false;
  bool finished_ = false;
  const ConnectionSettings settings_;
};

void NotSent(const Connection& c, std::string_view why) {
  logger::Print("http: reply to " + c.Client() + " not sent: " + std::string(why));
}

// Reads what the socket holds now into the buffer: would_block when it holds nothing.
error_code ReadNow(Connection& c) {
  beast::flat_buffer& buffer = c.Buffer();
  const std::size_t size = beast::read_size(buffer, kReadSize);
  if (size == 0) return http::error::buffer_overflow;
  error_code ec;
  buffer.commit(c.Socket().read_some(buffer.prepare(size), ec));
  return ec;
}

// Reads what the socket holds into the buffer, waiting for it up to the deadline when it holds
// nothing yet. Input that had arrived by the deadline is still read: the deadline ends waits, not
// reads.
asio::awaitable<error_code> ReadMore(Connection& c) {
  for (;;) {
    const error_code ec = ReadNow(c);
    if (ec != asio::error::would_block) co_return ec;
    if (c.Expired()) co_return asio::error::timed_out;
    co_await c.Socket().async_wait(tcp::socket::wait_read, kUseTuple);
  }
}

// Parses the request's header from what has been read and what comes, up to the deadline.
asio::awaitable<error_code> ReadHeader(Connection& c, Parser& parser) {
  beast::flat_buffer& buffer = c.Buffer();
  for (;;) {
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
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

// Reads and drops the request's body, up to kDropLimit bytes in all: what has arrived, and when
// `wait` is set what comes up to the deadline. True when the whole body has been read.
asio::awaitable<bool> DropBody(Connection& c, Parser& parser, bool wait) {
  thread_local std::array<char, 16 << 10> scratch;  // nobody looks at what lands here
  beast::flat_buffer& buffer = c.Buffer();
  std::size_t dropped = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = scratch.data();
    body.size = scratch.size();
    if (buffer.size() != 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      dropped += scratch.size() - body.size;
      if (dropped > kDropLimit) co_return false;
      if (!ec || ec == http::error::need_buffer) continue;
      if (ec != http::error::need_more) co_return false;
    }
    error_code ec;
    if (wait) {
      ec = co_await ReadMore(c);
    } else {
      ec = ReadNow(c);
    }
    if (ec) co_return false;  // not arrived yet (would_block), or the connection has ended
  }
  co_return true;
}

// Writes head then body, waiting for room up to the deadline.
asio::awaitable<error_code> WriteAll(Connection& c, std::string_view head, std::string_view body) {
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

// Closes the sending side, then drops what the client still sends for a short while before the
// socket closes, so the last reply reaches the client rather than a reset.
asio::awaitable<void> CloseGently(Connection& c) {
  error_code ec;
  c.Socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.Begin(Phase::Waiting, Clock::now() + kLingerTime);
  for (std::size_t dropped = 0; dropped < kDropLimit;) {
    c.Buffer().clear();
    ec = co_await ReadMore(c);
    if (ec) co_return;
    dropped += c.Buffer().size();
  }
}

// The Date header changes once a second: formatted once a second and thread, it costs a reply
// about 1,500 instructions less, a ninth of a 404 (bench/RESULTS.md).
std::string_view HttpDate() {
  thread_local std::time_t second = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    second = now;
  }
  return {text, length};
}

// Why the server cannot send what the handler wrote, or empty text when it can.
std::string ReplyProblem(const ResponseWriter& w) {
  if (w.Status() < 100 || w.Status() > 999) {
    return "status " + std::to_string(w.Status()) + " out of range";
  }
  for (const auto& field : w.Headers()) {
    const std::string_view value = field.value();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "header " + std::string(field.name_string()) + " holds a line end or NUL";
    }
  }
  return {};
}

// The reply's header: the status line, the handler's fields (but those the server sets itself),
// Date, a default Content-Type, Content-Length and Connection. A reply to HEAD gets the length
// its body would have had, when it would have had one.
std::string ReplyHeader(const ResponseWriter& w, bool head, bool keepAlive,
                        unsigned requestVersion) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(w.Status())).append(" ");
  out.append(http::obsolete_reason(static_cast<http::status>(w.Status()))).append("\r\n");
  bool typed = false;
  for (const auto& field : w.Headers()) {
    switch (field.name()) {
      case http::field::date:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::connection:
        continue;
      case http::field::content_type:
        typed = true;
        break;
      default:
        break;
    }
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("Date: ").append(HttpDate()).append("\r\n");
  if (!w.Body().empty() && !typed) out.append("Content-Type: ").append(kTextPlain).append("\r\n");
  if (!head || !w.Body().empty()) {
    out.append("Content-Length: ").append(std::to_string(w.Body().size())).append("\r\n");
  }
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (requestVersion == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  return out.append("\r\n");
}

// A reply of the server's own, "STATUS REASON" as its body.
ResponseWriter Plain(unsigned status) {
  ResponseWriter w;
  w.WriteHeader(status);
  w.Write(std::to_string(status) + " " +
          std::string(http::obsolete_reason(static_cast<http::status>(status))));
  return w;
}

// Refuses a request the server will not hand to its handler; the connection closes after it.
asio::awaitable<void> Refuse(Connection& c, unsigned status) {
  c.Begin(Phase::Writing, Clock::now() + c.Settings().timeouts.Write);
  const ResponseWriter w = Plain(status);
  const std::string head = ReplyHeader(w, false, false, 11);
  const error_code ec = co_await WriteAll(c, head, w.Body());
  if (!ec) co_await CloseGently(c);
}

// The status to refuse a request with whose header could not be read, or 0 when the connection
// just ends (closed, cut off, timed out): a client that sent no whole request gets no reply.
unsigned HeaderRefusal(const error_code& ec, std::string_view buffered) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  if (ec == http::error::bad_version) {
    return framing::VersionRefusal(buffered.substr(0, buffered.find("\r\n")));
  }
  return 400;
}

// The status to refuse a whole header with, by the framing rules, or 0.
unsigned RequestRefusal(const Parser& parser) {
  const auto& header = parser.get();
  if (const unsigned s = framing::MethodRefusal(header.method_string())) return s;
  if (const unsigned s = framing::TargetRefusal(header.target())) return s;
  boost::container::small_vector<std::string_view, 2> hosts;
  boost::container::small_vector<std::string_view, 2> codings;
  for (const auto& field : header) {
    if (const unsigned s = framing::FieldRefusal(field.name_string(), field.value())) return s;
    if (field.name() == http::field::host) hosts.push_back(field.value());
    if (field.name() == http::field::transfer_encoding) codings.push_back(field.value());
  }
  const unsigned version = header.version();
  if (const unsigned s = framing::HostRefusal(version, hosts)) return s;
  if (const unsigned s = framing::TransferEncodingRefusal(version, codings)) return s;
  // The parser frames the body by its own reading of the codings; the two must agree.
  return !codings.empty() && !parser.chunked() ? 400 : 0;
}

// Runs the handler; a handler that fails, or writes what cannot be sent, gets a 500 in its place.
asio::awaitable<void> RunHandler(Connection& c, ResponseWriter& w, const Request& r) {
  std::string failure;
  try {
    co_await (*c.Settings().handler)(w, r);
    failure = ReplyProblem(w);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  logger::Print("http: handler failed on " + std::string(r.Method()) + " from " + c.Client() +
                ": " + failure);
  w = Plain(500);
}

// Reads, answers and finishes one request, whose read deadline runs from readStart. True when
// the connection can carry another.
asio::awaitable<bool> ServeRequest(Connection& c, Clock::time_point readStart) {
  Parser parser;
  parser.header_limit(framing::kHeaderLimit);
  parser.body_limit(boost::none);  // the body is never stored, only dropped
  c.Begin(Phase::Reading, readStart + c.Settings().timeouts.Read);
  const error_code readError = co_await ReadHeader(c, parser);
  if (readError) {
    const unsigned status = HeaderRefusal(readError, c.BufferText());
    if (status != 0) co_await Refuse(c, status);
    co_return false;
  }
  if (const unsigned status = RequestRefusal(parser)) {
    co_await Refuse(c, status);
    co_return false;
  }

  const auto& header = parser.get();
  const Clock::time_point writeDeadline = Clock::now() + c.Settings().timeouts.Write;
  c.Begin(Phase::Handling, writeDeadline);
  ResponseWriter w;
  co_await RunHandler(c, w, Request(header.method_string(), header.target(), &header.base()));
  if (c.Abandoned()) co_return false;
  c.Begin(Phase::Writing, writeDeadline);
  if (c.Expired()) {
    // The handler returned as the deadline passed, before the watchdog could say so.
    NotSent(c, "the write timeout passed while the handler ran");
    co_return false;
  }

  // Whether the connection can carry another request: only once the body has been read, which is
  // tried now as far as it has arrived. A body of announced length within the limit is read after
  // the reply; one that waits to be asked for (100-continue), or whose end is unknown and not in
  // yet, closes the connection, and the reply says so.
  bool keepAlive = header.keep_alive();
  bool bodyLeft = false;
  if (keepAlive && !parser.is_done()) {
    const bool expectsContinue = beast::iequals(header[http::field::expect], "100-continue");
    bool dropped = false;
    if (!expectsContinue) dropped = co_await DropBody(c, parser, false);
    const auto length = parser.content_length();
    bodyLeft = !dropped && !expectsContinue && length && *length <= kDropLimit;
    keepAlive = dropped || bodyLeft;
  }
  const bool head = header.method() == http::verb::head;
  const std::string replyHeader = ReplyHeader(w, head, keepAlive, header.version());
  const std::string_view body = head ? std::string_view() : std::string_view(w.Body());
  const error_code writeError = co_await WriteAll(c, replyHeader, body);
  if (writeError) {
    NotSent(c, writeError == asio::error::timed_out ? "the write timeout passed"
                                                    : writeError.message());
    co_return false;
  }
  if (bodyLeft) {
    c.Begin(Phase::Reading, readStart + c.Settings().timeouts.Read);
    keepAlive = co_await DropBody(c, parser, true);
  }
  if (!keepAlive) co_await CloseGently(c);
  co_return keepAlive;
}

// Serves the connection's requests while they keep coming.
asio::awaitable<void> Serve(Connection& c) {
  // A new connection's first request is read under the read timeout from accept; a later one's
  // from its first byte.
  Clock::time_point readStart = Clock::now();
  for (;;) {
    const bool carryOn = co_await ServeRequest(c, readStart);
    if (!carryOn) co_return;
    if (c.Buffer().size() == 0) {
      // Idle until the next request's first byte, up to the idle timeout, holding no buffer, and
      // listed where the server finds it when it must close idle connections. The wait is here,
      // in the connection's own frame, rather than in a coroutine of its own: that saves an idle
      // connection a frame. A wait can end on a readiness event from before the last read; then
      // there is nothing to read, and it waits again.
      c.Buffer().shrink_to_fit();
      c.Begin(Phase::Waiting, Clock::now() + c.Settings().timeouts.Idle);
      if (c.Settings().idle != nullptr) c.Settings().idle->Add(c);
      error_code ec = asio::error::would_block;
      while (ec == asio::error::would_block && !c.Expired()) {
        co_await c.Socket().async_wait(tcp::socket::wait_read, kUseTuple);
        if (c.Expired()) break;
        beast::flat_buffer& buffer = c.Buffer();
        buffer.commit(c.Socket().read_some(buffer.prepare(kReadSize), ec));
        if (buffer.size() == 0) buffer.shrink_to_fit();
      }
      c.StopWaitingForMore();
      if (c.Buffer().size() == 0) co_return;
    }
    readStart = Clock::now();
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, ConnectionSettings settings) {
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(std::move(socket), settings);
    c->StartWatchdog();
    co_await Serve(*c);
  } catch (const std::exception& e) {
    // Out of memory, most likely: the connection is lost, but not without a word.
    try {
      logger::Print("http: connection from " + (c ? c->Client() : std::string("a client")) +
                    " dropped: " + e.what());
    } catch (...) {
    }
  }
  if (c) c->Finish();
}

}  // namespace httpserver
