// Reloads while another client churns connections that the service refuses and closes: every
// command that succeeds is answered 200, however the closes and the commands interleave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The start of a request whose header never ends: 30 KiB of one field, less than the header's
// limit. Read, it holds 32 KiB of the service's request memory.
std::string UnfinishedHeader() {
  return "GET / HTTP/1.1\r\nHost: test\r\nX-Padding: " + std::string(30 << 10, 'a');
}

// A new connection to 127.0.0.1:port that has sent `first`, and no longer blocks; -1 when it
// could not be made or could not send it within a second.
int Connect(unsigned short port, const std::string& first) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{1, 0};  // a full accept queue makes connect wait, a full buffer send
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nonBlocking = 1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()) ||
      ::ioctl(fd, FIONBIO, &nonBlocking) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the service has sent (into `text`, when given); true once it has ended the
// connection (its end, or a reset).
bool Ended(int fd, std::string* text = nullptr) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (text != nullptr) text->append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// Holds request memory full: `count` connections, each having sent an unfinished header. Those
// the service takes while memory has room hold it until the read timeout; those it refuses, or
// drops at the read timeout, are replaced a second later. Runs on a thread of its own until
// destroyed.
class MemoryHolders {
 public:
  MemoryHolders(unsigned short port, std::size_t count)
      : port_(port), count_(count), thread_([this] { Run(); }) {}
  ~MemoryHolders() {
    stop_ = true;
    thread_.join();
  }
  MemoryHolders(const MemoryHolders&) = delete;
  MemoryHolders& operator=(const MemoryHolders&) = delete;

 private:
  void Run() {
    const std::string header = UnfinishedHeader();
    std::vector<int> held(count_, -1);
    std::vector<Clock::time_point> reopen(count_);
    std::vector<pollfd> polls(count_);
    while (!stop_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < count_; ++i) {
        if (held[i] < 0 && now >= reopen[i]) held[i] = Connect(port_, header);
        polls[i] = {held[i], POLLIN, 0};
      }
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < count_; ++i) {
        if (polls[i].revents != 0 && Ended(held[i])) {
          ::close(held[i]);
          held[i] = -1;
          reopen[i] = Clock::now() + 1s;
        }
      }
    }
    for (const int fd : held) {
      if (fd >= 0) ::close(fd);
    }
  }

  const unsigned short port_;
  const std::size_t count_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections refused, in rounds: `count` connections at once, each sending an unfinished header;
// once they have their refusals (503 while request memory is full and none gives way to them,
// 431 once their header grows too large), each sends on until the service ends it, which it does
// once it has read and dropped what it drops behind a refusal: the service closes them all in the
// middle of their sending, more of it arriving as it closes them. Runs on a thread of its own
// until destroyed.
class RefusedRounds {
 public:
  RefusedRounds(unsigned short port, std::size_t count)
      : port_(port), count_(count), thread_([this] { Run(); }) {}
  ~RefusedRounds() {
    stop_ = true;
    thread_.join();
  }
  RefusedRounds(const RefusedRounds&) = delete;
  RefusedRounds& operator=(const RefusedRounds&) = delete;

  long Opened() const { return opened_; }
  long Refused() const { return refused_; }

 private:
  void Run() {
    const std::string header = UnfinishedHeader();
    const std::string more(64 << 10, 'a');
    while (!stop_) {
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < count_; ++i) {
        const int fd = Connect(port_, header);
        if (fd >= 0) polls.push_back({fd, POLLIN | POLLOUT, 0});
      }
      opened_ += static_cast<long>(polls.size());
      // The refusals (within 100 ms), then every connection sends at once until the service has
      // ended it (within two seconds).
      std::vector<std::string> replies(polls.size());
      for (const auto end = Clock::now() + 100ms; Clock::now() < end;) {
        std::size_t replied = 0;
        for (std::size_t i = 0; i < polls.size(); ++i) {
          Ended(polls[i].fd, &replies[i]);
          replied += !replies[i].empty();
        }
        if (replied == polls.size()) break;
        std::this_thread::sleep_for(1ms);
      }
      std::vector<bool> ended(polls.size(), false);
      for (const auto end = Clock::now() + 2s; Clock::now() < end;) {
        std::size_t sending = 0;
        for (std::size_t i = 0; i < polls.size(); ++i) {
          if (ended[i]) continue;
          const ssize_t n = ::send(polls[i].fd, more.data(), more.size(), MSG_NOSIGNAL);
          ended[i] =
              (n < 0 && errno != EAGAIN && errno != EINTR) || Ended(polls[i].fd, &replies[i]);
          sending += !ended[i];
        }
        if (sending == 0) break;
        ::poll(polls.data(), polls.size(), 10);
      }
      for (const std::string& reply : replies) {
        refused_ += reply.starts_with("HTTP/1.1 503") || reply.starts_with("HTTP/1.1 431");
      }
      for (const pollfd& p : polls) ::close(p.fd);
    }
  }

  const unsigned short port_;
  const std::size_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> refused_{0};
  std::thread thread_;
};

