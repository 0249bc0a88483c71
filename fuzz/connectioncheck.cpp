/*
 * Feeds each input to a real server connection over loopback and checks what comes back.
 * CheckConnection runs both ends on one io_context in the calling thread: Serve accepts and starts
 * the connection, while Talk connects, has SendAll send the input and gathers the output.
 * FixedReply notes each request's method in handledMethods, and CheckReplies then walks the output
 * reply by reply against that list. The listener, the context and the list outlive an input, so
 * the list is cleared and the context restarted before each one.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "budget.hpp"
#include "checks.hpp"
#include "connection.hpp"

namespace fuzz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Errors come back as values beside the result instead of being thrown, so a reset or a cancelled
// accept is ordinary control flow in the coroutines below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The server's deadlines bound a connection that misbehaves; a well-behaved one never waits on
// them, as the client closes its sending side once the input is out. The limits are the
// service's own.
constexpr httpserver::Timeouts kTimeouts{2s, 2s, 2s, budget::kLingerTime};
constexpr httpserver::RequestLimits kLimits{.Line = budget::kLineLimit,
                                            .Header = budget::kHeaderLimit,
                                            .Fields = budget::kFieldLimit,
                                            .Method = budget::kMethodLimit,
                                            .Drop = budget::kDropLimit,
                                            .Read = budget::kReadSize};

// The methods of the requests the handler was given, in order, for the current input.
std::vector<std::string> handledMethods;

// Writes the same body whatever the method, HEAD included; CheckReplies expects that body to be
// absent from the output for HEAD. The method is noted before the reply, so a request that goes
// unanswered still counts as handled.
asio::awaitable<void> FixedReply(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  handledMethods.emplace_back(r.Method());
  w.Write(kFixedBody);
  co_return;
}

// The ends of one connection, each done when its coroutine has finished.
struct Ends {
  bool served = false;
  bool sent = false;
  bool received = false;
  // Set by Talk. CheckConnection watches it, as after a failed connect the pending accept would
  // never finish by itself.
  boost::system::error_code connectError;

  bool Done() const { return served && sent && received; }
};

// Connects and accepts asynchronously: libFuzzer's timer signal would interrupt a blocking call.
asio::awaitable<void> Serve(tcp::acceptor& listener, const httpserver::Handler* handler,
                            Ends& ends) {
  auto [ec, socket] = co_await listener.async_accept(kUseTuple);
  if (ec) {
    // No connection will report its end, so it is marked here, or the loop in CheckConnection
    // would go on waiting.
    ends.served = true;
    co_return;
  }
  // Static, so that the settings outlive this coroutine, which returns right after Start while the
  // connection is still running.
  static httpserver::ConnectionSettings settings;
  settings = {handler, kTimeouts, kLimits};
  // The callback, not the end of this coroutine, marks the server's side as done. It refers to
  // ends in CheckConnection's frame, which is one reason to run the loop there until it has fired.
  httpserver::Connection::Start(std::move(socket), settings, [&ends] { ends.served = true; });
}

asio::awaitable<void> SendAll(tcp::socket& client, std::string_view input, Ends& ends) {
  // The result is ignored on purpose: a server that refuses early may close before it has read
  // everything, and its output is judged all the same.
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()), kUseTuple);
  boost::system::error_code ec;
  // Tells the server that no more input comes, so that a request cut short ends at once instead of
  // at a deadline.
  client.shutdown(tcp::socket::shutdown_send, ec);
  ends.sent = true;
}

asio::awaitable<void> Talk(tcp::socket& client, tcp::endpoint server, std::string_view input,
                           std::string& output, Ends& ends) {
  std::tie(ends.connectError) = co_await client.async_connect(server, kUseTuple);
  // After a failed connect there is nothing to send, so that part counts as done; otherwise
  // SendAll sets it later.
  ends.sent = static_cast<bool>(ends.connectError);
  if (!ends.connectError) {
    // Sending runs beside the reading below. If the whole input were sent first, a server blocked
    // on writing its replies could stop reading, and both ends would wait on full buffers.
    asio::co_spawn(client.get_executor(), SendAll(client, input, ends), asio::detached);
    char chunk[16 << 10];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kUseTuple);
      output.append(chunk, n);
      // The end of the stream and a reset both arrive as an error and end the reading alike; what
      // came before is kept.
      if (ec) break;
    }
  }
  ends.received = true;
}

// The characters HTTP allows in a field name. Space and colon are not among them.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Tab is the one control character let through; bytes from 0x80 up pass, which needs the unsigned
// cast where char is signed.
bool IsFieldValue(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ReplyHead {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Fields;  // names in lower case

  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& field : Fields) n += field.first == name;
    return n;
  }
  // Gives the first match, and an empty string when there is none. Where absence or repetition
  // matters, Count is asked first.
  std::string Value(std::string_view name) const {
    for (const auto& field : Fields) {
      if (field.first == name) return field.second;
    }
    return {};
  }
};

// Takes one status line and its header fields off the front of `rest`.
std::optional<std::string> TakeHead(std::string_view& rest, ReplyHead& head) {
  const std::size_t lineEnd = rest.find("\r\n");
  if (lineEnd == std::string_view::npos) return "status line without an end";
  const std::string_view line = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // 13 is "HTTP/1.1 " (9), three digits and the space after them, so the reason phrase may be
  // empty. The size is tested first, which keeps the indexing within the line.
  if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || !digit(line[9]) || !digit(line[10]) ||
      !digit(line[11]) || line[12] != ' ' || !IsFieldValue(line)) {
    return "malformed status line \"" + std::string(line) + "\"";
  }
  head.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  for (;;) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return "header without an end";
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    // The empty line ends the header; rest now begins at the first byte of the body.
    if (field.empty()) return std::nullopt;
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return "malformed field \"" + std::string(field) + "\"";
    }
    // The name is not trimmed, so a space before the colon fails as a malformed name.
    const std::string_view name = field.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return "malformed field name \"" + std::string(name) + "\"";
    }
    std::string_view value = field.substr(colon + 1);
    while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
    if (!IsFieldValue(value)) return "malformed field value in \"" + std::string(field) + "\"";
    head.Fields.emplace_back(Lower(name), std::string(value));
  }
}

// Gives a length only for a single field made of digits alone. Nine digits at most keep the sum
// far from overflowing.
std::optional<std::size_t> Length(const ReplyHead& head) {
  if (head.Count("content-length") != 1) return std::nullopt;
  const std::string text = head.Value("content-length");
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length;
}

}  // namespace

// Takes one reply after another off the front of output. A 200 must match the next entry of
// handled; another status is a refusal, which uses up no entry and must be the last reply. Empty
// output passes only if nothing was handled.
std::optional<std::string> CheckReplies(std::string_view output,
                                        const std::vector<std::string>& handled) {
  std::size_t answered = 0;
  bool closed = false;  // a reply said the connection closes
  while (!output.empty()) {
    const std::string where = "reply " + std::to_string(answered + 1) + ": ";
    if (closed) return where + "more output after a reply that closed the connection";
    ReplyHead head;
    if (auto bad = TakeHead(output, head)) return where + *bad;
    if (head.Count("date") != 1) return where + "no single Date field";
    const auto length = Length(head);
    if (!length) return where + "no single, numeric Content-Length";
    closed = Lower(head.Value("connection")) == "close";

    const bool refusal = head.Status != 200;
    // Reads the entry this reply answers, so it has to come before answered is raised below.
    const bool toHead = !refusal && answered < handled.size() && handled[answered] == "HEAD";
    if (refusal) {
      if (!((head.Status >= 400 && head.Status < 500) || head.Status == 501 ||
            head.Status == 505)) {
        return where + "status " + std::to_string(head.Status) +
               " is not the handler's nor a refusal";
      }
      if (!closed) return where + "a refusal that keeps the connection open";
    } else {
      if (answered >= handled.size()) return where + "a reply without a handled request";
      ++answered;
    }
    // A HEAD reply states a length but sends no body, so whatever follows its header must be the
    // next reply. Skipping the stated 11 bytes would eat into that reply.
    const std::size_t bodySize = toHead ? 0 : *length;
    if (output.size() < bodySize) return where + "body shorter than its Content-Length";
    const std::string_view body = output.substr(0, bodySize);
    output.remove_prefix(bodySize);
    if (!refusal) {
      // The stated length is checked for HEAD as well, as it must equal that of a GET; only the
      // comparison of the bytes is left out.
      if (*length != kFixedBody.size() || (!toHead && body != kFixedBody)) {
        return where + "not the handler's body";
      }
      if (head.Value("content-type") != "text/plain; charset=utf-8") {
        return where + "wrong Content-Type \"" + head.Value("content-type") + "\"";
      }
    }
  }
  // Too many replies were caught in the loop, so a difference here means that a handled request
  // got no answer.
  if (answered != handled.size()) {
    return std::to_string(handled.size()) + " requests handled, " + std::to_string(answered) +
           " answered";
  }
  return std::nullopt;
}

std::optional<std::string> CheckConnection(std::string_view input) {
  // One listener for the whole run: a connection per input is cheap, a listener is not.
  static asio::io_context context{1};
  // Port 0 lets the system pick a free one, which local_endpoint() passes to the client below;
  // several fuzzers can then run side by side.
  static tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  static const httpserver::Handler handler = FixedReply;

  handledMethods.clear();
  // A context that ran out of work stays stopped, and run_one would return 0 at once for the next
  // input.
  context.restart();
  tcp::socket client(context);
  std::string output;
  Ends ends;
  asio::co_spawn(context, Serve(listener, &handler, ends), asio::detached);
  asio::co_spawn(context, Talk(client, listener.local_endpoint(), input, output, ends),
                 asio::detached);
  // Until both ends are done, not until the context runs out of work: the server may keep a
  // timer armed for a deadline that no longer matters.
  boost::system::error_code ec;
  while (!ends.Done()) {
    // Cancelling completes the accept with an error, on which Serve marks its side as done and the
    // loop can end.
    if (ends.connectError) listener.cancel(ec);  // no connection is coming
    if (context.run_one() == 0) break;
  }
  if (!ends.Done()) return "the connection's work ran out before it ended";
  if (ends.connectError) return "cannot connect over loopback: " + ends.connectError.message();
  // Closed with a reset, so that no port lingers in TIME_WAIT over a long run.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  client.close(ec);

  if (auto bad = CheckReplies(output, handledMethods)) {
    return *bad + "\n--- the server wrote:\n" + output;
  }
  return std::nullopt;
}

}  // namespace fuzz
