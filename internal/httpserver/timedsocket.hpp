// One accepted connection's socket as its coroutine and its serving thread see it: what has been
// read of it, the phase it is in with that phase's deadline (a watchdog ends the waits that
// outlast it), and its place among the thread's connections.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connectionset.hpp"

namespace httpserver {

using Clock = std::chrono::steady_clock;

class TimedSocket final : public ConnectionSet::Entry,
                          public std::enable_shared_from_this<TimedSocket> {
 public:
  enum class Phase { Reading, Handling, Writing, Waiting };

  // Takes the socket, counted among `set`'s open connections (`set` may be null: then nothing
  // counts or lists it).
  TimedSocket(boost::asio::ip::tcp::socket socket, ConnectionSet* set);
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  std::string_view BufferText() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // "ADDRESS:PORT" of the client, for the log.
  std::string Client() const;
  ConnectionSet* Set() const { return set_; }

  // Reads what the socket holds now into the buffer: would_block when it holds nothing.
  boost::system::error_code ReadNow();

  // Starts a phase that must end by `deadline`. A wait pending when it passes is cancelled, and
  // one begun after it fails at once (Expired).
  void Begin(Phase phase, Clock::time_point deadline);
  bool Expired() const { return Clock::now() >= deadline_; }

  // Starts the handler's phase. Should its deadline pass, or the client go away, before the
  // handler returns, the reply is given up: the log says that it was not sent, the connection is
  // shut down, and the handler's waits are cancelled through HandlerSlot (bound to the
  // connection's coroutine), while whatever the handler started runs on.
  void BeginHandling(Clock::time_point deadline);
  // Ends the handler's phase, its watch on the client with it.
  void EndHandling();
  bool Abandoned() const { return abandoned_; }
  boost::asio::cancellation_slot HandlerSlot() { return cancelHandler_.slot(); }
  void LogNotSent(std::string_view why) const;

  // The reply has been sent: counted, and the connection listed as the newest waiting.
  void Answered();

  // Starts the watchdog, which ends the phase's waits when its deadline passes, until Finish,
  // and lists the connection as waiting for its first request.
  void Start();
  // Stops the watchdog and any watch on the client. The object is freed, and its socket closed,
  // once their waits have ended too.
  void Finish();

  bool ShedSoon() override;
  void StopIfIdle() override;

 private:
  void Watch();
  void Check(const boost::system::error_code& ec);
  void DeadlinePassed();
  void WatchClient(std::uint64_t request);
  void GiveUp(std::string_view why);
  void Shed();
  void CloseNow();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal cancelHandler_;
  ConnectionSet* set_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t requests_ = 0;
  Phase phase_ = Phase::Reading;
  bool peerKnown_ = false;
  bool received_ = false;  // some of the current request has been read
  bool answered_ = false;  // a reply has been sent: between requests, the connection is idle
  bool abandoned_ = false;
  bool watchingClient_ = false;
  bool finished_ = false;
};

}  // namespace httpserver
