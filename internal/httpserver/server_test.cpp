#include "server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "budget.hpp"
#include "listener.hpp"
#include "logger.hpp"
#include "process.hpp"
#include "rawclient.hpp"
#include "runqueue.hpp"
#include "servicefigures.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using httpserver::Timeouts;
using testsupport::Connection;

// Long enough never to pass during a test that is not about them.
constexpr Timeouts kPatient{30s, 30s, 30s, budget::kLingerTime};
constexpr Timeouts kShort{300ms, 300ms, 300ms, budget::kLingerTime};

// What the test server does, by target: "/slow/MS" answers "slow" after MS milliseconds (its wait
// counted in `cancelled` when cancelled), "/empty" writes nothing, "/json" answers "{}" as
// application/json, "/big/N" answers N bytes, any other target answers with itself. "/throw"
// throws, "/status/N" sets status N, "/header-newline" sets a header holding a line end.
asio::awaitable<void> Answer(httpserver::ResponseWriter& w, const httpserver::Request& r,
                             std::atomic<int>& calls, std::atomic<int>& finished,
                             std::atomic<int>& cancelled) {
  ++calls;
  const std::string_view target = r.Target();
  if (target.starts_with("/slow/")) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::stoi(std::string(target.substr(6)))));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) ++cancelled;
    w.Write("slow");
  } else if (target == "/throw") {
    throw std::runtime_error("the handler broke");
  } else if (target.starts_with("/status/")) {
    w.WriteHeader(static_cast<unsigned>(std::stoul(std::string(target.substr(8)))));
  } else if (target == "/header-newline") {
    w.SetHeader("X-Bad", "a\r\nSet-Cookie: b");
    w.Write("injected");
  } else if (target.starts_with("/big/")) {
    w.Write(std::string(std::stoul(std::string(target.substr(5))), 'b'));
  } else if (target == "/json") {
    w.SetHeader("Content-Type", "application/json");
    w.Write("{}");
  } else if (target != "/empty") {
    w.Write(target);
  }
  ++finished;
}

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// `count` header fields of four bytes each.
std::string Fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "a:\r\n";
  return fields;
}

// `count` header fields of about 1 KiB each, about `count` KiB in all.
std::string Padding(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) {
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  }
  return fields;
}

class ServerTest : public testing::Test {
 protected:
  // Serves on 127.0.0.1:0 on a thread of its own until the test ends.
  void Start(Timeouts timeouts) {
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
          return Answer(w, r, calls_, finished_, cancelled_);
        },
        timeouts, httpserver::kServiceLimits);
    auto listening = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.has_value()) << listening.error().Message();
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_ == nullptr) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return server_->Port(); }
  int Calls() const { return calls_.load(); }
  int Finished() const { return finished_.load(); }
  int Cancelled() const { return cancelled_.load(); }

  // Sends a request the server must answer with the body `target` on a connection that stays open.
  void ExpectReused(Connection& connection, std::string_view target) {
    ASSERT_TRUE(connection.Send(Get(target)));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value()) << "connection not reused";
    EXPECT_EQ(reply->Body, target);
  }

  // The server closes the connection without sending anything more.
  static void ExpectClosedQuietly(Connection& connection) {
    std::string extra;
    EXPECT_TRUE(connection.Closed(&extra)) << "connection left open";
    EXPECT_EQ(extra, "") << "unexpected bytes before the close";
  }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::atomic<int> calls_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> cancelled_{0};
};

TEST_F(ServerTest, ReadTimeout) {
  struct Row {
    const char* name;
    std::string first;    // sent at once
    int replies;          // replies to read after `first`
    std::string trickle;  // then sent two bytes every 60 ms: each pause short, the whole long
  };
  const Row rows[] = {
      {"nothing sent after connecting", "", 0, ""},
      {"partial request line", "GET /a HT", 0, ""},
      {"partial headers", "GET /a HTTP/1.1\r\nHost: x\r\n", 0, ""},
      {"headers trickled in past the timeout", "", 0, Get("/trickled")},
      {"partial second request", Get("/a") + "GET /b HTTP/1.1\r\n", 1, ""},
      {"body cut short", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 1, ""},
  };
  ASSERT_NO_FATAL_FAILURE(Start(kShort));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(connection.Send(row.first));
    for (int i = 0; i < row.replies; ++i) ASSERT_TRUE(connection.Read().has_value());
    for (std::size_t at = 0; at < row.trickle.size(); at += 2) {
      std::this_thread::sleep_for(60ms);
      if (!connection.Send(row.trickle.substr(at, 2))) break;
    }
    ExpectClosedQuietly(connection);
  }
}

