#include "server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "listener.hpp"
#include "reactor.hpp"
#include "rounds.hpp"
#include "servingthread.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::State {
  // One serving thread per processor, up to the limit; made here, before any other thread can
  // look.
  State(Handler handler, Timeouts timeouts, Limits limits)
      : serving(std::move(handler), timeouts, limits), rounds(serving) {
    const unsigned count =
        std::clamp(std::thread::hardware_concurrency(), 1u, std::max(limits.Threads, 1u));
    while (threads.size() < count) {
      threads.push_back(std::make_unique<ServingThread>(serving));
      serving.sets.push_back(&threads.back()->Connections());
      serving.loops.push_back(&threads.back()->EventLoop());
    }
    rounds.On(First().EventLoop());
  }

  // What is pending on any loop may use what another loop holds: all of it goes first.
  ~State() {
    for (auto& thread : threads) thread->EventLoop().DestroyPending();
  }

  ServingThread& First() { return *threads.front(); }

  // Where the listener is: the one Listen opened or TakeOver took, then the one MoveTo opened.
  struct Listening {
    int Descriptor = -1;
    tcp::endpoint Endpoint;
  };
  Listening Listener() const {
    std::lock_guard lock(mutex);
    return listening;
  }
  void Record(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    std::lock_guard lock(mutex);
    listening = {acceptor.native_handle(), acceptor.local_endpoint(ec)};
  }

  Serving serving;
  // After the serving record that the threads use.
  std::vector<std::unique_ptr<ServingThread>> threads;
  // After the threads: its timer is on the first thread's loop.
  Rounds rounds;
  bool prepared = false;
  std::once_flag stopOnce;
  mutable std::mutex mutex;  // for listening
  Listening listening;
};

Server::Server(Handler handler, Timeouts timeouts, Limits limits)
    : state_(std::make_unique<State>(std::move(handler), timeouts, limits)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::TakeOver(int handedOver, std::string_view address) {
  descriptors::RaiseLimit();
  auto adopted = AdoptListener(state_->First().EventLoop(), address, handedOver);
  if (!adopted) {
    // Another copy of it may be kept elsewhere (the service manager's store): it must stop
    // listening for the address to be free.
    StopListening(handedOver);
    ::close(handedOver);
    return std::unexpected(adopted.error());
  }
  state_->Record(*adopted);
  state_->First().AcceptOn(std::move(*adopted));
  return {};
}

std::expected<void, errors::Error> Server::Listen(std::string_view address) {
  descriptors::RaiseLimit();
  if (state_->Listener().Descriptor >= 0) return {};
  auto acceptor = OpenListener(state_->First().EventLoop(), address);
  if (!acceptor) return std::unexpected(acceptor.error());
  state_->Record(*acceptor);
  state_->First().AcceptOn(std::move(*acceptor));
  return {};
}

namespace {

// A copy of `fd` for another serving thread, or the reason there is none.
std::expected<int, int> Copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return copy;
}

}  // namespace

std::expected<void, errors::Error> Server::Prepare() {
  State& state = *state_;
  if (state.prepared) return {};
  const State::Listening listening = state.Listener();
  if (listening.Descriptor < 0) {
    return std::unexpected(errors::Error("http: Prepare called before Listen"));
  }
  for (std::size_t i = 1; i < state.threads.size(); ++i) {
    // A copy of the listener of its own, so that each thread accepts without the others.
    auto copy = Copy(listening.Descriptor);
    if (!copy) {
      return std::unexpected(
          errors::Error("http: cannot copy the listener: " + errors::SystemText(copy.error()),
                        std::error_code(copy.error(), std::generic_category())));
    }
    auto adopted = state.threads[i]->Adopt(*copy, listening.Endpoint.protocol());
    if (!adopted) return std::unexpected(adopted.error());
    state.threads[i]->AcceptOn(std::move(*adopted));
  }
  state.prepared = true;
  return {};
}

void Server::CapConnections(std::size_t cap) { state_->serving.slots.Cap(cap); }

