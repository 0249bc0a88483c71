// One accepted connection's life, in one coroutine: its requests read, handled and answered one
// after another, until the client closes, a deadline passes or a reply closes the connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connectionset.hpp"
#include "handler.hpp"
#include "options.hpp"
#include "requestbuffer.hpp"
#include "stream.hpp"

namespace httpserver {

// What connections count for the server's log, which tells of it once a round, not once a
// connection.
struct ConnectionTally {
  std::atomic<std::uint64_t> RefusedForMemory{0};      // refused with 503: request memory full
  std::atomic<std::uint64_t> DroppedAtReadTimeout{0};  // with part of a request read
};

struct ConnectionSettings {
  const Handler* handler;  // owned by the server, which outlives its connections
  Timeouts timeouts;
  RequestLimits limits;
  ConnectionSet* set = nullptr;      // its serving thread's connections; none if null
  RequestMemory* memory = nullptr;   // what requests hold, in total; uncounted if null
  ConnectionTally* tally = nullptr;  // uncounted if null
  // Called, from the connection's thread, when the request memory is full and `asking` would
  // wait for more of a header: true when other connections are giving way to make room, false
  // when there is none to be made (the request is then refused with 503). None if empty.
  std::function<bool(const ConnectionSet::Entry& asking)> makeRoom = nullptr;
};

class Connection final : public ConnectionSet::Entry,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Starts serving `socket` in a coroutine on the socket's executor, which must be an io_context's
  // run by one thread. `settings` must outlive the connection. Owns the socket and closes it at
  // the end; calls `done`, if given, once the connection has ended. Never throws: a connection
  // that cannot be served is logged.
  static void Start(boost::asio::ip::tcp::socket socket, const ConnectionSettings& settings,
                    std::function<void()> done = {});

  Connection(boost::asio::ip::tcp::socket socket, const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For the deadline's watchdog: the current state has run out of time.
  void DeadlinePassed();

  bool ShedSoon() override;
  void StopIfIdle() override;
  std::size_t Held() const override { return stream_.Held(); }
  bool GiveWaySoon() override;

 private:
  // What the connection is doing. Each state has its deadline; while Reading, Idle or Closing
  // the connection is listed with those that may be closed to make room, and while Handling the
  // client is watched, so that a reply nobody waits for is given up.
  enum class State {
    Reading,   // a request, from its first byte (a new connection's first, from accept)
    Handling,  // the handler runs, under the write deadline
    Writing,   // the reply goes out, under the same deadline
    Idle,      // kept alive, waiting for the next request
    Closing,   // the last reply sent or the request refused, draining what still comes
  };
  void Enter(State state, Clock::time_point deadline);

  // The life, top to bottom.
  boost::asio::awaitable<void> Serve();
  boost::asio::awaitable<bool> ServeRequest(Clock::time_point readStart);
  boost::asio::awaitable<bool> Respond(Parser& parser, Clock::time_point readStart);
  boost::asio::awaitable<void> RunHandler(ResponseWriter& w, const Request& r);
  boost::asio::awaitable<void> Refuse(unsigned status);
  boost::asio::awaitable<bool> WaitForNextRequest();
  boost::asio::awaitable<void> Close();
  void Finish();

  // What happens when the handler runs out of time or the client goes.
  void WatchClient(std::uint64_t request);
  void GiveUp(const char* why);
  boost::asio::awaitable<void> LogNotSent(std::string_view why, Parser& parser);
  boost::asio::awaitable<std::size_t> CountPipelined(Parser& parser);
  void Shed();
  void GiveWay();
  bool RoomMade();
  void CloseNow();
  bool Stopping() const { return settings_.set != nullptr && settings_.set->Stopping(); }
  std::string Client() const;

  Stream stream_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::cancellation_signal cancelHandler_;
  const ConnectionSettings& settings_;
  State state_ = State::Reading;
  std::uint64_t requests_ = 0;  // handled, to tell a watch of the client which one it is for
  bool peerKnown_ = false;
  const char* givenUp_ = nullptr;  // why the reply was given up while the handler ran
  bool gaveWay_ = false;           // gave up the request it was reading, to make room
};

}  // namespace httpserver