TEST_F(ServerTest, WriteTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start(kShort));
  {
    Connection connection(port());
    ASSERT_TRUE(connection.Send(Get("/quick")));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Body, "/quick");
  }
  // A handler slower than the timeout: the client is let go when the timeout passes, and what the
  // handler waits for is cancelled.
  Connection connection(port());
  ASSERT_TRUE(connection.Send(Get("/slow/3000")));
  ExpectClosedQuietly(connection);
  for (int i = 0; i < 500 && Cancelled() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Cancelled(), 1);
}

// The whole requests a client pipelined behind one whose reply was given up go unanswered with it;
// the log line of the reply not sent counts them (not the one still coming, nor the body of the one
// given up).
TEST_F(ServerTest, PipelinedRequestsBehindAReplyGivenUpAreCounted) {
  struct Row {
    const char* name;
    std::string givenUp;
  };
  const Row rows[] = {
      {"behind a GET", Get("/slow/3000")},
      {"behind a POST with a body",
       "POST /slow/3000 HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\n\r\nGET /body "
       "HTTP/1.0\r\n\r\n"},
  };
  char name[] = "/tmp/server_test.XXXXXX";
  const int log = ::mkstemp(name);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(log, STDERR_FILENO);
  ASSERT_NO_FATAL_FAILURE(Start(kShort));
  std::string text;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      Connection connection(port());
      ASSERT_TRUE(connection.Send(row.givenUp + Get("/a") + "POST /b HTTP/1.1\r\nHost: x\r\n" +
                                  "Content-Length: 3\r\n\r\nabc" + "GET /c HTTP/1.1\r\n"));
      ExpectClosedQuietly(connection);
    }
    // The line comes once the handler has returned, a moment after the client was let go.
    const std::regex line(
        "http: reply to 127\\.0\\.0\\.1:[0-9]+ not sent: the write timeout passed while the "
        "handler ran; the 2 whole requests pipelined behind it were not answered either\n");
    const auto lines = [&] {
      return std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                           std::sregex_iterator());
    };
    const auto before = lines();
    for (int i = 0; i < 500 && lines() == before; ++i) {
      std::this_thread::sleep_for(10ms);
      logger::Flush(1s);
      std::ifstream in(name);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(lines(), before + 1) << text;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(log);
  ::unlink(name);
}

// A client that stops reading a large reply: the write waits for room only until the write
// timeout, then the connection is closed, the rest of the reply never sent.
TEST_F(ServerTest, AWriteStopsAtItsDeadline) {
  constexpr std::size_t kBody = 16 << 20;
  ASSERT_NO_FATAL_FAILURE(Start(kShort));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = Get("/big/" + std::to_string(kBody));
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(1s);  // the write timeout three times over, reading nothing
  std::size_t received = 0;
  bool ended = false;
  char chunk[1 << 16];
  for (int i = 0; i < 2000 && !ended; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended = true;
    } else {
      received += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the connection was left open";
  EXPECT_LT(received, kBody) << "the reply was written on past the write timeout";
}

// A client that goes away (closes, or resets) while its handler waits: the handler's wait is
// cancelled. One that sends its next request meanwhile is not gone, and gets both replies.
TEST_F(ServerTest, ClientGoneWhileTheHandlerWaits) {
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const int before = Cancelled();
    {
      Connection connection(port());
      ASSERT_TRUE(connection.Send(Get("/slow/5000")));
      std::this_thread::sleep_for(100ms);
      if (reset) connection.Reset();
    }
    for (int i = 0; i < 300 && Cancelled() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Cancelled(), before + 1);
  }
  Connection pipelining(port());
  ASSERT_TRUE(pipelining.Send(Get("/slow/300") + Get("/after")));
  auto first = pipelining.Read();
  auto second = pipelining.Read();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Body, "slow");
  EXPECT_EQ(second->Body, "/after");
  EXPECT_EQ(Cancelled(), 2);
}

