#include "servingthread.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <string>

#include "backoff.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long an accept loop at the cap waits for the connections it chose to close to be closed,
// each on its own thread, before it looks again: they count until their descriptors are.
constexpr auto kRoomWait = std::chrono::milliseconds(1);

// Failures of accept that say nothing about the listener itself: the system is short of
// descriptors or memory for now, or one client went away before it could be accepted.
bool PassingFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Runs the loop until it is stopped or runs out of work, or until `deadline` when given. Nothing
// the connections do throws out of it; should anything else, it is logged and serving goes on.
void Run(Loop& loop, std::optional<Clock::time_point> deadline = std::nullopt) {
  for (;;) {
    try {
      if (deadline) {
        loop.run_until(*deadline);
      } else {
        loop.run();
      }
      return;
    } catch (const std::exception& e) {
      logger::Print(logger::Priority::Error, std::string("http: serving thread: ") + e.what());
    }
  }
}

}  // namespace

void Serving::End(errors::Error why) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = std::move(why);
  }
  for (Loop* loop : loops) loop->stop();
}

std::optional<errors::Error> Serving::Ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t Serving::Closing() const {
  std::size_t closing = 0;
  for (const ConnectionSet* set : sets) closing += set->Closing();
  return closing;
}

bool Serving::MakeRoom(std::string_view why) {
  const std::size_t shed =
      ConnectionSet::ShedOldest(sets, limits.ShedEach, Clock::now() - limits.ShedAfter);
  if (shed == 0) return false;
  logger::PrintCausedByClient(logger::Priority::Warning,
                              "http: " + std::string(why) + ": closed " + std::to_string(shed) +
                                  " connections that had gone longest without finishing a request");
  return true;
}

bool Serving::MakeRoomInMemory(const ConnectionSet::Entry& asking) {
  std::size_t freeing = 0;
  for (const ConnectionSet* set : sets) freeing += set->Freeing();
  const std::size_t held = memory.Held();
  const std::size_t limit = memory.Limit();
  if (held <= limit + freeing) return true;
  const std::size_t wanted = held - freeing - limit / 8 * 7;
  return ConnectionSet::FreeMemory(sets, wanted, limits.Request.Read, asking) > 0;
}

ServingThread::ServingThread(Serving& serving)
    : serving_(serving),
      connections_(&serving.slots),
      settings_{.handler = &serving.handler,
                .timeouts = serving.timeouts,
                .limits = serving.limits.Request,
                .set = &connections_,
                .memory = &serving.memory,
                .tally = &serving.tally,
                .makeRoom = [&serving](const ConnectionSet::Entry& asking) {
                  return serving.MakeRoomInMemory(asking);
                }} {}

std::expected<tcp::acceptor, errors::Error> ServingThread::Adopt(int listener,
                                                                 const tcp& protocol) {
  auto made = NewAcceptor(loop_);
  boost::system::error_code ec = made ? boost::system::error_code() : made.error();
  if (made) made->assign(protocol, listener, ec);
  if (ec) {
    ::close(listener);
    return std::unexpected(errors::Error("http: cannot watch the listener: " + ErrorText(ec),
                                         std::error_code(ec.value(), std::generic_category())));
  }
  return std::move(*made);
}

void ServingThread::AcceptOn(tcp::acceptor listener) { acceptor_.emplace(std::move(listener)); }

void ServingThread::MoveTo(tcp::acceptor listener) {
  asio::post(loop_, [this, listener = std::move(listener)]() mutable {
    if (connections_.Stopping()) {  // the stop closed the one in use, and nothing accepts now
      reactor::Close(listener);
      return;
    }
    next_.emplace(std::move(listener));
    if (acceptor_) acceptor_->cancel();
  });
}

// Moves accepting to the next listener: what already waits on the one in use is accepted first,
// then that one is closed. The last thread to leave it stops it listening (another copy may be
// kept in the service manager's store): stopped any sooner, it would fail the accepts of the
// threads not yet moved.
void ServingThread::MoveListener() {
  boost::system::error_code ec;
  acceptor_->non_blocking(true, ec);
  while (!ec && serving_.slots.TryTake()) {
    tcp::socket socket = acceptor_->accept(ec);
    if (ec) {
      serving_.slots.Give();
      break;
    }
    Connection::Start(std::move(socket), settings_);
  }
  if (serving_.leaving.fetch_sub(1) == 1) StopListening(acceptor_->native_handle());
  reactor::Close(*acceptor_);
  acceptor_.emplace(std::move(*next_));
  next_.reset();
  StopSharing(acceptor_->native_handle());
}

asio::awaitable<void> ServingThread::AcceptLoop() {
  asio::steady_timer pause(loop_);
  Backoff backoff(serving_.limits.BackoffFirst, serving_.limits.BackoffCap);
  while (!connections_.Stopping()) {
    if (next_) MoveListener();
    // A slot is taken before accepting, so that no rate of new clients can take more
    // descriptors than the cap leaves them.
    if (!serving_.slots.TryTake()) {
      std::chrono::milliseconds wait = kRoomWait;
      if (serving_.Closing() == 0 && !serving_.MakeRoom("at the connection limit")) {
        wait = backoff.Next();
        logger::Print(logger::Priority::Warning,
                      "http: at the connection limit with every connection busy; retrying in " +
                          std::to_string(wait.count()) + "ms");
      }
      pause.expires_after(wait);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    auto [ec, socket] = co_await acceptor_->async_accept(kUseTuple);
    if (ec) serving_.slots.Give();
    if (ec == asio::error::operation_aborted && next_ && !connections_.Stopping()) continue;
    if (!ec) {
      // Served even when a stop has just begun: its client may have sent its request already.
      backoff.Reset();
      Connection::Start(std::move(socket), settings_);
    }
    if (!ec || connections_.Stopping()) continue;
    if (ec == asio::error::operation_aborted) co_return;  // the loop is ending
    if (PassingFailure(ec)) {
      if (ec.value() == EMFILE || ec.value() == ENFILE) serving_.MakeRoom("out of descriptors");
      const auto wait = backoff.Next();
      logger::Print(logger::Priority::Warning, "http: accept error: " + ErrorText(ec) +
                                                   "; retrying in " + std::to_string(wait.count()) +
                                                   "ms");
      pause.expires_after(wait);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    boost::system::error_code ignored;
    serving_.End(errors::Error("accept tcp " + JoinHostPort(acceptor_->local_endpoint(ignored)) +
                               ": " + ErrorText(ec)));
    co_return;
  }
}

void ServingThread::Serve() {
  asio::co_spawn(loop_, AcceptLoop(), [this](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      serving_.End(errors::Error(std::string("http: accepting failed: ") + failure.what()));
    }
  });
  Run(loop_);
  if (!serving_.stopping || serving_.Ended()) return;
  loop_.restart();
  Run(loop_, serving_.stopDeadline);
}

void ServingThread::BeginStop() {
  asio::post(loop_, [this] {
    if (acceptor_) reactor::Close(*acceptor_);
    if (next_) reactor::Close(*next_);
    connections_.Stop();
    // Run on against the stop's deadline.
    loop_.stop();
  });
}

}  // namespace httpserver
