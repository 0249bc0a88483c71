// One accepted connection's life, in one coroutine: its requests read, handled and answered one
// after another, until the client closes, a deadline passes or a reply closes the connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connectionset.hpp"
#include "deadline.hpp"
#include "handler.hpp"
#include "options.hpp"
#include "requestbuffer.hpp"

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
  RequestMemory* memory = nullptr;   // the buffers' total; uncounted if null
  ConnectionTally* tally = nullptr;  // uncounted if null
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

  // For the deadline's watchdog: the current phase has run out of time.
  void DeadlinePassed();

  bool ShedSoon() override;
  void StopIfIdle() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class Phase { Reading, Handling, Writing, Waiting };
  // Whether DropBody waits for what has not arrived yet.
  enum class Wait { No, UpToTheDeadline };

  // The life, top to bottom.
  boost::asio::awaitable<void> Serve();
  boost::asio::awaitable<bool> ServeRequest(Clock::time_point readStart);
  boost::asio::awaitable<bool> Respond(Parser& parser, Clock::time_point readStart);
  boost::asio::awaitable<void> RunHandler(ResponseWriter& w, const Request& r);
  boost::asio::awaitable<void> Refuse(unsigned status);
  boost::asio::awaitable<bool> WaitForNextRequest();
  void Finish();

  // Moving bytes, each wait bounded by the phase's deadline; failures come back as error codes.
  boost::system::error_code ReadNow();
  boost::asio::awaitable<boost::system::error_code> ReadMore();
  boost::asio::awaitable<boost::system::error_code> ReadHeader(Parser& parser);
  boost::asio::awaitable<bool> DropBody(Parser& parser, Wait wait);
  boost::asio::awaitable<boost::system::error_code> WriteAll(std::string_view head,
                                                             std::string_view body);
  boost::asio::awaitable<void> CloseGently();

  // Phases, and what happens when one runs out of time or the client goes.
  void Begin(Phase phase, Clock::time_point deadline);
  void BeginHandling(Clock::time_point deadline);
  void EndHandling();
  void WatchClient(std::uint64_t request);
  void GiveUp(const char* why);
  boost::asio::awaitable<void> LogNotSent(std::string_view why, Parser& parser);
  boost::asio::awaitable<std::size_t> CountPipelined(Parser& parser);
  void Answered();
  void Shed();
  void CloseNow();
  bool Stopping() const { return settings_.set != nullptr && settings_.set->Stopping(); }
  std::string Client() const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint peer_;
  RequestBuffer buffer_;
  Deadline deadline_;
  boost::asio::cancellation_signal cancelHandler_;
  const ConnectionSettings& settings_;
  std::uint64_t requests_ = 0;
  Phase phase_ = Phase::Reading;
  bool peerKnown_ = false;
  bool received_ = false;  // some of the current request has been read
  bool answered_ = false;  // a reply has been sent: between requests, the connection is idle
  const char* givenUp_ = nullptr;  // why the reply was given up while the handler ran
  bool watchingClient_ = false;
};

}  // namespace httpserver