// What a handler does wrong becomes a 500, and the connection carries on.
TEST_F(ServerTest, HandlerFailures) {
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  Connection connection(port());
  for (const char* target : {"/throw", "/status/1000", "/status/99", "/header-newline"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(connection.Send(Get(target)));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 500);
    EXPECT_EQ(reply->Body, "500 Internal Server Error");
    EXPECT_FALSE(reply->Has("x-bad"));
    EXPECT_FALSE(reply->Has("set-cookie"));
  }
  ExpectReused(connection, "/after");
}

TEST_F(ServerTest, IdleTimeout) {
  struct Row {
    const char* name;
    bool sendsAgain;  // a second request right after the first reply
  };
  const Row rows[] = {{"silent after a reply", false}, {"next request in time", true}};
  ASSERT_NO_FATAL_FAILURE(Start(kShort));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.Send(Get("/first")));
    ASSERT_TRUE(connection.Read().has_value());
    if (row.sendsAgain) ExpectReused(connection, "/second");
    ExpectClosedQuietly(connection);
  }
}

// A kept-alive connection is under the idle timeout from the end of a reply, never the read
// timeout, even when the event that wakes its wait predates the last read (as the one for data
// that came with the connection can): many connections make that likely.
TEST_F(ServerTest, IdleConnectionsOutliveTheReadTimeout) {
  constexpr int kConnections = 40;
  ASSERT_NO_FATAL_FAILURE(Start(Timeouts{200ms, 30s, 30s, budget::kLingerTime}));
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(connections.back()->Send(Get("/first")));
    ASSERT_TRUE(connections.back()->Read().has_value()) << "connection " << i;
  }
  std::this_thread::sleep_for(600ms);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ExpectReused(*connections[i], "/second");
  }
}

TEST_F(ServerTest, KeepAlive) {
  struct Row {
    const char* name;
    std::string request;
    std::vector<std::string> bodies;  // of the replies, in order
    std::string connection;           // the last reply's Connection header; empty when absent
    bool staysOpen;
  };
  const Row rows[] = {
      {"pipelined", Get("/a") + Get("/b") + Get("/c"), {"/a", "/b", "/c"}, "", true},
      {"pipelined with a body",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + Get("/b"),
       {"/a", "/b"},
       "",
       true},
      {"pipelined with a chunked body",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
           Get("/b"),
       {"/a", "/b"},
       "",
       true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", {"/a"}, "close", false},
      {"HTTP/1.0 keep-alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"/a"},
       "keep-alive",
       true},
      {"Connection: close",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + Get("/b"),
       {"/a"},
       "close",
       false},
  };
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.Send(row.request));
    std::optional<testsupport::Reply> reply;
    for (const std::string& body : row.bodies) {
      reply = connection.Read();
      ASSERT_TRUE(reply.has_value()) << "no reply " << body;
      EXPECT_EQ(reply->Body, body);
    }
    EXPECT_EQ(reply->Header("connection"), row.connection);
    if (row.staysOpen) {
      ExpectReused(connection, "/again");
    } else {
      ExpectClosedQuietly(connection);
    }
  }
}

TEST_F(ServerTest, RequestChecks) {
  struct Row {
    const char* name;
    std::string request;
    int status;  // 200 means the handler answered; any other is the server's refusal
  };
  const Row rows[] = {
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 200},
      {"headers just under 32 KiB", "GET /a HTTP/1.1\r\nHost: x\r\n" + Padding(31) + "\r\n", 200},
      {"headers over 32 KiB", "GET /a HTTP/1.1\r\nHost: x\r\n" + Padding(33) + "\r\n", 431},
      {"one field over 8 KiB",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"target over 8 KiB", Get("/" + std::string(9000, 't')), 414},
      {"a hundred fields, Host among them", "GET /a HTTP/1.1\r\nHost: x\r\n" + Fields(99) + "\r\n",
       200},
      {"a hundred and one fields", "GET /a HTTP/1.1\r\nHost: x\r\n" + Fields(100) + "\r\n", 431},
      {"method longer than any real one", "GETTINGTHEZONERELOADED / HTTP/1.1\r\nHost: x\r\n\r\n",
       501},
      {"empty lines before the request line", "\r\n\r\n" + Get("/a"), 200},
      {"space in Host", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"request line without version", "GET /a\r\nHost: x\r\n\r\n", 400},
      {"header without colon", "GET /a HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n", 400},
      {"space before colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET /a HTTP/0.9\r\n\r\n", 505},
      {"version not a number", "GET /a HTTP/x.1\r\nHost: x\r\n\r\n", 400},
  };
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = Calls();
    Connection connection(port());
    ASSERT_TRUE(connection.Send(row.request));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(Calls(), before + 1);
    } else {
      EXPECT_EQ(Calls(), before) << "the handler saw a refused request";
      EXPECT_EQ(reply->Header("connection"), "close");
      ExpectClosedQuietly(connection);
    }
  }
  // The server outlives whatever it refused.
  auto reply = testsupport::Exchange(port(), Get("/still"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "/still");
}

