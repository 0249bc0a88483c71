#include "server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backoff.hpp"
#include "connection.hpp"
#include "connectionset.hpp"
#include "descriptors.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

// One serving thread's loop, its listener's copy, its connections and what they are served with.
struct Worker {
  explicit Worker(ConnectionSlots& slots) : connections(&slots) {}

  asio::io_context context{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> next;  // the listener to move to, once the one in use is drained
  ConnectionSet connections;
  ConnectionSettings settings{};
};

// How long an accept loop at the cap waits for the connections it chose to close to be closed,
// each on its own thread, before it looks again: they count until their descriptors are.
constexpr auto kRoomWait = std::chrono::milliseconds(1);

// Runs the io_context until it is stopped or runs out of work, or until `deadline` when given.
// Nothing the connections do throws out of it; should anything else, it is logged and serving
// goes on.
void Run(asio::io_context& context, std::optional<Clock::time_point> deadline = std::nullopt) {
  for (;;) {
    try {
      if (deadline) {
        context.run_until(*deadline);
      } else {
        context.run();
      }
      return;
    } catch (const std::exception& e) {
      logger::Print(logger::Priority::Error, std::string("http: serving thread: ") + e.what());
    }
  }
}

}  // namespace

struct Server::State {
  std::string address;  // under mutex: MoveTo changes it while serving
  Handler handler;
  Timeouts timeouts;
  Limits limits;
  ConnectionSlots slots;
  RequestMemory memory;
  ConnectionTally tally;
  // The first also runs the signals and holds the listener that Listen opens; the others hold
  // copies of it. Declared after the slots and before the rest, so destroyed before the slots
  // and after the rest: pending operations hold their objects.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<ConnectionSet*> sets;  // the workers' connections
  bool prepared = false;
  std::optional<asio::signal_set> signals;
  std::vector<int> otherSignals;  // handled by onSignal, not a stop
  std::function<void(int signal)> onSignal;
  std::optional<asio::steady_timer> round;  // on the first worker
  std::size_t crowd = 0;                    // the most connections since memory was last trimmed
  std::size_t bufferCrowd = 0;              // the most their buffers held since then
  std::function<void()> onStopping;
  // Workers still accepting on the listener that a move leaves: the last of them stops it
  // listening, as every worker's copy of it is the one socket.
  std::atomic<std::size_t> leaving{0};
  std::mutex mutex;  // for address and ended
  std::optional<errors::Error> ended;
  std::atomic<bool> stopping{false};
  int stopSignal = 0;
  Clock::time_point stopDeadline;

  // One worker per processor, up to the limit; made here, before any other thread can look.
  State(std::string address, Handler handler, Timeouts timeouts, Limits limits)
      : address(std::move(address)),
        handler(std::move(handler)),
        timeouts(timeouts),
        limits(limits),
        memory(limits.RequestMemory) {
    const unsigned count =
        std::clamp(std::thread::hardware_concurrency(), 1u, std::max(limits.Threads, 1u));
    while (workers.size() < count) {
      workers.push_back(std::make_unique<Worker>(slots));
      Worker& w = *workers.back();
      w.settings = {&this->handler, timeouts, limits.Request, &w.connections, &memory, &tally};
      sets.push_back(&w.connections);
    }
  }
  Worker& First() { return *workers.front(); }

  // The address served, which MoveTo changes.
  std::string Address() {
    std::lock_guard lock(mutex);
    return address;
  }

  // Ends serving at once.
  void End(errors::Error why) {
    {
      std::lock_guard lock(mutex);
      if (!ended) ended = std::move(why);
    }
    for (auto& worker : workers) worker->context.stop();
  }

  // On the first worker's thread.
  void BeginStop(int signal) {
    if (stopping.exchange(true)) return;
    stopSignal = signal;
    stopDeadline = Clock::now() + limits.StopLimit;
    boost::system::error_code ignored;
    // SIGTERM's and SIGINT's default action is back, so a second one ends the process at once;
    // the other signals stay caught, and go unheeded, as nothing waits for them any more: a wait
    // would keep the stop from finishing (a stop by Shutdown).
    if (signals) {
      signals->remove(SIGTERM, ignored);
      signals->remove(SIGINT, ignored);
      signals->cancel(ignored);
    }
    if (round) round->cancel();
    if (onStopping) onStopping();
    for (auto& worker : workers) {
      asio::post(worker->context, [&w = *worker] {
        if (w.acceptor) reactor::Close(*w.acceptor);
        if (w.next) reactor::Close(*w.next);
        w.connections.Stop();
        // Run on against the stop's deadline.
        w.context.stop();
      });
    }
  }

