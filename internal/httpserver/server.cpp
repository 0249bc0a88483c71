#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "listener.hpp"
#include "logger.hpp"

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

// How many threads serve: one per processor. Each runs an io_context of its own and keeps the
// connections given to it, so they share nothing but the handler; while one thread is held up
// (posix_spawn waits for the child to exec), the others go on serving.
unsigned WorkerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

struct Server::State {
  std::string address;
  Handler handler;
  Timeouts timeouts;
  // The other workers' io_contexts, each run by a thread of its own while serving. Declared
  // first, so destroyed last: a pending accept in the listener's context holds a socket of theirs.
  std::vector<std::unique_ptr<asio::io_context>> others;
  asio::io_context context{1};  // the listener's, and the first worker's
  std::optional<tcp::acceptor> acceptor;
  std::optional<errors::Error> ended;
  std::size_t turn = 0;

  // The io_context of the worker whose turn it is to take a connection.
  asio::io_context& NextWorker() {
    const std::size_t worker = turn++ % (others.size() + 1);
    return worker == 0 ? context : *others[worker - 1];
  }

  asio::awaitable<void> AcceptLoop() {
    asio::steady_timer pause(context);
    std::chrono::milliseconds backoff{0};
    const ConnectionSettings settings{&handler, timeouts};
    for (;;) {
      asio::io_context& worker = NextWorker();
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::any_io_executor(worker.get_executor()), kUseTuple);
      if (ec == asio::error::operation_aborted) {
        ended = errors::Error("http: server stopped");
        context.stop();
        co_return;
      }
      if (ec && Passes(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::Print("http: accept error: " + Describe(ec) + "; retrying in " +
                      std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      if (ec) {
        ended = errors::Error("accept tcp " + address + ": " + Describe(ec));
        context.stop();
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      if (&worker == &context) {
        asio::co_spawn(worker, ServeConnection(std::move(socket), settings), asio::detached);
      } else {
        // Started on the worker's own thread, so that what the connection keeps while idle is
        // allocated there, with what its requests allocate, not among the listener's blocks.
        asio::post(worker, [&worker, socket = std::move(socket), settings]() mutable {
          asio::co_spawn(worker, ServeConnection(std::move(socket), settings), asio::detached);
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
  auto acceptor = OpenListener(state_->context, state_->address);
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
  if (ec) return {};
  const std::string host = local.address().to_string();
  const std::string port = std::to_string(local.port());
  return local.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

errors::Error Server::Serve() {
  if (!state_->acceptor) return errors::Error("http: Serve called before Listen");
  // A client that goes away while its reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::co_spawn(state_->context, state_->AcceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (unsigned i = 1; i < WorkerCount(); ++i) {
    auto& worker = *state_->others.emplace_back(std::make_unique<asio::io_context>(1));
    // Its reactor's descriptors are opened now, as the listener's were, rather than by the
    // first connection it takes.
    asio::steady_timer{worker};
    busy.push_back(asio::make_work_guard(worker));
    threads.emplace_back([&worker] { worker.run(); });
  }
  state_->context.run();
  // The listener's worker has stopped: so do the others, dropping their connections.
  for (auto& worker : state_->others) worker->stop();
  for (auto& thread : threads) thread.join();
  return state_->ended ? *state_->ended : errors::Error("http: server stopped");
}

void Server::Stop() {
  asio::post(state_->context, [state = state_.get()] {
    boost::system::error_code ec;
    if (state->acceptor) state->acceptor->close(ec);
    state->context.stop();
  });
}

errors::Error ListenAndServe(std::string address, Handler handler, Timeouts timeouts) {
  Server server(std::move(address), std::move(handler), timeouts);
  if (auto listening = server.Listen(); !listening) return listening.error();
  return server.Serve();
}

}  // namespace httpserver