// A refused request followed by more input than the server reads: the server shuts its sending
// side and drops what still comes for a while before it closes, so the whole refusal reaches the
// client rather than a reset that would destroy it in transit.
TEST_F(ServerTest, RefusalArrivesWholeThoughTheClientSendsOn) {
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  Connection connection(port());
  ASSERT_TRUE(connection.Send("GET / HTTP/2.0\r\nHost: x\r\n\r\n" + std::string(64 << 10, 'z')));
  std::this_thread::sleep_for(300ms);
  auto reply = connection.Read();
  ASSERT_TRUE(reply.has_value()) << "the refusal was lost";
  EXPECT_EQ(reply->Status, 505);
  EXPECT_EQ(reply->Body, "505 HTTP Version Not Supported");
  // An orderly end, not the reset that on a real network can overtake the reply.
  EXPECT_TRUE(connection.Closed());
  EXPECT_FALSE(connection.WasReset());
}

TEST_F(ServerTest, ReplyHeaders) {
  struct Row {
    const char* name;
    std::string method;
    std::string target;
    std::optional<std::string> contentType;    // nullopt when absent
    std::optional<std::string> contentLength;  // nullopt when absent
    std::string body;
  };
  const Row rows[] = {
      {"body without a type", "GET", "/text", "text/plain; charset=utf-8", "5", "/text"},
      {"type set by the handler", "GET", "/json", "application/json", "2", "{}"},
      {"empty body", "GET", "/empty", std::nullopt, "0", ""},
      {"HEAD with a body", "HEAD", "/text", "text/plain; charset=utf-8", "5", ""},
      {"HEAD with an empty body", "HEAD", "/empty", std::nullopt, std::nullopt, ""},
  };
  auto optionalHeader = [](const testsupport::Reply& reply, const std::string& name) {
    return reply.Has(name) ? std::optional(reply.Header(name)) : std::nullopt;
  };
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    // The next reply on the connection must start right where this one ends.
    ASSERT_TRUE(connection.Send(row.method + " " + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                                Get("/next")));
    auto reply = connection.Read(row.method == "HEAD");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
    EXPECT_TRUE(reply->Header("date").ends_with(" GMT")) << reply->Header("date");
    EXPECT_EQ(optionalHeader(*reply, "content-type"), row.contentType);
    EXPECT_EQ(optionalHeader(*reply, "content-length"), row.contentLength);
    EXPECT_EQ(reply->Body, row.body);
    auto next = connection.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->Body, "/next");
  }
}

