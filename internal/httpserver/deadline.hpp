// The deadline of a connection's current phase, and the watchdog that holds the connection to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace httpserver {

using Clock = std::chrono::steady_clock;

// The watchdog is a wait on a timer whose handler holds the connection and waits again, not a
// coroutine joined to the connection's with ||: that saves an idle connection the frames of three
// coroutines and the join, 1.5 KiB of its 4.4 (bench/RESULTS.md).
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  // Starts a phase that must end by `at`: the watchdog tells its owner when it passes, and a wait
  // begun after that should fail at once (Expired).
  void Begin(Clock::time_point at) {
    at_ = at;
    // The watchdog sleeps until the earliest deadline it has been told of and then looks again,
    // so only a deadline earlier than that needs to wake it.
    if (at < timer_.expiry()) timer_.expires_at(at);
  }
  bool Expired() const { return Clock::now() >= at_; }

  // Calls owner->DeadlinePassed() on the timer's executor each time a phase's deadline passes,
  // until Stop. Each wait holds `owner`, which holds this deadline.
  template <typename Owner>
  void Watch(std::shared_ptr<Owner> owner) {
    timer_.async_wait(
        [this, owner = std::move(owner)](const boost::system::error_code& ec) mutable {
          if (stopped_) return;
          // An error means the deadline was moved earlier, and the timer with it.
          if (!ec && PassedNow()) owner->DeadlinePassed();
          Watch(std::move(owner));
        });
  }

  // Ends the watch: the pending wait lets its owner go.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // True when the phase's deadline has passed; the timer is set for what is left otherwise, and
  // until the next phase once it has passed.
  bool PassedNow() {
    if (Clock::now() < at_) {
      timer_.expires_at(at_);
      return false;
    }
    timer_.expires_at(Clock::time_point::max());
    return true;
  }

  boost::asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace httpserver
