// What requests hold while they are read, counted as it is held: the buffers and the parser's
// fields of all connections together stay within the request memory's total, however a header is
// made; and when one client holds all of it, other clients' requests still find room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // quarantine and shadow memory make the resident size grow
#else
constexpr bool kSanitized = false;
#endif

// `count` field lines of `size` bytes each, line end included (4 at the least: "a:" and it).
std::string Fields(int count, std::size_t size) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "a:" + std::string(size - 4, 'v') + "\r\n";
  return fields;
}

// The 503s the log tells of, once a round.
int RefusedForMemory(const testsupport::BrokerProcess& broker) {
  const std::regex full(
      "http: request memory full \\(8 MiB held by unfinished requests\\): refused ([0-9]+) "
      "requests with 503");
  int said = 0;
  for (const std::string& message : broker.Messages()) {
    std::smatch match;
    if (std::regex_match(message, match, full)) said += std::stoi(match[1]);
  }
  return said;
}

// Thousands of clients whose headers would hold far more than the total: a header of one long
// field that never ends; whole headers, of the most fields allowed or of thousands of tiny ones,
// whose bodies never come; headers of a thousand tiny fields in one read, or of the most fields
// allowed in one read (which the parser takes whole, the buffer keeping nothing), that never end.
// Whatever the shape, the service holds the total and a little more: those past it are refused
// (with 503 for want of memory, a line a round saying how many), and a request that comes whole is
// answered meanwhile.
TEST(RequestMemory, HeadersHoldNoMoreThanTheTotalWhateverTheirShape) {
  constexpr int kClients = 3500;
  struct Row {
    const char* name;
    std::string request;
  };
  const Row rows[] = {
      {"30 KiB of one field, unfinished",
       "GET / HTTP/1.1\r\nHost: test\r\nX-Padding: " + std::string(30 << 10, 'a')},
      {"a hundred fields of 300 bytes, whole, announcing a body never sent",
       "GET /other HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n" + Fields(98, 300) +
           "\r\n"},
      {"28 KiB of tiny fields, whole, announcing a body never sent",
       "GET /other HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n" + Fields(7000, 4) +
           "\r\n"},
      {"4 KiB of tiny fields in one read, unfinished",
       "GET / HTTP/1.1\r\nHost: test\r\n" + Fields(1000, 4)},
      {"a hundred fields of 40 bytes in one read, unfinished",
       "GET / HTTP/1.1\r\nHost: test\r\n" + Fields(98, 40)},
  };
  faults::RaiseDescriptorLimit();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempHome home;
    home.WriteConfig(faults::Config("/reload"));
    home.WriteScript("nsd-control", "exit 0");
    testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1,
                                      {"/usr/bin/prlimit", "--nofile=4096:4096", "--"});
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();
    ASSERT_TRUE(testsupport::Exchange(port, Request("GET", "/other")).has_value());
    const long idle = faults::ResidentKiB(broker.Pid());

    std::vector<std::unique_ptr<Connection>> clients;
    long peak = idle;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Connection>(port, 10s));
      clients.back()->Send(row.request);  // may break off once the service has refused it
      if (i % 100 == 0) peak = std::max(peak, faults::ResidentKiB(broker.Pid()));
    }
    auto post = testsupport::Exchange(port, Request("POST", "/reload"));
    ASSERT_TRUE(post.has_value()) << broker.Log().substr(0, 2000);
    EXPECT_EQ(post->Status, 200);
    peak = std::max(peak, faults::ResidentKiB(broker.Pid()));

    int refused = 0;
    for (auto& client : clients) {
      std::string reply;
      client->Closed(&reply);
      refused += reply.starts_with("HTTP/1.1 503 ");
    }
    int said = 0;
    EXPECT_TRUE(faults::WaitUntil(
        [&] {
          said = RefusedForMemory(broker);
          return said >= refused;
        },
        5s))
        << "refused " << refused << ", said " << said << "\n"
        << broker.Log().substr(0, 2000);
    EXPECT_EQ(said, refused);
    // 8 MiB for the requests beside the 2.8 KiB each connection holds anyway; unbounded, the
    // fields of a whole header of tiny ones held some 550 KiB a connection.
    if (!kSanitized) {
      EXPECT_LT(peak - idle, 32L << 10) << "KiB above the idle service's " << idle;
    }
    std::printf(
        "figures: %s: %d clients, %d refused with 503; resident memory %ld KiB, at most "
        "%ld KiB above idle\n",
        row.name, kClients, refused, idle, peak - idle);
  }
}