  void WaitForSignals() {
    signals->async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (signal == SIGTERM || signal == SIGINT) {
        BeginStop(signal);
        return;
      }
      try {
        if (onSignal) onSignal(signal);
      } catch (const std::exception& e) {
        logger::Print(logger::Priority::Error,
                      std::string("http: handling a signal failed: ") + e.what());
      }
      WaitForSignals();
    });
  }

  // Moves a worker's accepting to its next listener: what already waits on the one in use is
  // accepted first, then that one is closed. The last worker to leave it stops it listening
  // (another copy may be kept in the service manager's store): stopped any sooner, it would fail
  // the accepts of the workers not yet moved.
  void MoveListener(Worker& w) {
    boost::system::error_code ec;
    w.acceptor->non_blocking(true, ec);
    while (!ec && slots.TryTake()) {
      tcp::socket socket = w.acceptor->accept(ec);
      if (ec) {
        slots.Give();
        break;
      }
      Connection::Start(std::move(socket), w.settings);
    }
    if (leaving.fetch_sub(1) == 1) StopListening(w.acceptor->native_handle());
    reactor::Close(*w.acceptor);
    w.acceptor.emplace(std::move(*w.next));
    w.next.reset();
    StopSharing(w.acceptor->native_handle());
  }

  // From the moment the listener opens: a signal that comes before serving begins is handled
  // once it does (a stop then stops at once), rather than ending the process by its default.
  std::expected<void, errors::Error> CatchSignals() {
    if (signals) return {};
    try {
      signals.emplace(First().context, SIGTERM, SIGINT);
      for (const int signal : otherSignals) signals->add(signal);
    } catch (const boost::system::system_error& e) {  // what Asio throws, out of descriptors
      signals.reset();
      return std::unexpected(
          errors::Error("http: cannot catch signals: " + ErrorText(e.code()),
                        std::error_code(e.code().value(), std::generic_category())));
    }
    return {};
  }

  // Connections chosen to be closed to make room that are still open.
  std::size_t Closing() const {
    std::size_t closing = 0;
    for (const ConnectionSet* set : sets) closing += set->Closing();
    return closing;
  }

  // Closes the connections that have gone longest without finishing a request; false when there
  // were none.
  bool MakeRoom(std::string_view why) {
    const std::size_t shed =
        ConnectionSet::ShedOldest(sets, limits.ShedEach, Clock::now() - limits.ShedAfter);
    if (shed == 0) return false;
    logger::Print(logger::Priority::Warning,
                  "http: " + std::string(why) + ": closed " + std::to_string(shed) +
                      " connections that had gone longest without finishing a request");
    return true;
  }

  asio::awaitable<void> AcceptLoop(Worker& w) {
    asio::steady_timer pause(w.context);
    Backoff backoff(limits.BackoffFirst, limits.BackoffCap);
    while (!w.connections.Stopping()) {
      if (w.next) MoveListener(w);
      // A slot is taken before accepting, so that no rate of new clients can take more
      // descriptors than the cap leaves them.
      if (!slots.TryTake()) {
        std::chrono::milliseconds wait = kRoomWait;
        if (Closing() == 0 && !MakeRoom("at the connection limit")) {
          wait = backoff.Next();
          logger::Print(logger::Priority::Warning,
                        "http: at the connection limit with every connection busy; retrying in " +
                            std::to_string(wait.count()) + "ms");
        }
        pause.expires_after(wait);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      auto [ec, socket] = co_await w.acceptor->async_accept(kUseTuple);
      if (ec) slots.Give();
      if (ec == asio::error::operation_aborted && w.next && !w.connections.Stopping()) continue;
      if (!ec) {
        // Served even when a stop has just begun: its client may have sent its request already.
        backoff.Reset();
        Connection::Start(std::move(socket), w.settings);
      }
      if (!ec || w.connections.Stopping()) continue;
      if (ec == asio::error::operation_aborted) co_return;  // Stop
      if (PassingFailure(ec)) {
        if (ec.value() == EMFILE || ec.value() == ENFILE) MakeRoom("out of descriptors");
        const auto wait = backoff.Next();
        logger::Print(logger::Priority::Warning, "http: accept error: " + ErrorText(ec) +
                                                     "; retrying in " +
                                                     std::to_string(wait.count()) + "ms");
        pause.expires_after(wait);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      End(errors::Error("accept tcp " + Address() + ": " + ErrorText(ec)));
      co_return;
    }
  }

  // Once a round: what connections counted, in a line each, and memory given back to the system
  // once a crowd of connections has gone (the allocator keeps what is freed otherwise).
  void EndRound() {
    if (const std::uint64_t n = tally.RefusedForMemory.exchange(0)) {
      logger::Print(logger::Priority::Warning, "http: request memory full (" +
                                                   std::to_string(memory.Limit() >> 20) +
                                                   " MiB held by unfinished requests): refused " +
                                                   std::to_string(n) + " requests with 503");
    }
    if (const std::uint64_t n = tally.DroppedAtReadTimeout.exchange(0)) {
      logger::Print(logger::Priority::Warning,
                    "http: " + std::to_string(n) +
                        " connections dropped at the read timeout with part of a request");
    }
    // A crowd: at least 1,024 connections, or 1 MiB of their buffers; gone: half of it.
    constexpr std::size_t kCrowd = 1024;
    constexpr std::size_t kBufferCrowd = 1 << 20;
    const std::size_t held = slots.Held();
    const std::size_t buffered = memory.Held();
    crowd = std::max(crowd, held);
    bufferCrowd = std::max(bufferCrowd, buffered);
    if ((crowd >= kCrowd && held <= crowd / 2) ||
        (bufferCrowd >= kBufferCrowd && buffered <= bufferCrowd / 2)) {
      ::malloc_trim(0);
      crowd = held;
      bufferCrowd = buffered;
    }
  }

  asio::awaitable<void> Rounds() {
    while (!stopping) {
      round->expires_after(limits.Round);
      auto [ec] = co_await round->async_wait(kUseTuple);
      EndRound();
      if (ec) co_return;
    }
  }

  void StartAccepting(Worker& w) {
    asio::co_spawn(w.context, AcceptLoop(w), [this](const std::exception_ptr& e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        End(errors::Error(std::string("http: accepting failed: ") + failure.what()));
      }
    });
  }

  // Serves until stopped; once a graceful stop has begun, on until it is done or its deadline.
  void RunWorker(Worker& w) {
    Run(w.context);
    if (!stopping) return;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
    }
    w.context.restart();
    Run(w.context, stopDeadline);
  }
};