TEST_F(ServerTest, UnreadBody) {
  struct Row {
    const char* name;
    std::string request;     // answered before any more is sent
    std::string later;       // sent after the reply
    std::string connection;  // the reply's Connection header; empty when absent
    bool reused;             // else the connection closes once `later` is sent
  };
  const auto post = [](std::string fields) {
    return "POST /a HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  };
  const std::string quarterMiB(256 << 10, 'q');
  const std::string chunked = post("Transfer-Encoding: chunked\r\n");
  const Row rows[] = {
      {"body not sent yet", post("Content-Length: 10\r\n"), "0123456789", "", true},
      {"256 KiB body", post("Content-Length: 262144\r\n") + quarterMiB, "", "", true},
      {"256 KiB body sent after the reply", post("Content-Length: 262144\r\n"), quarterMiB, "",
       true},
      {"chunked body arrived", chunked + "3\r\nabc\r\n0\r\n\r\n", "", "", true},
      {"chunked body not sent yet", chunked, "3\r\nabc\r\n0\r\n\r\n", "close", false},
      {"empty body with 100-continue", post("Expect: 100-continue\r\nContent-Length: 0\r\n"), "",
       "", true},
      {"over 256 KiB", post("Content-Length: 262145\r\n"), "", "close", false},
      {"100-continue", post("Expect: 100-continue\r\nContent-Length: 10\r\n"), "", "close", false},
      {"chunked body over 256 KiB", chunked + "40001\r\n" + quarterMiB + "q\r\n0\r\n\r\n", "",
       "close", false},
      {"chunk line without end", chunked, "1;" + std::string(3 << 20, 'x'), "close", false},
  };
  ASSERT_NO_FATAL_FAILURE(Start(kPatient));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.Send(row.request));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value()) << "no reply before the body";
    EXPECT_EQ(reply->Body, "/a");
    EXPECT_EQ(reply->Header("connection"), row.connection);
    if (row.reused) {
      ASSERT_TRUE(connection.Send(row.later));
      ExpectReused(connection, "/next");
    } else {
      connection.Send(row.later);  // may break off when the server stops reading
      ExpectClosedQuietly(connection);
    }
  }
}

// A graceful stop asked for by a call, with nothing in flight, returns at once rather than at the
// stop's limit; a request in flight is answered first, its reply saying Connection: close.
TEST(Server, ShutdownReturnsOnceNothingIsLeft) {
  httpserver::Limits limits = httpserver::kServiceLimits;
  limits.StopLimit = 60s;
  std::atomic<int> calls{0}, finished{0}, cancelled{0};
  httpserver::Server server(
      [&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        return Answer(w, r, calls, finished, cancelled);
      },
      kPatient, limits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  std::promise<std::size_t> served;
  auto done = served.get_future();
  std::thread serving([&] {
    auto stopped = server.Serve();
    served.set_value(stopped ? stopped->Finished : 999);
  });
  Connection inFlight(server.Port());
  ASSERT_TRUE(inFlight.Send(Get("/slow/300")));
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  server.Shutdown();
  auto reply = inFlight.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "slow");
  EXPECT_EQ(reply->Header("connection"), "close");
  const bool returned = done.wait_for(20s) == std::future_status::ready;
  if (!returned) server.Stop();
  serving.join();
  EXPECT_TRUE(returned) << "Serve waited for the stop's limit";
  if (returned) {
    EXPECT_EQ(done.get(), 1u);
  }
}

// The teardown test's handler: "/hold/K" holds its serving thread until gate K opens, noting which
// thread it holds; any other target runs the command through the queue.
struct Teardown {
  process::RunQueue& reloads;
  std::shared_ptr<const process::Command> command;
  std::vector<std::shared_future<void>> gates;
  std::atomic<int> calls{0};
  std::thread::id heldOn{};
  std::atomic<int> held{-1};  // the last hold begun, written after heldOn
};

asio::awaitable<void> TeardownHandler(Teardown& t, httpserver::ResponseWriter& w,
                                      const httpserver::Request& r) {
  if (r.Target().starts_with("/hold/")) {
    const int k = std::stoi(std::string(r.Target().substr(6)));
    t.heldOn = std::this_thread::get_id();
    t.held = k;
    t.gates[k].wait();
    co_return;
  }
  ++t.calls;
  const auto result = co_await t.reloads.Run(t.command, r.ReplyDue());
  w.Write(result ? "ran" : "left");
}

