#include "connection.hpp"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <exception>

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

void Connection::Start(tcp::socket socket, const ConnectionSettings& settings,
                       std::function<void()> done) {
  // Counted from here until its socket is closed, whatever becomes of it.
  if (settings.set != nullptr) settings.set->Opened();
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(std::move(socket), settings);
    c->stream_.PhaseDeadline().Watch(c);
    // A new connection's first request is read under the read timeout from accept.
    c->Enter(State::Reading, Clock::now() + settings.timeouts.Read);
    // The completion handler keeps the connection, and with it the signal its cancellation slot
    // belongs to, until the coroutine has completed.
    auto ended = [c, done = std::move(done)](const std::exception_ptr&) {
      if (done) done();
    };
    asio::co_spawn(c->stream_.Socket().get_executor(), c->Serve(),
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
    : stream_(std::move(socket), settings.memory, settings.limits), settings_(settings) {
  error_code ec;
  peer_ = stream_.Socket().remote_endpoint(ec);
  peerKnown_ = !ec;
}

Connection::~Connection() {
  if (settings_.set != nullptr) settings_.set->Unlist(*this);
  CloseNow();
}

// Sets what goes with each state: its deadline; the listing with the connections that may be
// closed to make room (those not in the middle of an answer, by when they last finished one); the
// watch on the client while the handler runs.
void Connection::Enter(State state, Clock::time_point deadline) {
  const State left = state_;
  state_ = state;
  stream_.PhaseDeadline().Begin(deadline);
  if (left == State::Handling && state != State::Handling) {
    error_code ignored;
    stream_.Socket().cancel(ignored);  // the watch on the client, if one waits
  }
  ConnectionSet* set = settings_.set;
  switch (state) {
    case State::Reading:
      // Listed since it was accepted or last answered.
      if (set != nullptr) set->EnsureListed(*this);
      break;
    case State::Handling:
      if (set != nullptr) set->Unlist(*this);
      // Most handlers return without waiting, and then there is no one to watch the client for:
      // the watch starts only if the handler is still running once the thread is free again.
      asio::post(
          stream_.Socket().get_executor(),
          [self = shared_from_this(), request = ++requests_] { self->WatchClient(request); });
      break;
    case State::Writing:
      break;
    case State::Idle:
    case State::Closing:
      if (set != nullptr) set->ListAsWaiting(*this);
      break;
  }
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
      if (stream_.Buffer().Empty() && !co_await WaitForNextRequest()) break;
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
  Parser parser = stream_.NewParser();
  Enter(State::Reading, readStart + settings_.timeouts.Read);
  unsigned refusal = 0;
  if (const error_code ec = co_await stream_.ReadHeader(parser, [this] { return RoomMade(); })) {
    if (ec == boost::system::errc::not_enough_memory || gaveWay_) {
      if (settings_.tally != nullptr) ++settings_.tally->RefusedForMemory;
      gaveWay_ = false;
      refusal = 503;
    } else {
      const bool partial = parser.got_some() || !stream_.Buffer().Empty();
      if (ec == asio::error::timed_out && partial && settings_.tally != nullptr) {
        ++settings_.tally->DroppedAtReadTimeout;
      }
      refusal = framing::HeaderRefusal(ec, stream_.Buffer().Data());
    }
  } else {
    refusal = framing::RequestRefusal(parser.get(), parser.chunked(), settings_.limits);
    if (refusal == 0) co_return co_await Respond(parser, readStart);
  }
  // What the request holds is let go before a refusal is written: the connection closes after
  // it, and may linger meanwhile.
  parser.get().clear();
  stream_.Buffer().Clear();
  if (refusal != 0) co_await Refuse(refusal);
  co_return false;
}

// Runs the handler, sends its reply and finishes the request's body; true when the connection
// carries on.
asio::awaitable<bool> Connection::Respond(Parser& parser, Clock::time_point readStart) {
  // What the reply and the rest of the request need of the header is taken now, and the fields
  // let go: a handler reads only the method and the target, which stay, and a body may be long in
  // coming.
  const auto& header = parser.get();
  const bool asksToKeepAlive = header.keep_alive();
  const bool expectsContinue = text::EqualIgnoringCase(header[http::field::expect], "100-continue");
  const bool head = header.method() == http::verb::head;
  parser.get().clear();

  const Clock::time_point writeDeadline = Clock::now() + settings_.timeouts.Write;
  Enter(State::Handling, writeDeadline);
  ResponseWriter w;
  co_await RunHandler(w, Request(header.method_string(), header.target(), writeDeadline));
  if (givenUp_ == nullptr && Clock::now() >= writeDeadline) {
    // The handler returned as the deadline passed, before the watchdog could say so.
    givenUp_ = "the write timeout passed while the handler ran";
  }
  if (givenUp_ != nullptr) {
    co_await LogNotSent(givenUp_, parser);
    co_return false;
  }
  Enter(State::Writing, writeDeadline);

  // The connection carries on only once the body has been read, which is tried now as far as it
  // has arrived.
  const bool keepAlive = asksToKeepAlive && !Stopping();
  if (keepAlive && !parser.is_done() && !expectsContinue) {
    co_await stream_.DropBody(parser, Stream::Wait::No);
  }
  const auto length = parser.content_length();
  AfterReply after = framing::Afterwards({keepAlive, parser.is_done(), expectsContinue,
                                          length ? std::optional(*length) : std::nullopt},
                                         settings_.limits.Drop);

  const std::string replyHeader = ReplyHeader(
      w,
      {.Head = head, .KeepAlive = after != AfterReply::Close, .RequestVersion = header.version()});
  const std::string_view body = head ? std::string_view() : std::string_view(w.Body());
  if (const error_code ec = co_await stream_.WriteAll(replyHeader, body)) {
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    const std::string why =
        ec == asio::error::timed_out ? "the write timeout passed" : ec.message();
    co_await LogNotSent(why, parser);
    co_return false;
  }
  if (settings_.set != nullptr) settings_.set->Answered();
  if (after == AfterReply::DropBodyThenContinue) {
    Enter(State::Reading, readStart + settings_.timeouts.Read);
    if (!co_await stream_.DropBody(parser, Stream::Wait::UpToTheDeadline)) {
      after = AfterReply::Close;
    }
  }
  if (after == AfterReply::Close) {
    co_await Close();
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
  logger::PrintCausedByClient(logger::Priority::Error, "http: handler failed on " +
                                                           std::string(r.Method()) + " from " +
                                                           Client() + ": " + failure);
  w = Plain(500);
}

// Refuses a request the server will not hand to its handler; the connection closes after it.
asio::awaitable<void> Connection::Refuse(unsigned status) {
  Enter(State::Writing, Clock::now() + settings_.timeouts.Write);
  const ResponseWriter w = Plain(status);
  const error_code ec = co_await stream_.WriteAll(
      ReplyHeader(w, {.Head = false, .KeepAlive = false, .RequestVersion = 11}), w.Body());
  if (!ec) co_await Close();
}

// Waits for the first byte of the next request, up to the idle timeout (not at all once the
// server is stopping), holding no buffer meanwhile. True when a request has begun to arrive.
asio::awaitable<bool> Connection::WaitForNextRequest() {
  Enter(State::Idle,
        Stopping() ? Clock::time_point::min() : Clock::now() + settings_.timeouts.Idle);
  co_return co_await stream_.WaitForInput();
}

// Closes gently: what the client still sends is read and dropped for the linger time.
asio::awaitable<void> Connection::Close() {
  Enter(State::Closing, Clock::now() + settings_.timeouts.Linger);
  co_await stream_.CloseGently();
}

// Stops the watchdog and any watch on the client. The object is freed, and its socket closed,
// once their waits have ended too.
void Connection::Finish() {
  stream_.PhaseDeadline().Stop();
  error_code ignored;
  stream_.Socket().cancel(ignored);
}

// ---- The handler's deadline and the client -----------------------------------------------------

void Connection::DeadlinePassed() {
  if (state_ == State::Handling) {
    GiveUp("the write timeout passed while the handler ran");
    return;
  }
  error_code ignored;
  stream_.Socket().cancel(ignored);
}

// A client that has closed its end, or reset the connection, while its request is handled is
// gone: its socket reads as ended or fails. One that has sent more (a pipelined request) is not.
void Connection::WatchClient(std::uint64_t request) {
  tcp::socket& socket = stream_.Socket();
  if (state_ != State::Handling || request != requests_ || givenUp_ != nullptr ||
      !socket.is_open()) {
    return;
  }
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    socket.async_wait(tcp::socket::wait_read,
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
  stream_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  logger::PrintCausedByClient(logger::Priority::Warning, line);
}

// The whole requests that have arrived behind `parser`'s, read as far as they have come and up to
// the drop limit, without waiting.
asio::awaitable<std::size_t> Connection::CountPipelined(Parser& parser) {
  Enter(State::Closing, Clock::time_point::min());  // every wait fails at once
  if (!parser.is_done() && !co_await stream_.DropBody(parser, Stream::Wait::No)) co_return 0;
  // No more than the drop limit could hold of the shortest requests, "GET / HTTP/1.0" and its
  // line ends, however fast the client sends them.
  const std::size_t most = settings_.limits.Drop / 18;
  std::size_t whole = 0;
  for (; whole < most; ++whole) {
    Parser next = stream_.NewParser();
    if (co_await stream_.ReadHeader(next, [] { return true; })) break;
    if (!next.is_done() && !co_await stream_.DropBody(next, Stream::Wait::No)) break;
  }
  co_return whole;
}

bool Connection::ShedSoon() {
  auto self = weak_from_this().lock();
  if (!self) return false;
  asio::post(stream_.Socket().get_executor(), [self = std::move(self)] { self->Shed(); });
  return true;
}

void Connection::Shed() {
  if (settings_.set->TakeShed(*this)) CloseNow();
}

bool Connection::GiveWaySoon() {
  auto self = weak_from_this().lock();
  if (!self) return false;
  asio::post(stream_.Socket().get_executor(), [self = std::move(self)] { self->GiveWay(); });
  return true;
}

// A connection still reading the header it was chosen for gives up that request: its wait ends,
// and it is answered 503.
void Connection::GiveWay() {
  if (!settings_.set->ChosenToGiveWay(*this)) return;
  if (state_ != State::Reading) {
    settings_.set->Spare(*this);
    return;
  }
  gaveWay_ = true;
  stream_.PhaseDeadline().Begin(Clock::time_point::min());
  error_code ignored;
  stream_.Socket().cancel(ignored);
}

// With the request memory full: a header is waited for while others make room for it.
bool Connection::RoomMade() { return settings_.makeRoom && settings_.makeRoom(*this); }

// At a stop: a connection waiting for its next request, or lingering after its last, has nothing
// in hand. A new connection's first request is still read and answered.
void Connection::StopIfIdle() {
  if ((state_ != State::Idle && state_ != State::Closing) || !stream_.Buffer().Empty()) return;
  stream_.PhaseDeadline().Begin(Clock::time_point::min());
  error_code ignored;
  stream_.Socket().cancel(ignored);
}

void Connection::CloseNow() {
  if (!stream_.Socket().is_open()) return;
  reactor::Close(stream_.Socket());
  if (settings_.set != nullptr) settings_.set->Closed();
}

std::string Connection::Client() const {
  return peerKnown_ ? JoinHostPort(peer_) : "a client that left before its address was read";
}

}  // namespace httpserver
