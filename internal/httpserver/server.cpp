#include "server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Failures of accept that say nothing about the listener itself: the system is short of
// descriptors or memory for now, or one client went away before it could be accepted.
bool Passes(const boost::system::error_code& ec) {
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

std::string Describe(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? errors::SystemText(ec.value())
                                                           : ec.message();
}

// How many threads serve: one per processor, at most four. Each runs an io_context of its own and
// keeps the connections given to it, so they share nothing but the handler. Two threads on two
// processors answered 404s at 16 connections about a third faster than one (bench/RESULTS.md);
// beyond four, the commands a reload runs, not the serving, are what a host is short of, and the
// service's threads count against the unit's task limit.
unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// How many idle connections each worker closes when accepting fails for want of descriptors:
// enough for a burst of new clients to get in before the next try.
constexpr std::size_t kIdleToCloseEach = 16;

struct Worker {
  asio::io_context context{1};
  IdleList idle;  // its kept-alive connections waiting for their next request
};

// Starts serving an accepted connection on its worker's thread.
void StartConnection(tcp::socket socket, const ConnectionSettings& settings) {
  try {
    asio::co_spawn(socket.get_executor(), ServeConnection(std::move(socket), settings),
                   [](const std::exception_ptr&) {});
  } catch (const std::exception& e) {
    // Out of memory for the connection's coroutine: the socket was not taken.
    reactor::Close(socket);
    logger::Print(std::string("http: connection dropped: ") + e.what());
  }
}

// Runs a worker's io_context until it is stopped. Nothing the connections do throws out of it;
// should anything else, it is logged and serving goes on.
void RunWorker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logger::Print(std::string("http: serving thread: ") + e.what());
    }
  }
}

// Lets the service hold as many descriptors as its hard limit allows: each connection takes one,
// and the soft limit systemd and most shells leave (1,024) is used up by about a thousand idle
// kept-alive connections.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct Server::State {
  std::string address;
  Handler handler;
  Timeouts timeouts;
  // The workers, the first of which also runs the listener; each run by a thread of its own
  // while serving. Declared first, so destroyed last: a pending accept holds a socket of theirs.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<errors::Error> ended;
  std::size_t turn = 0;

  State() { workers.push_back(std::make_unique<Worker>()); }
  asio::io_context& Context() { return workers.front()->context; }

  void End(errors::Error why) {
    if (!ended) ended = std::move(why);
    Context().stop();
  }

  // Asks every worker to close the kept-alive connections that have waited longest.
  void CloseIdleConnections() {
    for (auto& worker : workers) {
      asio::post(worker->context, [&idle = worker->idle] {
        if (const std::size_t closed = idle.DropOldest(kIdleToCloseEach)) {
          logger::Print("http: out of descriptors: closed " + std::to_string(closed) +
                        " idle connections");
        }
      });
    }
  }

  asio::awaitable<void> AcceptLoop() {
    asio::steady_timer pause(Context());
    std::chrono::milliseconds backoff{0};
    for (;;) {
      Worker& worker = *workers[turn++ % workers.size()];
      const ConnectionSettings settings{&handler, timeouts, &worker.idle};
      auto [ec, socket] = co_await acceptor->async_accept(
          asio::any_io_executor(worker.context.get_executor()), kUseTuple);
      if (ec == asio::error::operation_aborted) {
        End(errors::Error("http: server stopped"));
        co_return;
      }
      if (ec && Passes(ec)) {
        if (ec.value() == EMFILE || ec.value() == ENFILE) CloseIdleConnections();
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::Print("http: accept error: " + Describe(ec) + "; retrying in " +
                      std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      if (ec) {
        End(errors::Error("accept tcp " + address + ": " + Describe(ec)));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      if (&worker == workers.front().get()) {
        StartConnection(std::move(socket), settings);
      } else {
        // Started on the worker's own thread, so that what the connection allocates comes from
        // that thread's blocks.
        asio::post(worker.context, [socket = std::move(socket), settings]() mutable {
          StartConnection(std::move(socket), settings);
        });
      }
    }
  }
};

Server::Server(std::string address, Handler handler, Timeouts timeouts)
    : state_(std::make_unique<State>()) {
  state_->address = std::move(address);
  state_->handler = std::move(handler);
  state_->timeouts = timeouts;
}

Server::~Server() = default;

std::expected<void, errors::Error> Server::Listen() {
  RaiseDescriptorLimit();
  auto acceptor = OpenListener(state_->Context(), state_->address);
  if (!acceptor) return std::unexpected(acceptor.error());
  state_->acceptor.emplace(std::move(*acceptor));
  return {};
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

std::string Server::LocalAddress() const {
  if (!state_->acceptor) return {};
  boost::system::error_code ec;
  const tcp::endpoint local = state_->acceptor->local_endpoint(ec);
  return ec ? std::string() : JoinHostPort(local);
}

errors::Error Server::Serve() {
  State& state = *state_;
  if (!state.acceptor) return errors::Error("http: Serve called before Listen");
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  // Stops and joins the other workers, dropping their connections.
  const auto stopOthers = [&] {
    for (auto& worker : state.workers) worker->context.stop();
    for (auto& thread : threads) thread.join();
  };
  try {
    while (state.workers.size() < WorkerCount()) {
      Worker& worker = *state.workers.emplace_back(std::make_unique<Worker>());
      // Its reactor's descriptors are opened now, as the listener's were, rather than by the
      // first connection it takes.
      asio::steady_timer{worker.context};
      busy.push_back(asio::make_work_guard(worker.context));
      threads.emplace_back([&worker] { RunWorker(worker.context); });
    }
  } catch (const std::system_error& e) {
    stopOthers();
    return errors::Error(std::string("http: cannot start a serving thread: ") +
                         errors::SystemText(e.code().value()));
  }
  asio::co_spawn(state.Context(), state.AcceptLoop(), [&state](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      state.End(errors::Error(std::string("http: accepting failed: ") + failure.what()));
    }
  });
  RunWorker(state.Context());
  stopOthers();
  return state.ended ? *state.ended : errors::Error("http: server stopped");
}

void Server::Stop() {
  asio::post(state_->Context(), [state = state_.get()] {
    boost::system::error_code ec;
    if (state->acceptor) state->acceptor->close(ec);
    state->Context().stop();
  });
}

}  // namespace httpserver
