// Hundreds of clients that send a request's headers a byte at a time lose their connections at
// the read timeout (5 s from accept, however the bytes trickle), while other clients are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SlowClient {
  int fd = -1;
  bool closed = false;
  std::string received;  // anything the service sent before closing

  SlowClient() = default;
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() {
    if (fd >= 0) ::close(fd);
  }
};

bool Open(SlowClient& client, unsigned short port) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string_view start = "POST /reload HTTP/1.1\r\nHost: test\r\nX-Slow: ";
  return ::send(client.fd, start.data(), start.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(start.size());
}

// Reads what is there; marks the client closed at the end of the stream or an error.
void Drain(SlowClient& client) {
  char chunk[4096];
  const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    client.received.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    client.closed = true;
  }
}

TEST(SlowClients, TricklingRequestsAreCutWhileOthersAreAnswered) {
  constexpr int kSlow = 300;
  constexpr int kRounds = 150;  // of 200 ms: 30 s at most, the timeout six times over
  faults::RaiseDescriptorLimit();
  faults::Service service(faults::kRecordCall + "\nexit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();

  std::vector<SlowClient> slow(kSlow);
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(Open(slow[i], service.Port())) << "client " << i;
  const auto start = Clock::now();

  int ordinary = 0;
  int answered = 0;
  int answeredWhileSlowOpen = 0;
  int closedEarly = 0;  // in the first two seconds, well before the timeout
  int open = kSlow;
  for (int round = 0; round < kRounds && open > 0; ++round) {
    std::vector<pollfd> waiting;
    for (const SlowClient& client : slow) {
      if (!client.closed) waiting.push_back({client.fd, POLLIN, 0});
    }
    ::poll(waiting.data(), waiting.size(), 200);
    for (SlowClient& client : slow) {
      if (client.closed) continue;
      Drain(client);
      if (!client.closed && ::send(client.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        client.closed = true;
      }
      if (client.closed) {
        --open;
        if (Clock::now() - start < 2s) ++closedEarly;
      }
    }
    if (round % 2 == 0) {
      ++ordinary;
      auto reply = testsupport::Exchange(service.Port(), faults::Request("POST", "/reload"));
      if (reply && reply->Status == 200) {
        ++answered;
        if (open > 0) ++answeredWhileSlowOpen;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(open, 0) << "slow clients still connected";
  EXPECT_EQ(closedEarly, 0) << "connections cut before the read timeout";
  for (const SlowClient& client : slow)
    EXPECT_EQ(client.received, "") << "a reply to a slow client";
  EXPECT_EQ(answered, ordinary);
  EXPECT_GT(answeredWhileSlowOpen, 0);
  // Only the ordinary requests reached the command; the slow clients were logged a line a round,
  // not a line each.
  EXPECT_EQ(service.Calls().size(), static_cast<std::size_t>(ordinary));
  const std::regex dropped(
      "http: ([0-9]+) connections dropped at the read timeout with part of a request");
  int said = 0;
  ASSERT_TRUE(faults::WaitUntil(
      [&] {
        said = 0;
        for (const std::string& message : service.Broker().Messages()) {
          std::smatch match;
          if (std::regex_match(message, match, dropped)) said += std::stoi(match[1]);
        }
        return said >= kSlow;
      },
      5s));
  EXPECT_EQ(said, kSlow);
  for (const std::string& message : service.Broker().Messages()) {
    EXPECT_TRUE(std::regex_match(message, dropped)) << message;
  }
  EXPECT_LT(service.Broker().Messages().size(), 10u) << "not a line a round";
  std::printf(
      "figures: %d trickling connections cut after %.1f s, %d of %d ordinary requests "
      "answered meanwhile\n",
      kSlow, seconds, answeredWhileSlowOpen, ordinary);
}

}  // namespace

namespace {

// A client that sends a request and resets the connection before the service has accepted it:
// the service can no longer read its address, and the log says so rather than naming a client
// at 0.0.0.0:0.
TEST(SlowClients, AClientGoneBeforeItsAddressIsReadIsNotLoggedAsZero) {
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  ASSERT_TRUE(faults::Pause(service.Pid()));
  {
    testsupport::Connection connection(service.Port());
    ASSERT_TRUE(connection.Send(faults::Request("GET", "/other")));
    connection.Reset();
  }
  ASSERT_EQ(::kill(service.Pid(), SIGCONT), 0);
  const auto messages = service.Broker().WaitForMessages(1, 5s);
  ASSERT_EQ(messages.size(), 1u) << service.Broker().Log();
  EXPECT_TRUE(messages[0].starts_with(
      "http: reply to a client that left before its address was read not sent: "))
      << messages[0];
  EXPECT_EQ(messages[0].find("0.0.0.0"), std::string::npos);
}

}  // namespace
