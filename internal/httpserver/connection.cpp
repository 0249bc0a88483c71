#include "connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <tuple>

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 1 << 20;
// What the read buffer may hold: a request's headers and one read beyond them. Body data passes
// through it without staying, but Beast sets no limit of its own on a chunk's size line or on
// trailers, which would otherwise grow it until the read deadline.
constexpr std::size_t kBufferLimit = kHeaderLimit + (64 << 10);
// Unread body the server reads and drops after a reply so the connection can carry on; a larger
// body costs more than a new connection, which the client can open.
constexpr std::size_t kDrainLimit = 256 << 10;
// How long a closing connection keeps reading what the client still sends, so that closing with
// unread input (which makes the system reset the connection) cannot destroy the reply in transit.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Bytes read only to be dropped; shared by every connection of the thread, as nobody looks at them.
char* Scratch() {
  thread_local char scratch[16 << 10];
  return scratch;
}
constexpr std::size_t kScratchSize = 16 << 10;

// The Date header changes once a second; format it once per second and thread.
std::string_view HttpDate() {
  thread_local std::time_t second = -1;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    second = now;
  }
  return text;
}

// Beast stores a header field's name and value in at most 64 KiB each and throws on a longer
// one, from inside a read, where nothing catches it and the whole server would stop. Such a field
// is refused as too large instead.
class RequestParser : public http::request_parser<http::buffer_body> {
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     boost::system::error_code& ec) override {
    constexpr std::size_t kStorable = std::numeric_limits<std::uint16_t>::max() - 2;
    if (nameString.size() > kStorable || value.size() > kStorable) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

class Watch;
// What a connection waits for, which tells how its deadline compares with the others'.
enum class WaitKind {
  Brief,  // a kept-alive connection's next request, for a moment after its last reply
  Idle,   // the same, after that moment, up to the idle timeout
  Other,  // the rest of a request, room to write a reply, or a wait resumed after a false alarm
};
using WatchHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One connection: its socket, its read buffer and the deadline of the phase it is in.
//
// Reads and writes are tried at once on the non-blocking socket and wait for readiness only when
// the socket has nothing to give or take, so a request that arrives whole and a reply that fits in
// the socket's buffer cost one read and one write, with nothing queued behind them. The deadline
// is a time kept here, enforced by the io_context's Watch only while the connection waits.
class Link {
 public:
  explicit Link(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket& Socket() { return socket_; }
  // Bytes read but not parsed yet: the rest of a request, or the start of a pipelined one.
  beast::flat_buffer& Buffer() { return buffer_; }

  // When the current phase must end. Operations after it fail at once; a wait pending then ends.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Expired() const { return Clock::now() >= deadline_; }

  // Waits until the socket is ready for `what`. False when the deadline passed first or the
  // socket failed.
  asio::awaitable<bool> Wait(asio::socket_base::wait_type what);

  // Wait in two halves, for a caller that waits on the socket itself and so spares the frame of
  // Wait: BeginWait (false when the deadline has passed already), the socket's async_wait, then
  // EndWait with its error.
  bool BeginWait(WaitKind kind);
  bool EndWait(const boost::system::error_code& ec) {
    hook_.unlink();
    return !ec && !Expired();
  }

 private:
  friend class Watch;

  // The deadline passed while waiting: ends the wait.
  void Expire() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Watch& watch_;
  WatchHook hook_;
};

// The deadlines of one io_context's connections, kept with one timer. A connection waiting on
// its socket is listed by the deadline of its wait, and the timer, armed for the earliest,
// cancels the waits whose deadline has passed. Per waiting connection this costs two pointers,
// where a timer of its own would cost the timer and its pending wait; listing and unlisting cost
// a few instructions. The io_context is run by one thread, so nothing here is locked.
class Watch : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Watch(asio::io_context& context) : service(context), timer_(context) {}

  // Lists a link for its deadline until its wait ends, in its place in the list of its kind,
  // searched from the end. The brief waits all last as long, and so do the idle ones, so their
  // place is nearly always the end; the others are few at a time.
  void Add(Link& link, WaitKind kind);

 private:
  void shutdown() override;
  void Arm(Clock::time_point when);
  void Fired(const boost::system::error_code& ec);

  using List = boost::intrusive::list<Link, boost::intrusive::constant_time_size<false>,
                                      boost::intrusive::member_hook<Link, WatchHook, &Link::hook_>>;
  List brief_;  // each in deadline order
  List idle_;
  List other_;
  asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // max when the timer is not armed
};

asio::execution_context::id Watch::id;

// The server's connections run on an io_context; so do the tests'.
Link::Link(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      buffer_(kBufferLimit),
      watch_(asio::use_service<Watch>(
          socket_.get_executor().target<asio::io_context::executor_type>()->context())) {}

bool Link::BeginWait(WaitKind kind) {
  if (Expired()) return false;
  watch_.Add(*this, kind);
  return true;
}

asio::awaitable<bool> Link::Wait(asio::socket_base::wait_type what) {
  if (!BeginWait(WaitKind::Other)) co_return false;
  auto [ec] = co_await socket_.async_wait(what, kUseTuple);
  co_return EndWait(ec);
}

void Watch::Add(Link& link, WaitKind kind) {
  List& list = kind == WaitKind::Brief ? brief_ : kind == WaitKind::Idle ? idle_ : other_;
  auto place = list.end();
  while (place != list.begin() && std::prev(place)->deadline_ > link.deadline_) --place;
  list.insert(place, link);
  if (link.deadline_ < armedFor_) Arm(link.deadline_);
}

void Watch::Arm(Clock::time_point when) {
  armedFor_ = when;
  timer_.expires_at(when);
  timer_.async_wait([this](const boost::system::error_code& ec) { Fired(ec); });
}

void Watch::Fired(const boost::system::error_code& ec) {
  if (ec) return;  // re-armed for an earlier deadline, or shutting down
  armedFor_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (List* list : {&brief_, &idle_, &other_}) {
    while (!list->empty() && list->front().deadline_ <= now) {
      Link& link = list->front();
      list->pop_front();
      link.Expire();
    }
    if (!list->empty()) next = std::min(next, list->front().deadline_);
  }
  if (next != Clock::time_point::max()) Arm(next);
}

void Watch::shutdown() {
  brief_.clear();
  idle_.clear();
  other_.clear();
  timer_.cancel();
}

// The I/O comes in two forms: one that does what the socket allows now, a plain call, and a
// coroutine that waits for the socket in between, whose frame is allocated only when the plain
// call could not finish.

// Reads what the socket holds into `into`, without waiting: would_block when it holds nothing,
// eof at the end of the stream, operation_aborted past the deadline.
std::size_t ReadNow(Link& link, asio::mutable_buffer into, boost::system::error_code& ec) {
  if (link.Expired()) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  return link.Socket().read_some(into, ec);
}

// As ReadNow, but waiting up to the deadline while there is nothing to read (first of all when
// `waitFirst`, for a caller whose ReadNow found nothing). Never fails with would_block.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
    Link& link, asio::mutable_buffer into, bool waitFirst = false) {
  for (;;) {
    if (waitFirst && !co_await link.Wait(asio::socket_base::wait_read)) {
      co_return std::tuple(asio::error::operation_aborted, 0);
    }
    boost::system::error_code ec;
    const std::size_t n = ReadNow(link, into, ec);
    if (ec != asio::error::would_block) co_return std::tuple(ec, n);
    waitFirst = true;
  }
}

// Writes what the socket takes now of head then body, from byte `done` of the two on, and adds
// it to done. would_block when the socket's buffer is full; another error when the connection
// failed or the deadline passed.
boost::system::error_code WriteNow(Link& link, std::string_view head, std::string_view body,
                                   std::size_t& done) {
  const std::size_t total = head.size() + body.size();
  while (done < total) {
    if (link.Expired()) return asio::error::operation_aborted;
    std::array<asio::const_buffer, 2> rest;
    if (done < head.size()) {
      rest = {asio::const_buffer(head.data() + done, head.size() - done),
              asio::const_buffer(body.data(), body.size())};
    } else {
      rest = {asio::const_buffer(body.data() + (done - head.size()), total - done),
              asio::const_buffer()};
    }
    boost::system::error_code ec;
    const std::size_t n = link.Socket().write_some(rest, ec);
    if (ec) return ec;
    done += n;
  }
  return {};
}

// Writes head then body, from byte `done` on, waiting up to the deadline whenever the socket's
// buffer is full. False when the connection failed or the deadline passed first.
asio::awaitable<bool> WriteAll(Link& link, std::string_view head, std::string_view body,
                               std::size_t done = 0) {
  for (;;) {
    const boost::system::error_code ec = WriteNow(link, head, body, done);
    if (ec != asio::error::would_block) co_return !ec;
    if (!co_await link.Wait(asio::socket_base::wait_write)) co_return false;
  }
}

// What Beast's http::async_read_some does: parses what the buffer holds and reads more while the
// parser needs it; ends with the parser's verdict, end_of_stream when the client closed before
// sending anything, or the socket's error. need_more never comes out.
asio::awaitable<boost::system::error_code> ParseSome(Link& link, RequestParser& parser) {
  beast::flat_buffer& buffer = link.Buffer();
  boost::system::error_code ec;
  if (buffer.size() != 0) {
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    const asio::mutable_buffer into = buffer.prepare(size);
    boost::system::error_code readError;
    std::size_t n = ReadNow(link, into, readError);
    if (readError == asio::error::would_block) {
      std::tie(readError, n) = co_await ReadSome(link, into, true);
    }
    buffer.commit(n);
    if (readError == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (readError) co_return readError;
    ec = {};
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec != http::error::need_more) co_return ec;
  }
}

// "HTTP/X.Y NNN REASON", then a line end.
void AppendStatusLine(unsigned version, unsigned code, beast::string_view reason,
                      std::string& out) {
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line).append(reason).append("\r\n", 2);
}