Server::Server(std::string address, Handler handler, Timeouts timeouts, Limits limits)
    : state_(std::make_unique<State>(std::move(address), std::move(handler), timeouts, limits)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::TakeOver(int handedOver) {
  descriptors::RaiseLimit();
  auto adopted = AdoptListener(state_->First().context, state_->address, handedOver);
  if (!adopted) {
    // Another copy of it may be kept elsewhere (the service manager's store): it must stop
    // listening for the address to be free.
    StopListening(handedOver);
    ::close(handedOver);
    return std::unexpected(adopted.error());
  }
  state_->First().acceptor.emplace(std::move(*adopted));
  return {};
}

std::expected<void, errors::Error> Server::Listen() {
  descriptors::RaiseLimit();
  if (auto caught = state_->CatchSignals(); !caught) return caught;
  if (state_->First().acceptor) return {};
  auto acceptor = OpenListener(state_->First().context, state_->address);
  if (!acceptor) return std::unexpected(acceptor.error());
  state_->First().acceptor.emplace(std::move(*acceptor));
  return {};
}

std::expected<Server::Moved, errors::Error> Server::MoveTo(const std::string& address) {
  State& state = *state_;
  Worker& first = state.First();
  if (state.leaving != 0) {
    return std::unexpected(errors::Error("listen tcp " + address +
                                         ": the move to the last address is still under way"));
  }
  const int inUse = first.acceptor->native_handle();
  auto opened = OpenListener(first.context, address, PortSharing::WithInUse, inUse);
  if (!opened) {
    StopSharing(inUse);
    return std::unexpected(opened.error());
  }
  // Every worker moves, or none: one left on the old listener would lose it when it stops.
  std::vector<int> copies;
  for (std::size_t i = 1; i < state.workers.size(); ++i) {
    const int copy = ::fcntl(opened->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      const int error = errno;
      for (const int made : copies) ::close(made);
      reactor::Close(*opened);
      StopSharing(inUse);
      return std::unexpected(errors::Error(
          "listen tcp " + address + ": cannot copy the listener for every serving thread: " +
              errors::SystemText(error),
          std::error_code(error, std::generic_category())));
    }
    copies.push_back(copy);
  }
  Moved moved{opened->native_handle(), {}};
  boost::system::error_code ec;
  moved.LocalAddress = JoinHostPort(opened->local_endpoint(ec));
  const auto protocol = opened->local_endpoint(ec).protocol();
  state.leaving = state.workers.size();
  for (std::size_t i = 1; i < state.workers.size(); ++i) {
    Worker& w = *state.workers[i];
    asio::post(w.context, [&w, protocol, copy = copies[i - 1]] {
      w.next.emplace(w.context, protocol, copy);
      if (w.acceptor) w.acceptor->cancel();
    });
  }
  first.next.emplace(std::move(*opened));
  first.acceptor->cancel();
  std::lock_guard lock(state.mutex);
  state.address = address;
  return moved;
}

void Server::HandleSignals(std::vector<int> signals, std::function<void(int signal)> handler) {
  state_->otherSignals = std::move(signals);
  state_->onSignal = std::move(handler);
}

int Server::ListenerDescriptor() const {
  auto& acceptor = state_->First().acceptor;
  return acceptor ? acceptor->native_handle() : -1;
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  const auto& acceptor = state_->First().acceptor;
  return acceptor ? acceptor->local_endpoint(ec).port() : 0;
}

std::string Server::LocalAddress() const {
  const auto& acceptor = state_->First().acceptor;
  if (!acceptor) return {};
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  return ec ? std::string() : JoinHostPort(local);
}

void Server::OnStopping(std::function<void()> onStopping) {
  state_->onStopping = std::move(onStopping);
}

std::expected<void, errors::Error> Server::Prepare() {
  State& state = *state_;
  if (state.prepared) return {};
  if (!state.First().acceptor) {
    return std::unexpected(errors::Error("http: Prepare called before Listen"));
  }
  tcp::acceptor& listener = *state.First().acceptor;
  try {
    for (std::size_t i = 1; i < state.workers.size(); ++i) {
      // A copy of the listener of its own, so that each thread accepts without the others.
      const int copy = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        return std::unexpected(
            errors::Error("http: cannot copy the listener: " + errors::SystemText(errno)));
      }
      state.workers[i]->acceptor.emplace(state.workers[i]->context,
                                         listener.local_endpoint().protocol(), copy);
    }
  } catch (const boost::system::system_error& e) {  // what Asio throws, out of descriptors
    return std::unexpected(
        errors::Error("http: cannot prepare to serve: " + ErrorText(e.code()),
                      std::error_code(e.code().value(), std::generic_category())));
  }
  state.prepared = true;
  return {};
}

