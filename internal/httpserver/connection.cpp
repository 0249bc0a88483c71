#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <ctime>
#include <limits>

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

// A reply of the server's own to a request it could not take: the connection closes after it.
asio::awaitable<void> RefuseRequest(beast::tcp_stream& stream, http::status status,
                                    const ConnectionSettings& settings) {
  http::response<http::string_body> reply{status, 11};
  reply.set(http::field::date, HttpDate());
  reply.set(http::field::content_type, kTextPlain);
  reply.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(http::obsolete_reason(status));
  reply.keep_alive(false);
  reply.prepare_payload();
  stream.expires_after(settings.timeouts.Write);
  co_await http::async_write(stream, reply, kUseTuple);
}

// Closes the sending side, then drops what the client still sends for a short while before the
// socket closes, so the last reply reaches the client rather than a reset.
asio::awaitable<void> CloseGently(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(kLingerTime);
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    auto [readError, n] =
        co_await stream.async_read_some(asio::buffer(Scratch(), kScratchSize), kUseTuple);
    if (readError) break;
    dropped += n;
  }
}

// Reads and drops the rest of the request's body, up to kDrainLimit bytes, before the read
// deadline. False when the connection cannot carry another request.
asio::awaitable<bool> DrainBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                RequestParser& parser, Clock::time_point readDeadline) {
  stream.expires_at(readDeadline);
  std::size_t drained = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = Scratch();
    body.size = kScratchSize;
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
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

struct Reply {
  http::response<http::string_body> message{http::status::ok, 11};
  bool headOnly = false;
};

// Completes what the handler wrote into a reply the client can take.
void BuildReply(const ResponseWriter& writer, bool head, Reply& reply) {
  auto& message = reply.message;
  message.result(writer.Status());
  for (const auto& field : writer.Headers()) message.insert(field.name_string(), field.value());
  message.set(http::field::date, HttpDate());
  const std::string& body = writer.Body();
  if (!body.empty() && message.find(http::field::content_type) == message.end()) {
    message.set(http::field::content_type, kTextPlain);
  }
  // A reply to HEAD tells the length the body would have had, when it knows one.
  if (!head || !body.empty()) message.content_length(body.size());
  if (!head) message.body() = body;
  reply.headOnly = head;
}

}  // namespace

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, ConnectionSettings settings) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kBufferLimit);
  Clock::time_point readStart = Clock::now();  // a new connection's first request: from accept
  bool firstRequest = true;

  for (;;) {
    if (!firstRequest) {
      if (buffer.size() == 0) {
        // Idle until the next request's first byte; its read deadline starts then.
        buffer.shrink_to_fit();
        stream.expires_after(settings.timeouts.Idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kUseTuple);
        if (ec) co_return;
        buffer.commit(n);
      }
      readStart = Clock::now();
    }
    firstRequest = false;
    const Clock::time_point readDeadline = readStart + settings.timeouts.Read;

    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the body is never stored, only dropped
    stream.expires_at(readDeadline);
    auto [readError, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (readError == http::error::header_limit) {
      co_await RefuseRequest(stream, http::status::request_header_fields_too_large, settings);
      co_await CloseGently(stream);
      co_return;
    }
    if (readError) {
      // A request cut off or timed out gets no reply; one that is not HTTP gets a 400.
      if (ParseErrorIsTheClients(readError)) {
        const bool otherVersion =
            readError == http::error::bad_version && MajorVersionNotOne(buffer);
        co_await RefuseRequest(
            stream,
            otherVersion ? http::status::http_version_not_supported : http::status::bad_request,
            settings);
        co_await CloseGently(stream);
      }
      co_return;
    }
    const Clock::time_point writeDeadline = Clock::now() + settings.timeouts.Write;

    const auto& header = parser.get();
    const auto hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() == 11)) {
      co_await RefuseRequest(stream, http::status::bad_request, settings);
      co_await CloseGently(stream);
      co_return;
    }

    ResponseWriter writer;
    const Request request(header.method_string(), header.target(), &header.base());
    co_await (*settings.handler)(writer, request);
    if (Clock::now() > writeDeadline) co_return;

    // Whether the connection can carry another request once this one's body is dropped.
    bool keepAlive = header.keep_alive();
    if (!parser.is_done()) {
      const bool bodyNeverAskedFor = beast::iequals(header[http::field::expect], "100-continue");
      const auto length = parser.content_length();
      if (bodyNeverAskedFor || (length && *length > kDrainLimit)) keepAlive = false;
    }

    Reply reply;
    BuildReply(writer, header.method() == http::verb::head, reply);
    reply.message.keep_alive(keepAlive);
    if (keepAlive && header.version() == 10) {
      reply.message.set(http::field::connection, "keep-alive");
    }
    stream.expires_at(writeDeadline);
    boost::system::error_code writeError;
    if (reply.headOnly) {
      http::response_serializer<http::string_body> serializer(reply.message);
      std::tie(writeError, std::ignore) =
          co_await http::async_write_header(stream, serializer, kUseTuple);
    } else {
      std::tie(writeError, std::ignore) =
          co_await http::async_write(stream, reply.message, kUseTuple);
    }
    if (writeError) co_return;

    if (keepAlive && !parser.is_done()) {
      keepAlive = co_await DrainBody(stream, buffer, parser, readDeadline);
    }
    if (!keepAlive) {
      co_await CloseGently(stream);
      co_return;
    }
  }
}

}  // namespace httpserver