// Thousands of headers that come in two parts, 6 MiB in all while they wait for their ends, fit
// within the total: none is refused, and each is answered once it ends.
TEST(RequestMemory, HeadersWithinTheTotalAreHeldNotRefused) {
  constexpr int kClients = 2000;
  const std::string begun =
      "GET /other HTTP/1.1\r\nHost: test\r\nX-Padding: " + std::string(3000, 'p');
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(service.Port(), 10s));
    ASSERT_TRUE(clients.back()->Send(begun));
  }
  // Every header ended before any reply is read: the last is ended well within the read
  // timeout of its first bytes, however slowly a sanitized build answers.
  for (auto& client : clients) client->Send("\r\n\r\n");
  int notFound = 0;
  for (auto& client : clients) {
    auto reply = client->Read();
    notFound += reply.has_value() && reply->Status == 404;
  }
  EXPECT_EQ(notFound, kClients) << service.Broker().Log().substr(0, 2000);
  std::this_thread::sleep_for(1500ms);  // a round, for its line should it have refused any
  EXPECT_EQ(RefusedForMemory(service.Broker()), 0);
}

// One client that holds what request memory it can, as fast as it can: `big` connections each
// with 31 KiB of a header it never finishes, `small` ones with a few bytes, each replaced as soon
// as the service lets it go.
class MemoryHog {
 public:
  MemoryHog(unsigned short port, int big, int small) : port_(port), fds_(big + small, -1) {
    big_ = big;
    thread_ = std::thread([this] { Run(); });
  }
  ~MemoryHog() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections the service let go, each replaced.
  int Replaced() const { return replaced_; }

 private:
  void Open(std::size_t i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const std::string& sent = static_cast<int>(i) < big_ ? kBig : kSmall;
    timeval patience{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    [[maybe_unused]] const ssize_t n = ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    fds_[i] = fd;
  }

  // Bounded by the test: at most a minute.
  void Run() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] < 0) Open(i);
      }
      std::vector<pollfd> polls;
      for (const int fd : fds_) polls.push_back({fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 5);
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (fds_[i] >= 0 && polls[i].revents != 0) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++replaced_;
        }
      }
    }
  }

  const std::string kBig =
      "GET / HTTP/1.1\r\nHost: hog\r\nX-Padding: " + std::string(31 << 10, 'h');
  const std::string kSmall = "GET / HT";
  const unsigned short port_;
  std::vector<int> fds_;
  int big_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> replaced_{0};
  std::thread thread_;
};

// While one client holds the whole request memory and replaces at once every connection that is
// let go, other clients' POSTs with headers of 5 KiB, more than one read, still get room: sent
// whole, or in two pieces a few milliseconds apart split within a line, at most one in a hundred
// is refused. The connections that have held most, longest give way, not the newcomer.
TEST(RequestMemory, OneClientHoldingItAllLocksNoOtherOut) {
  faults::RaiseDescriptorLimit();
  faults::Service service("exit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  MemoryHog hog(service.Port(), 260, 600);
  // The hog fills the memory first: the 503s it meets are its own.
  ASSERT_TRUE(faults::WaitUntil([&] { return RefusedForMemory(service.Broker()) > 0; }, 20s))
      << service.Broker().Log().substr(0, 2000);

  const std::string header =
      "POST /reload HTTP/1.1\r\nHost: caller\r\nX-Signature: " + std::string(5000, 's') +
      "\r\nContent-Length: 0\r\n\r\n";
  struct Row {
    const char* name;
    std::size_t split;  // where the header is cut in two, 0 for not at all
  };
  const Row rows[] = {
      {"sent whole", 0},
      {"in two pieces 5 ms apart, cut within a line", header.size() / 2},
  };
  constexpr int kPosts = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int answered = 0;
    for (int i = 0; i < kPosts; ++i) {
      Connection post(service.Port(), 10s);
      if (row.split == 0) {
        post.Send(header);
      } else {
        post.Send(std::string_view(header).substr(0, row.split));
        std::this_thread::sleep_for(5ms);
        post.Send(std::string_view(header).substr(row.split));
      }
      auto reply = post.Read();
      answered += reply.has_value() && reply->Status == 200;
    }
    EXPECT_GE(answered, kPosts - 1) << service.Broker().Log().substr(0, 2000);
    std::printf(
        "figures: %s: %d of %d POSTs answered 200 while the hog held the memory (it was "
        "let go %d times)\n",
        row.name, answered, kPosts, hog.Replaced());
  }
}

}  // namespace
