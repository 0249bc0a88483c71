#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

#include "framing.hpp"
#include "logger.hpp"
#include "reactor.hpp"
#include "reply.hpp"
#include "text.hpp"
#include "timedsocket.hpp"
#include "transfer.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using framing::AfterReply;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool Stopping(const ConnectionSettings& s) { return s.set != nullptr && s.set->Stopping(); }

// Runs the handler; a handler that fails, or writes what cannot be sent, gets a 500 in its place.
asio::awaitable<void> RunHandler(TimedSocket& c, const Handler& handler, ResponseWriter& w,
                                 const Request& r) {
  std::string failure;
  try {
    co_await handler(w, r);
    failure = ReplyProblem(w);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  logger::Print(logger::Priority::Error, "http: handler failed on " + std::string(r.Method()) +
                                             " from " + c.Client() + ": " + failure);
  w = Plain(500);
}

// Refuses a request the server will not hand to its handler; the connection closes after it.
asio::awaitable<void> Refuse(TimedSocket& c, const ConnectionSettings& s, unsigned status) {
  c.Begin(TimedSocket::Phase::Writing, Clock::now() + s.timeouts.Write);
  const ResponseWriter w = Plain(status);
  const error_code ec = co_await WriteAll(c, ReplyHeader(w, false, false, 11), w.Body());
  if (!ec) co_await CloseGently(c);
}

// Reads, answers and finishes one request, whose read deadline runs from readStart. True when
// the connection carries on to another.
asio::awaitable<bool> ServeRequest(TimedSocket& c, const ConnectionSettings& s,
                                   Clock::time_point readStart) {
  Parser parser;
  parser.header_limit(framing::kHeaderLimit);
  parser.body_limit(boost::none);  // the body is never stored, only dropped
  c.Begin(TimedSocket::Phase::Reading, readStart + s.timeouts.Read);
  const error_code readError = co_await ReadHeader(c, parser);
  if (readError) {
    const unsigned status = framing::HeaderRefusal(readError, c.BufferText());
    if (status != 0) co_await Refuse(c, s, status);
    co_return false;
  }
  const auto& header = parser.get();
  if (const unsigned status = framing::RequestRefusal(header, parser.chunked())) {
    co_await Refuse(c, s, status);
    co_return false;
  }

  const Clock::time_point writeDeadline = Clock::now() + s.timeouts.Write;
  c.BeginHandling(writeDeadline);
  ResponseWriter w;
  co_await RunHandler(c, *s.handler, w, Request(header.method_string(), header.target()));
  c.EndHandling();
  if (c.Abandoned()) co_return false;
  c.Begin(TimedSocket::Phase::Writing, writeDeadline);
  if (c.Expired()) {
    // The handler returned as the deadline passed, before the watchdog could say so.
    c.LogNotSent("the write timeout passed while the handler ran");
    co_return false;
  }

  // The connection carries on only once the body has been read, which is tried now as far as it
  // has arrived.
  const bool keepAlive = header.keep_alive() && !Stopping(s);
  const bool expectsContinue = text::EqualIgnoringCase(header[http::field::expect], "100-continue");
  if (keepAlive && !parser.is_done() && !expectsContinue) co_await DropBody(c, parser, false);
  const auto length = parser.content_length();
  AfterReply after = framing::Afterwards(keepAlive, parser.is_done(), expectsContinue,
                                         length ? std::optional(*length) : std::nullopt);

  const bool head = header.method() == http::verb::head;
  const std::string replyHeader =
      ReplyHeader(w, head, after != AfterReply::Close, header.version());
  const std::string_view body = head ? std::string_view() : std::string_view(w.Body());
  const error_code writeError = co_await WriteAll(c, replyHeader, body);
  if (writeError) {
    c.LogNotSent(writeError == asio::error::timed_out ? "the write timeout passed"
                                                      : writeError.message());
    co_return false;
  }
  c.Answered();
  if (after == AfterReply::DropBodyThenContinue) {
    c.Begin(TimedSocket::Phase::Reading, readStart + s.timeouts.Read);
    if (!co_await DropBody(c, parser, true)) after = AfterReply::Close;
  }
  if (after == AfterReply::Close) {
    co_await CloseGently(c);
    co_return false;
  }
  co_return true;
}

// Waits for the first byte of the next request, up to the idle timeout (not at all once the
// server is stopping), holding no buffer meanwhile. True when a request has begun to arrive.
// A wait can end on a readiness event from before the last read; then there is nothing to read,
// and it waits again.
asio::awaitable<bool> WaitForNextRequest(TimedSocket& c, const ConnectionSettings& s) {
  c.Buffer().shrink_to_fit();
  c.Begin(TimedSocket::Phase::Waiting,
          Stopping(s) ? Clock::time_point::min() : Clock::now() + s.timeouts.Idle);
  for (;;) {
    if (!c.Expired()) co_await c.Socket().async_wait(tcp::socket::wait_read, kUseTuple);
    const error_code ec = c.ReadNow();
    if (c.Buffer().size() != 0) co_return true;
    c.Buffer().shrink_to_fit();
    if (ec != asio::error::would_block || c.Expired()) co_return false;
  }
}

asio::awaitable<void> ServeConnection(std::shared_ptr<TimedSocket> c, ConnectionSettings s) {
  // A handler given up is told so by a cancellation; the coroutine sees it as an error code, never
  // as an exception at its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    // A new connection's first request is read under the read timeout from accept; a later
    // one's from its first byte.
    Clock::time_point readStart = Clock::now();
    while (co_await ServeRequest(*c, s, readStart)) {
      if (c->Buffer().size() == 0 && !co_await WaitForNextRequest(*c, s)) break;
      readStart = Clock::now();
    }
  } catch (const std::exception& e) {
    // Out of memory, most likely: the connection is lost, but not without a word.
    try {
      logger::Print(logger::Priority::Error,
                    "http: connection from " + c->Client() + " dropped: " + e.what());
    } catch (...) {
    }
  }
  c->Finish();
}

}  // namespace

void StartConnection(tcp::socket socket, const ConnectionSettings& settings,
                     std::function<void()> done) {
  std::shared_ptr<TimedSocket> c;
  try {
    c = std::make_shared<TimedSocket>(std::move(socket), settings.set);
    c->Start();
    // The completion handler keeps the connection, and with it the signal its cancellation slot
    // belongs to, until the coroutine has completed.
    auto ended = [c, done = std::move(done)](const std::exception_ptr&) {
      if (done) done();
    };
    asio::co_spawn(c->Socket().get_executor(), ServeConnection(c, settings),
                   asio::bind_cancellation_slot(c->HandlerSlot(), std::move(ended)));
  } catch (const std::exception& e) {
    // Out of memory for the connection or its coroutine.
    if (c) {
      c->Finish();
    } else {
      reactor::Close(socket);
    }
    logger::Print(logger::Priority::Error, std::string("http: connection dropped: ") + e.what());
  }
}

}  // namespace httpserver