struct Tally {
  std::atomic<long> answered{0};  // replies of any status
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};  // 500
  std::atomic<long> other{0};
  std::atomic<long> lost{0};  // a POST with no reply, its connection broken
};

// POSTs one after another on one kept-alive connection until `target` POSTs have been answered
// in all or `end` has passed.
void PostUntil(unsigned short port, long target, Clock::time_point end, Tally& tally) {
  testsupport::Connection connection(port, 30s);
  while (tally.answered < target && Clock::now() < end) {
    if (!connection.Send(faults::Request("POST", "/reload"))) {
      ++tally.lost;
      return;
    }
    const auto reply = connection.Read();
    if (!reply) {
      ++tally.lost;
      return;
    }
    ++tally.answered;
    (reply->Status == 200 ? tally.ok : reply->Status == 500 ? tally.failed : tally.other)++;
  }
}

// Request memory held full by unfinished headers, and rounds of connections refused with 503
// that the service closes while their clients still send; meanwhile as many clients as there are
// command places POST one after another, each POST a command of its own, with a stub that always
// exits 0. Every command succeeds, so every POST is answered 200 and nothing is logged as an
// error: a command is ended only at its time limit, never because of the closes around it.
// (Such closes once had a few commands in a thousand killed within milliseconds of their start.)
TEST(Churn, EveryCommandThatSucceedsIsAnswered200UnderAChurnOfRefusedConnections) {
  constexpr long kCommands = 10000;
  faults::RaiseDescriptorLimit();
  // ${0%/*}, not $(dirname "$0"): a command substitution would cost each command a process more.
  faults::Service service(R"(echo x >> "${0%/*}/../calls")");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();

  Tally tally;
  const auto start = Clock::now();
  long opened = 0;
  long refused = 0;
  {
    // More unfinished headers than the request memory holds: those refused fill any room left.
    MemoryHolders holders(service.Port(), budget::kRequestMemory / (32 << 10) + 64);
    RefusedRounds churn(service.Port(), 16);
    std::vector<std::thread> posters;
    for (std::size_t i = 0; i < budget::kCommandsAtOnce; ++i) {
      posters.emplace_back(PostUntil, service.Port(), kCommands, start + 100s, std::ref(tally));
    }
    for (std::thread& poster : posters) poster.join();
    opened = churn.Opened();
    refused = churn.Refused();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const std::size_t commands = service.Calls().size();
  std::printf(
      "figures: %ld POSTs answered in %.1f s, %zu commands run; %ld answered 200, %ld 500, %ld "
      "otherwise, %ld lost; the churn opened %ld connections, %ld refused\n",
      tally.answered.load(), seconds, commands, tally.ok.load(), tally.failed.load(),
      tally.other.load(), tally.lost.load(), opened, refused);
  EXPECT_GE(tally.answered, kCommands) << "the POSTs were not all answered within 100 s";
  EXPECT_GE(commands, static_cast<std::size_t>(kCommands));
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_GT(refused, 0) << "the churn was never refused";
  std::vector<std::string> errors =
      faults::MessagesStartingWith(service.Broker(), "zorvik-broker: error: ");
  if (errors.size() > 4) errors.resize(4);  // the first few say enough
  EXPECT_EQ(errors, std::vector<std::string>{});
}

}  // namespace
