// Once a round, on the first serving thread: what the connections counted (requests refused for
// want of memory, connections dropped at the read timeout with part of a request), a line each,
// and memory given back to the system once a crowd of connections has gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <optional>

#include "loop.hpp"
#include "servingthread.hpp"

namespace httpserver {

class Rounds {
 public:
  explicit Rounds(Serving& serving) : serving_(serving) {}

  // Places the rounds on `loop`, before any other thread can ask them to stop.
  void On(Loop& loop);
  // Starts the rounds, every Limits::Round, until Stop.
  void Start();
  // From any thread: no more rounds.
  void Stop();
  // Ends a round now: for what the last one counted, once serving has ended.
  void End();

 private:
  boost::asio::awaitable<void> Run();

  Serving& serving_;
  std::optional<boost::asio::steady_timer> timer_;
  std::size_t crowd_ = 0;        // the most connections since memory was last trimmed
  std::size_t bufferCrowd_ = 0;  // the most their buffers held since then
};

}  // namespace httpserver