void AppendField(beast::string_view name, beast::string_view value, std::string& out) {
  out.append(name).append(": ", 2).append(value).append("\r\n", 2);
}

// The header as Beast's serializer writes it: the status line, each field as stored, a blank line.
void AppendHeader(const http::response_header<>& header, std::string& out) {
  AppendStatusLine(header.version(), header.result_int(), header.reason(), out);
  for (const auto& field : header) {
    out.append(field.name_string()).append(": ", 2).append(field.value()).append("\r\n", 2);
  }
  out.append("\r\n", 2);
}

// A reply of the server's own to a request it could not take: the connection closes after it.
asio::awaitable<void> RefuseRequest(Link& link, http::status status,
                                    const ConnectionSettings& settings) {
  http::response<http::string_body> reply{status, 11};
  reply.set(http::field::date, HttpDate());
  reply.set(http::field::content_type, kTextPlain);
  reply.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(http::obsolete_reason(status));
  reply.keep_alive(false);
  reply.prepare_payload();
  std::string head;
  AppendHeader(reply.base(), head);
  link.SetDeadline(Clock::now() + settings.timeouts.Write);
  co_await WriteAll(link, head, reply.body());
}

// Closes the sending side, then drops what the client still sends for a short while before the
// socket closes, so the last reply reaches the client rather than a reset.
asio::awaitable<void> CloseGently(Link& link) {
  boost::system::error_code ec;
  link.Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  link.SetDeadline(Clock::now() + kLingerTime);
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    auto [readError, n] = co_await ReadSome(link, asio::buffer(Scratch(), kScratchSize));
    if (readError) break;
    dropped += n;
  }
}