// Lines in a file, or 0.
std::size_t LinesIn(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// A server stopped at once and destroyed with everything in flight: a connection idle, and a
// command that runs on one serving thread's loop for requests that wait on every thread's (their
// wake belongs to their own loop), while more requests wait for its place. Each loop's pending
// work goes before any loop does, and the queue lets go of the waits destroyed with them, so that
// nothing is touched once gone (the sanitizers would say). The loop of the thread that called
// Serve, the first torn down, is held while the command starts, so that it runs on a loop torn
// down after it. The command still running is ended with its run.
TEST(Server, DestroyedWithConnectionsAndCommandsInFlight) {
  testsupport::TempHome home;
  const std::filesystem::path runs = home.Root() / "runs";
  const std::filesystem::path longer = home.Root() / "long";
  process::RunQueue reloads(1, {.OutputKept = 1024, .Time = 60s, .Grace = 1s}, 500ms);
  constexpr int kHolds = 20;
  std::vector<std::promise<void>> opens(kHolds);
  Teardown t{reloads,
             std::make_shared<const process::Command>(
                 process::Command{{"sh", "-c",
                                   "echo $$ >> " + runs.string() + "; [ -e " + longer.string() +
                                       " ] && exec sleep 60; sleep 1"},
                                  {}}),
             {}};
  for (auto& open : opens) t.gates.push_back(open.get_future().share());
  const auto openAll = [&] {
    for (auto& open : opens) {
      try {
        open.set_value();
      } catch (const std::future_error&) {  // opened already
      }
    }
  };
  {
    httpserver::Server server(
        [&t](httpserver::ResponseWriter& w, const httpserver::Request& r) {
          return TeardownHandler(t, w, r);
        },
        kPatient, httpserver::kServiceLimits);
    ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
    std::thread serving([&] { server.Serve(); });
    const unsigned short port = server.Port();
    Connection idle(port);
    std::vector<std::unique_ptr<Connection>> holds;
    bool heldFirst = std::thread::hardware_concurrency() < 2;  // no other thread then
    for (int k = 0; k < kHolds && !heldFirst; ++k) {
      holds.push_back(std::make_unique<Connection>(port, 30s));
      ASSERT_TRUE(holds.back()->Send(Get("/hold/" + std::to_string(k))));
      for (int i = 0; i < 500 && t.held != k; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(t.held, k);
      heldFirst = t.heldOn == serving.get_id();
      if (!heldFirst) opens[k].set_value();
    }
    ASSERT_TRUE(heldFirst) << "the first serving thread was never held";
    std::vector<std::unique_ptr<Connection>> posts;
    const auto post = [&] {
      posts.push_back(std::make_unique<Connection>(port, 30s));
      ASSERT_TRUE(posts.back()->Send(Get("/reload")));
    };
    post();
    for (int i = 0; i < 500 && LinesIn(runs) < 1; ++i) std::this_thread::sleep_for(10ms);
    openAll();
    // A moment apart, so that not one thread takes them all.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(5ms);
      post();
    }
    for (int i = 0; i < 500 && t.calls < 9; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(t.calls, 9);
    std::ofstream(longer) << "";
    for (int i = 0; i < 500 && LinesIn(runs) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LinesIn(runs), 2u) << "the waiting requests' command did not start";

    server.Stop();
    serving.join();
  }
  // The command still running was ended with its run, and reaped.
  std::ifstream in(runs);
  pid_t first = 0;
  pid_t second = 0;
  in >> first >> second;
  ASSERT_GT(second, 0);
  EXPECT_NE(::kill(second, 0), 0) << "the command outlived its run";
}

// Answers with the target; for "/hold", once `gate` is opened, holding its serving thread
// meanwhile: nothing else runs on that thread's loop, its accept waiting on the listener it had.
asio::awaitable<void> HoldOrAnswer(std::shared_future<void> gate, httpserver::ResponseWriter& w,
                                   const httpserver::Request& r) {
  if (r.Target() == "/hold") gate.wait();
  w.Write(r.Target());
  co_return;
}

// A move to a new address with several serving threads: each thread's copy of the listener is the
// one socket, so only the last thread to leave it may stop it listening. One thread is held back
// by a handler while the others move: the old listener still takes a connection, which the held
// thread accepts once let go, and serving goes on.
TEST(Server, OnlyTheLastThreadToLeaveAListenerStopsIt) {
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  httpserver::Server server(
      [gate](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        return HoldOrAnswer(gate, w, r);
      },
      kPatient, httpserver::kServiceLimits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  std::promise<std::expected<httpserver::Stopped, errors::Error>> served;
  auto result = served.get_future();
  std::thread serving([&] { served.set_value(server.Serve()); });
  if (std::thread::hardware_concurrency() < 2) {
    open.set_value();
    server.Stop();
    serving.join();
    GTEST_SKIP() << "one serving thread: there is no other to hold back";
  }
  const unsigned short oldPort = server.Port();
  Connection held(oldPort);
  ASSERT_TRUE(held.Send(Get("/hold")));
  // Answered by another thread, since the held one accepts nothing now.
  ASSERT_TRUE(testsupport::Exchange(oldPort, Get("/other")).has_value());

  auto moved = server.MoveTo("127.0.0.1:0");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  const unsigned short newPort = server.Port();
  ASSERT_NE(newPort, oldPort);
  auto onNew = testsupport::Exchange(newPort, Get("/new"));
  ASSERT_TRUE(onNew.has_value());
  Connection meanwhile(oldPort);
  ASSERT_TRUE(meanwhile.Connected()) << "the old listener stopped before the held thread left it";
  ASSERT_TRUE(meanwhile.Send(Get("/meanwhile")));

  open.set_value();
  auto reply = held.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "/hold");
  reply = meanwhile.Read();
  ASSERT_TRUE(reply.has_value()) << "a connection waiting on the old listener was lost";
  EXPECT_EQ(reply->Body, "/meanwhile");
  EXPECT_TRUE(testsupport::Exchange(newPort, Get("/after")).has_value());
  EXPECT_NE(result.wait_for(0s), std::future_status::ready) << "serving ended";
  server.Stop();
  serving.join();
}

TEST(Listener, SplitHostPort) {
  struct Row {
    const char* name;
    std::string_view address;
    std::string host;
    std::string port;
    std::string error;  // empty when the split succeeds
  };
  const Row rows[] = {
      {"host and port", "127.0.0.1:80", "127.0.0.1", "80", ""},
      {"bracketed IPv6", "[::1]:8080", "::1", "8080", ""},
      {"empty host", ":0", "", "0", ""},
      {"service name", "localhost:http", "localhost", "http", ""},
      {"no colon", "127.0.0.1", "", "", "missing port in address"},
      {"empty port", "127.0.0.1:", "", "", "missing port in address"},
      {"too many colons", "127.0.0.1:8080:9", "", "", "too many colons in address"},
      {"IPv6 without brackets", "::1:80", "", "", "too many colons in address"},
      {"unclosed bracket", "[::1", "", "", "missing ']' in address"},
      {"brackets without port", "[::1]", "", "", "missing port in address"},
      {"bracket then empty port", "[::1]:", "", "", "missing port in address"},
      {"text after the bracket", "[::1]x:80", "", "", "missing port in address"},
      {"colons after the bracket", "[::1]:80:90", "", "", "too many colons in address"},
      {"stray opening bracket", "a[b:80", "", "", "unexpected '[' in address"},
      {"stray closing bracket", "a]b:80", "", "", "unexpected ']' in address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto split = httpserver::SplitHostPort(row.address);
    if (!row.error.empty()) {
      ASSERT_FALSE(split.has_value()) << split->Host << " " << split->Port;
      EXPECT_EQ(split.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->Host, row.host);
    EXPECT_EQ(split->Port, row.port);
  }
}

TEST(Listener, OpenFails) {
  struct Row {
    const char* name;
    std::string_view address;
    std::string error;
  };
  const Row rows[] = {
      {"no port", "127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"too many colons", "127.0.0.1:8080:9",
       "listen tcp 127.0.0.1:8080:9: too many colons in address"},
      {"unclosed bracket", "[::1", "listen tcp [::1: missing ']' in address"},
      {"unknown service", "127.0.0.1:no-such-service-xyz",
       "listen tcp 127.0.0.1:no-such-service-xyz: unknown port"},
      {"port out of range", "127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"address of another host", "192.0.2.1:0",
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  asio::io_context context;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = httpserver::OpenListener(context, row.address);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().Message(), row.error);
  }
}

TEST(Listener, PortInUse) {
  asio::io_context context;
  auto first = httpserver::OpenListener(context, "127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string address = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  auto second = httpserver::OpenListener(context, address);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + address + ": bind: address already in use");
}

TEST(Listener, ServiceName) {
  asio::io_context context;
  auto listener = httpserver::OpenListener(context, "127.0.0.1:http-alt");
  if (!listener && listener.error().Message().ends_with("address already in use")) {
    GTEST_SKIP() << "port 8080 is taken";
  }
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  EXPECT_EQ(listener->local_endpoint().port(), 8080);
}

TEST(Listener, EmptyHostTakesLoopback) {
  asio::io_context context;
  auto listener = httpserver::OpenListener(context, ":0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  Connection connection(listener->local_endpoint().port());
  EXPECT_TRUE(connection.Connected());
}

}  // namespace
