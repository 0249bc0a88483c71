#include "timedsocket.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "framing.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// A request's header and one read beyond it.
constexpr std::size_t kBufferLimit = framing::kHeaderLimit + (4 << 10);
// Most requests fit in the first read of this size; a larger header grows the buffer.
constexpr std::size_t kReadSize = 4 << 10;
}  // namespace

TimedSocket::TimedSocket(tcp::socket socket, ConnectionSet* set)
    : socket_(std::move(socket)),
      buffer_(kBufferLimit),
      timer_(socket_.get_executor(), Clock::time_point::max()),
      set_(set) {
  error_code ec;
  peer_ = socket_.remote_endpoint(ec);
  peerKnown_ = !ec;
  // Reads and writes are tried at once and wait for the socket only when it has nothing to give
  // or no room: a request that has come whole costs one read, a reply that fits one write. With
  // the parser fed directly, this took a 404 from 35k to 13.6k instructions (bench/RESULTS.md).
  socket_.non_blocking(true, ec);
  if (set_ != nullptr) set_->Opened();
}

TimedSocket::~TimedSocket() {
  if (set_ != nullptr) set_->Busy(*this);
  CloseNow();
}

std::string TimedSocket::Client() const {
  return peerKnown_ ? JoinHostPort(peer_) : "a client that left before its address was read";
}

error_code TimedSocket::ReadNow() {
  const std::size_t room = boost::beast::read_size(buffer_, kReadSize);
  if (room == 0) return boost::beast::http::error::buffer_overflow;
  error_code ec;
  const std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
  buffer_.commit(n);
  if (n != 0) received_ = true;
  return ec;
}

void TimedSocket::Begin(Phase phase, Clock::time_point deadline) {
  phase_ = phase;
  deadline_ = deadline;
  // The watchdog sleeps until the earliest deadline it has been told of and then looks again,
  // so only a deadline earlier than that needs to wake it.
  if (deadline < timer_.expiry()) timer_.expires_at(deadline);
}

void TimedSocket::BeginHandling(Clock::time_point deadline) {
  if (set_ != nullptr) set_->Busy(*this);
  Begin(Phase::Handling, deadline);
  // Most handlers return without waiting, and then there is no one to watch the client for:
  // the watch starts only if the handler is still running once the thread is free again.
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), request = ++requests_] { self->WatchClient(request); });
}

void TimedSocket::EndHandling() {
  ++requests_;
  if (watchingClient_) {
    watchingClient_ = false;
    error_code ignored;
    socket_.cancel(ignored);
  }
}

void TimedSocket::LogNotSent(std::string_view why) const {
  logger::Print(logger::Priority::Warning,
                "http: reply to " + Client() + " not sent: " + std::string(why));
}

void TimedSocket::Answered() {
  answered_ = true;
  received_ = false;
  if (set_ == nullptr) return;
  set_->Answered();
  set_->Waiting(*this);
}

void TimedSocket::Start() {
  Watch();
  if (set_ != nullptr) set_->Waiting(*this);
}

void TimedSocket::Finish() {
  finished_ = true;
  timer_.cancel();
  if (watchingClient_) {
    watchingClient_ = false;
    error_code ignored;
    socket_.cancel(ignored);
  }
}

bool TimedSocket::ShedSoon() {
  auto self = weak_from_this().lock();
  if (!self) return false;
  asio::post(socket_.get_executor(), [self = std::move(self)] { self->Shed(); });
  return true;
}

void TimedSocket::Shed() {
  if (set_->TakeShed(*this)) CloseNow();
}

void TimedSocket::StopIfIdle() {
  // A connection not yet answered has a client that has just connected and is sending its
  // request: it gets the read timeout, as at any other time.
  if (!answered_ || received_ || buffer_.size() != 0) return;
  deadline_ = Clock::time_point::min();
  error_code ignored;
  socket_.cancel(ignored);
}

// The watchdog is a wait on the timer whose handler holds the connection and waits again, not a
// coroutine joined to the connection's with ||: that saves an idle connection the frames of
// three coroutines and the join, 1.5 KiB of its 4.4 (bench/RESULTS.md).
void TimedSocket::Watch() {
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->Check(ec); });
}

void TimedSocket::Check(const error_code& ec) {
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

void TimedSocket::DeadlinePassed() {
  if (phase_ == Phase::Handling) {
    GiveUp("the write timeout passed while the handler ran");
    return;
  }
  error_code ignored;
  socket_.cancel(ignored);
}

// A client that has closed its end, or reset the connection, while its request is handled is
// gone: its socket reads as ended or fails. One that has sent more (a pipelined request) is not.
void TimedSocket::WatchClient(std::uint64_t request) {
  if (phase_ != Phase::Handling || request != requests_ || abandoned_ || !socket_.is_open()) {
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
// go now rather than when the handler returns, and what the handler waits for is cancelled.
void TimedSocket::GiveUp(std::string_view why) {
  if (abandoned_) return;
  abandoned_ = true;
  LogNotSent(why);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  cancelHandler_.emit(asio::cancellation_type::terminal);
}

void TimedSocket::CloseNow() {
  if (!socket_.is_open()) return;
  reactor::Close(socket_);
  if (set_ != nullptr) set_->Closed();
}

}  // namespace httpserver
