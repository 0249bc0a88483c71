// The serving threads: each runs a loop of its own that accepts on its own copy of the listener
// and serves the connections it accepted. What they share (the handler, the figures, the counts
// against the limits, how serving ends) is one Serving record.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "connectionset.hpp"
#include "errors.hpp"
#include "handler.hpp"
#include "loop.hpp"
#include "options.hpp"
#include "requestbuffer.hpp"

namespace httpserver {

// What every serving thread shares. Made before any serving thread starts.
struct Serving {
  Serving(Handler handler, Timeouts timeouts, Limits limits)
      : handler(std::move(handler)),
        timeouts(timeouts),
        limits(limits),
        memory(limits.RequestMemory) {}

  const Handler handler;
  const Timeouts timeouts;
  const Limits limits;
  ConnectionSlots slots;             // the connections held, against their cap
  RequestMemory memory;              // what the connections' buffers hold, against its total
  ConnectionTally tally;             // what happens often, told once a round
  std::vector<ConnectionSet*> sets;  // every thread's connections, to make room across them
  std::vector<Loop*> loops;          // every thread's loop, to end serving
  // Threads still accepting on the listener that a move leaves: the last of them stops it
  // listening, as every thread's copy of it is the one socket.
  std::atomic<std::size_t> leaving{0};
  // A graceful stop has begun; its deadline is written before, and read after.
  std::atomic<bool> stopping{false};
  Clock::time_point stopDeadline;

  // Ends serving at once, from any thread; the first reason given is kept.
  void End(errors::Error why);
  std::optional<errors::Error> Ended();

  // Connections chosen to be closed to make room, and not yet closed, across every thread.
  std::size_t Closing() const;
  // Closes, across every thread, the connections that have gone longest without finishing a
  // request, with a log line saying `why`; false when there were none.
  bool MakeRoom(std::string_view why);
  // With the request memory full, and `asking` waiting for more of its header: has the
  // connections that have gone longest without finishing a request, among those holding at least
  // a read's worth, give up their requests until what is held is back to seven eighths of the
  // total (so that a full total costs a choice now and then, not at every read). True when room
  // is being made, by them or by those chosen before; false when there is none to make.
  bool MakeRoomInMemory(const ConnectionSet::Entry& asking);

 private:
  std::mutex mutex_;
  std::optional<errors::Error> ended_;
};

class ServingThread {
 public:
  explicit ServingThread(Serving& serving);
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  Loop& EventLoop() { return loop_; }
  ConnectionSet& Connections() { return connections_; }

  // From any thread: `listener`, a listening socket of `protocol`, taken over by the thread's
  // loop, for AcceptOn or MoveTo. Fails with "http: cannot watch the listener: REASON" (the
  // descriptor is then closed).
  std::expected<boost::asio::ip::tcp::acceptor, errors::Error> Adopt(
      int listener, const boost::asio::ip::tcp& protocol);

  // Before serving: accepts on `listener`, one that Adopt gave.
  void AcceptOn(boost::asio::ip::tcp::acceptor listener);

  // While serving, from any thread: accepts on `listener`, one that Adopt gave, once what waits
  // on the listener in use has been accepted. The last thread to leave that one stops it
  // listening (Serving::leaving, set by the caller); each closes its own copy.
  void MoveTo(boost::asio::ip::tcp::acceptor listener);

  // Accepts and serves on the calling thread until the loop is stopped; once a graceful stop has
  // begun, on until nothing is left to do or the stop's deadline.
  void Serve();

  // From any thread: stops accepting and lets connections with nothing in hand go (a graceful
  // stop's beginning on this thread).
  void BeginStop();

 private:
  boost::asio::awaitable<void> AcceptLoop();
  void MoveListener();

  Serving& serving_;
  ConnectionSet connections_;
  ConnectionSettings settings_;
  // After what its coroutines use, and before the objects registered with it, so that it is
  // destroyed after them and before what their coroutines use.
  Loop loop_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::ip::tcp::acceptor> next_;  // once the one in use is drained
};

}  // namespace httpserver