// Reads and drops the rest of the request's body, up to kDrainLimit bytes, before the read
// deadline. False when the connection cannot carry another request.
asio::awaitable<bool> DrainBody(Link& link, RequestParser& parser, Clock::time_point readDeadline) {
  link.SetDeadline(readDeadline);
  std::size_t drained = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = Scratch();
    body.size = kScratchSize;
    const boost::system::error_code ec = co_await ParseSome(link, parser);
    if (ec && ec != http::error::need_buffer) co_return false;
    drained += kScratchSize - body.size;
    if (drained > kDrainLimit) co_return false;
  }
  co_return true;
}

bool ParseErrorIsTheClients(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Beast reads only HTTP/1.0 and 1.1 and fails any other version as malformed; a request line
// that is well formed but for its major version ("HTTP/2.0") is told 505 rather than 400.
bool MajorVersionNotOne(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  const std::string_view version = line.substr(line.size() - 8);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && version[5] != '1';
}

// Completes the header of what the handler wrote into one the client can take, and appends it
// to `out`. A reply to HEAD gets the header alone.
void BuildReplyHeader(const ResponseWriter& writer, bool head, bool keepAlive,
                      unsigned requestVersion, std::string& out) {
  const std::string& body = writer.Body();
  // The common case written straight out, as Beast would build it: the handler's fields in
  // order, then Date, a default Content-Type, Content-Length and Connection, each appended by
  // Beast's set(). A handler that sets a field set() would replace or rewrite, or a status Beast
  // refuses, takes Beast's own way below.
  bool plain = writer.Status() <= 999;
  bool typed = false;
  for (const auto& field : writer.Headers()) {
    switch (field.name()) {
      case http::field::date:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::connection:
        plain = false;
        break;
      case http::field::content_type:
        typed = true;
        break;
      default:
        break;
    }
  }
  if (plain) {
    const unsigned status = writer.Status();
    AppendStatusLine(11, status, http::obsolete_reason(static_cast<http::status>(status)), out);
    for (const auto& field : writer.Headers()) AppendField(field.name_string(), field.value(), out);
    AppendField("Date", HttpDate(), out);
    if (!body.empty() && !typed) AppendField("Content-Type", kTextPlain, out);
    if (!head || !body.empty()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
      AppendField("Content-Length", beast::string_view(digits, end - digits), out);
    }
    if (!keepAlive) {
      AppendField("Connection", "close", out);
    } else if (requestVersion == 10) {
      AppendField("Connection", "keep-alive", out);
    }
    out.append("\r\n", 2);
    return;
  }

  http::response<http::empty_body> message{http::status::ok, 11};
  message.result(writer.Status());
  for (const auto& field : writer.Headers()) message.insert(field.name_string(), field.value());
  message.set(http::field::date, HttpDate());
  if (!body.empty() && message.find(http::field::content_type) == message.end()) {
    message.set(http::field::content_type, kTextPlain);
  }
  // A reply to HEAD tells the length the body would have had, when it knows one.
  if (!head || !body.empty()) message.content_length(body.size());
  message.keep_alive(keepAlive);
  if (keepAlive && requestVersion == 10) message.set(http::field::connection, "keep-alive");
  AppendHeader(message.base(), out);
}

// Reads, answers and finishes one request, whose read deadline runs from readStart. True when
// the connection can carry another.
asio::awaitable<bool> ServeRequest(Link& link, const ConnectionSettings& settings,
                                   Clock::time_point readStart) {
  const Clock::time_point readDeadline = readStart + settings.timeouts.Read;
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the body is never stored, only dropped
  link.SetDeadline(readDeadline);
  // A kept-alive connection's request has mostly come whole with its first bytes: parsed here,
  // it costs no coroutine frame for the reading.
  boost::system::error_code readError = http::error::need_more;
  if (link.Buffer().size() != 0) link.Buffer().consume(parser.put(link.Buffer().data(), readError));
  if (readError == http::error::need_more) {
    do {
      readError = co_await ParseSome(link, parser);
    } while (!readError && !parser.is_header_done());
  }
  if (readError == http::error::header_limit) {
    co_await RefuseRequest(link, http::status::request_header_fields_too_large, settings);
    co_await CloseGently(link);
    co_return false;
  }
  if (readError) {
    // A request cut off or timed out gets no reply; one that is not HTTP gets a 400.
    if (ParseErrorIsTheClients(readError)) {
      const bool otherVersion =
          readError == http::error::bad_version && MajorVersionNotOne(link.Buffer());
      co_await RefuseRequest(
          link, otherVersion ? http::status::http_version_not_supported : http::status::bad_request,
          settings);
      co_await CloseGently(link);
    }
    co_return false;
  }
  const Clock::time_point writeDeadline = Clock::now() + settings.timeouts.Write;

  const auto& header = parser.get();
  const auto hosts = header.count(http::field::host);
  // A Transfer-Encoding that does not end in chunked leaves the body's length unknown: Beast
  // would read the body's bytes as the next request, which a proxy in front would not.
  const bool unknownLength = header.count(http::field::transfer_encoding) > 0 && !parser.chunked();
  if (hosts > 1 || (hosts == 0 && header.version() == 11) || unknownLength) {
    co_await RefuseRequest(link, http::status::bad_request, settings);
    co_await CloseGently(link);
    co_return false;
  }

  ResponseWriter writer;
  const Request request(header.method_string(), header.target(), &header.base());
  co_await (*settings.handler)(writer, request);
  if (Clock::now() > writeDeadline) co_return false;

  // Whether the connection can carry another request once this one's body is dropped.
  bool keepAlive = header.keep_alive();
  if (!parser.is_done()) {
    const bool bodyNeverAskedFor = beast::iequals(header[http::field::expect], "100-continue");
    const auto length = parser.content_length();
    if (bodyNeverAskedFor || (length && *length > kDrainLimit)) keepAlive = false;
  }

  const bool head = header.method() == http::verb::head;
  // Most replies go out whole at once, without a coroutine frame for the writing, and their
  // header is built in the thread's buffer, which is free again once the write returns; a reply
  // the socket does not take whole keeps a copy while it waits.
  thread_local std::string headerText;
  headerText.clear();
  BuildReplyHeader(writer, head, keepAlive, header.version(), headerText);
  link.SetDeadline(writeDeadline);
  const std::string_view replyBody = head ? std::string_view() : writer.Body();
  std::size_t written = 0;
  const boost::system::error_code writeError = WriteNow(link, headerText, replyBody, written);
  bool sent = !writeError;
  if (writeError == asio::error::would_block) {
    const std::string replyHeader = headerText;
    sent = co_await WriteAll(link, replyHeader, replyBody, written);
  }
  if (!sent) co_return false;

  if (keepAlive && !parser.is_done()) {
    keepAlive = co_await DrainBody(link, parser, readDeadline);
  }
  if (!keepAlive) {
    co_await CloseGently(link);
    co_return false;
  }
  co_return true;
}

// How long a kept-alive connection waits for its next request in its coroutine, ready to serve
// it at once, before it parks: a client that keeps its connection busy sends the next request
// well within it, and a connection idle for longer waits without the coroutine, which saves its
// frames (more than a kilobyte) for the price of starting another when the request comes.
constexpr auto kParkAfter = std::chrono::milliseconds(100);

asio::awaitable<void> ServeLink(std::unique_ptr<Link> link, ConnectionSettings settings,
                                Clock::time_point readStart);

// Reads what has come of the next request into the buffer. False, with the buffer released, when
// nothing has: a wait for readability can end on a readiness event from before the last read. At
// the end of the stream or on an error nothing is read and the answer is true: the request's
// first read meets the same again and ends the connection.
bool ReadFirstBytes(Link& link) {
  beast::flat_buffer& buffer = link.Buffer();
  boost::system::error_code ec;
  const std::size_t n = ReadNow(link, buffer.prepare(beast::read_size(buffer, 65536)), ec);
  if (ec == asio::error::would_block) {
    buffer.shrink_to_fit();
    return false;
  }
  buffer.commit(n);
  return true;
}

void WaitForRequest(std::unique_ptr<Link> link, ConnectionSettings settings, WaitKind kind);

// The handler of a parked connection's wait, which holds the connection meanwhile: when the next
// request's first byte comes, it starts a coroutine to serve it; when the wait fails or its
// deadline passes, the connection ends with it.
class NextRequest {
 public:
  NextRequest(std::unique_ptr<Link> link, ConnectionSettings settings)
      : link_(std::move(link)), settings_(settings) {}

  void operator()(const boost::system::error_code& ec) {
    if (!link_->EndWait(ec)) return;
    if (!ReadFirstBytes(*link_)) {
      WaitForRequest(std::move(link_), settings_, WaitKind::Other);  // under the same deadline
      return;
    }
    const Clock::time_point readStart = Clock::now();  // the request's read deadline runs from here
    const asio::any_io_executor executor = link_->Socket().get_executor();
    asio::co_spawn(executor, ServeLink(std::move(link_), settings_, readStart), asio::detached);
  }

 private:
  std::unique_ptr<Link> link_;
  ConnectionSettings settings_;
};

// Leaves a connection waiting for its next request, up to its deadline, without a coroutine.
void WaitForRequest(std::unique_ptr<Link> link, ConnectionSettings settings, WaitKind kind) {
  if (!link->BeginWait(kind)) return;
  Link& parked = *link;
  parked.Socket().async_wait(asio::socket_base::wait_read, NextRequest(std::move(link), settings));
}

// Serves a connection's requests while they keep coming, then parks it.
asio::awaitable<void> ServeLink(std::unique_ptr<Link> link, ConnectionSettings settings,
                                Clock::time_point readStart) {
  for (;;) {
    const bool carryOn = co_await ServeRequest(*link, settings, readStart);
    if (!carryOn) co_return;
    if (link->Buffer().size() == 0) {
      // Idle until the next request's first byte, holding no buffer; the request's read deadline
      // starts then. For a moment the wait is here, then the connection parks.
      link->Buffer().shrink_to_fit();
      const Clock::time_point idleDeadline = Clock::now() + settings.timeouts.Idle;
      link->SetDeadline(std::min(idleDeadline, Clock::now() + kParkAfter));
      bool begun = false;
      for (WaitKind kind = WaitKind::Brief; !begun; kind = WaitKind::Other) {
        if (!link->BeginWait(kind)) break;
        auto [ec] = co_await link->Socket().async_wait(asio::socket_base::wait_read, kUseTuple);
        if (!link->EndWait(ec)) break;
        begun = ReadFirstBytes(*link);
      }
      if (!begun) {
        // A wait that ended before its deadline ended on a failed connection.
        if (!link->Expired() || Clock::now() >= idleDeadline) co_return;
        link->SetDeadline(idleDeadline);
        WaitForRequest(std::move(link), settings, WaitKind::Idle);
        co_return;
      }
    }
    readStart = Clock::now();
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, ConnectionSettings settings) {
  auto link = std::make_unique<Link>(std::move(socket));
  // A new connection's first request is read under the read timeout from accept.
  const Clock::time_point readStart = Clock::now();
  boost::system::error_code ec;
  link->Socket().non_blocking(true, ec);
  if (ec) co_return;
  co_await ServeLink(std::move(link), settings, readStart);
}

}  // namespace httpserver