std::expected<Server::Moved, errors::Error> Server::MoveTo(std::string_view address) {
  State& state = *state_;
  const std::string shown(address.empty() ? ":80" : address);
  const auto refuse = [&shown](const std::string& why) {
    return std::unexpected(errors::Error("listen tcp " + shown + ": " + why));
  };
  if (state.serving.stopping) return refuse("the server is stopping");
  if (state.serving.leaving != 0) return refuse("the move to the last address is still under way");
  const int inUse = state.Listener().Descriptor;
  // Opened on a loop of the caller's own, then handed to each serving thread's.
  Loop here;
  auto opened = OpenListener(here, address, PortSharing::WithInUse, inUse);
  if (!opened) {
    StopSharing(inUse);
    return std::unexpected(opened.error());
  }
  boost::system::error_code ec;
  const tcp::endpoint endpoint = opened->local_endpoint(ec);
  const int descriptor = opened->release(ec);
  // Every thread moves, or none: one left on the old listener would lose it when it stops.
  std::vector<tcp::acceptor> listeners;
  const auto undo = [&] {
    for (tcp::acceptor& listener : listeners) reactor::Close(listener);
    StopSharing(inUse);
  };
  for (std::size_t i = 0; i < state.threads.size(); ++i) {
    auto copy = i == 0 ? std::expected<int, int>(descriptor) : Copy(descriptor);
    if (!copy) {
      undo();
      return refuse("cannot copy the listener for every serving thread: " +
                    errors::SystemText(copy.error()));
    }
    auto adopted = state.threads[i]->Adopt(*copy, endpoint.protocol());
    if (!adopted) {  // its descriptor closed
      undo();
      return refuse(adopted.error().Message());
    }
    listeners.push_back(std::move(*adopted));
  }
  state.serving.leaving = state.threads.size();
  state.Record(listeners.front());
  for (std::size_t i = 0; i < state.threads.size(); ++i) {
    state.threads[i]->MoveTo(std::move(listeners[i]));
  }
  return Moved{descriptor, JoinHostPort(endpoint)};
}

int Server::ListenerDescriptor() const { return state_->Listener().Descriptor; }

unsigned short Server::Port() const {
  const State::Listening listening = state_->Listener();
  return listening.Descriptor < 0 ? 0 : listening.Endpoint.port();
}

std::string Server::LocalAddress() const {
  const State::Listening listening = state_->Listener();
  return listening.Descriptor < 0 ? std::string() : JoinHostPort(listening.Endpoint);
}

std::expected<Stopped, errors::Error> Server::Serve() {
  State& state = *state_;
  if (auto prepared = Prepare(); !prepared) return std::unexpected(prepared.error());

  std::vector<std::thread> others;
  try {
    for (std::size_t i = 1; i < state.threads.size(); ++i) {
      others.emplace_back([&thread = *state.threads[i]] { thread.Serve(); });
    }
  } catch (const std::system_error& e) {
    state.serving.End(errors::Error(std::string("http: cannot start a serving thread: ") +
                                    errors::SystemText(e.code().value())));
  }
  state.rounds.Start();
  if (!state.serving.Ended()) state.First().Serve();
  for (auto& thread : others) thread.join();
  state.rounds.End();  // what the last round counted

  if (auto ended = state.serving.Ended()) return std::unexpected(*ended);
  Stopped stopped;
  for (const auto& thread : state.threads) {
    stopped.Finished += thread->Connections().FinishedInStop();
    stopped.Cut += thread->Connections().Open();
  }
  return stopped;
}

void Server::Shutdown() {
  State& state = *state_;
  std::call_once(state.stopOnce, [&state] {
    state.serving.stopDeadline = Clock::now() + state.serving.limits.StopLimit;
    state.serving.stopping = true;
    state.rounds.Stop();
    for (auto& thread : state.threads) thread->BeginStop();
  });
}

void Server::Stop() { state_->serving.End(errors::Error("http: server stopped")); }

}  // namespace httpserver