void Server::CapConnections(std::size_t cap) { state_->slots.Cap(cap); }

std::expected<Stopped, errors::Error> Server::Serve() {
  State& state = *state_;
  if (auto prepared = Prepare(); !prepared) return std::unexpected(prepared.error());

  std::vector<std::thread> others;
  const auto stopOthers = [&] {
    for (auto& worker : state.workers) worker->context.stop();
    for (auto& thread : others) thread.join();
  };
  try {
    for (std::size_t i = 1; i < state.workers.size(); ++i) {
      Worker& worker = *state.workers[i];
      state.StartAccepting(worker);
      others.emplace_back([&state, &worker] { state.RunWorker(worker); });
    }
  } catch (const std::system_error& e) {
    stopOthers();
    return std::unexpected(errors::Error(std::string("http: cannot start a serving thread: ") +
                                         errors::SystemText(e.code().value())));
  }
  state.WaitForSignals();
  state.round.emplace(state.First().context);
  asio::co_spawn(state.First().context, state.Rounds(), asio::detached);
  state.StartAccepting(state.First());
  state.RunWorker(state.First());
  for (auto& thread : others) thread.join();
  state.EndRound();  // what the last round counted

  std::lock_guard lock(state.mutex);
  if (state.ended) return std::unexpected(*state.ended);
  Stopped stopped{state.stopSignal, 0, 0};
  for (const auto& worker : state.workers) {
    stopped.Finished += worker->connections.FinishedInStop();
    stopped.Cut += worker->connections.Open();
  }
  return stopped;
}

void Server::Shutdown() {
  asio::post(state_->First().context, [state = state_.get()] { state->BeginStop(0); });
}

void Server::Stop() {
  asio::post(state_->First().context,
             [state = state_.get()] { state->End(errors::Error("http: server stopped")); });
}

}  // namespace httpserver
