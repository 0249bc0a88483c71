// What stands at the configuration file's path may be anything: a FIFO, a link to a device. The
// real binary refuses what it must not read with one line, at start-up and on SIGHUP, and neither
// blocks on it nor reads it without end, so that serving goes on meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// 128 MiB: ample for the service to start and serve with every serving thread, while a reader
// that keeps reading /dev/zero runs out of it within a second.
const std::vector<std::string> kAddressSpaceLimit = {"/usr/bin/prlimit", "--as=134217728", "--"};

// More than a service that reads its file within the limit ever holds.
constexpr long kResidentLimitKiB = 256 << 10;

// What stands at the file's path in a row, and the descriptors the row keeps open meanwhile.
struct Arranged {
  std::vector<int> held;
  ~Arranged() {
    for (const int fd : held) ::close(fd);
  }
};

void MakeFifo(const fs::path& path, Arranged&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// A writer that holds the FIFO open and never writes: opening it does not block, reading does.
void MakeFifoWithSilentWriter(const fs::path& path, Arranged& arranged) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  arranged.held.push_back(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(arranged.held.back(), 0);
}

void LinkToDevZero(const fs::path& path, Arranged&) { fs::create_symlink("/dev/zero", path); }

struct Row {
  const char* name;
  std::function<void(const fs::path&, Arranged&)> arrange;
  std::string reason;  // after "unable to read configuration file: open PATH: "
  std::vector<std::string> prefix = {};
};

// Waits (bounded) for the process to exit, and says how it ended; gives up at once, saying so,
// when it holds more than kResidentLimitKiB, as a service reading a device without end would
// otherwise take the machine's memory before the wait is over.
std::string HowItEnded(testsupport::BrokerProcess& broker, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (const auto status = broker.WaitExit(20ms)) return "exit status " + std::to_string(*status);
    if (::kill(broker.Pid(), 0) != 0) return "ended by a signal";
    const long resident = faults::ResidentKiB(broker.Pid());
    if (resident > kResidentLimitKiB) {
      return "still running, holding " + std::to_string(resident) + " KiB";
    }
  }
  return "still running after " + std::to_string(limit.count()) + " ms";
}

TEST(ConfigFile, StartUpRefusesWhatItMustNotReadWithOneLine) {
  const Row rows[] = {
      {"a FIFO with no writer", MakeFifo, "not a regular file (a FIFO)"},
      {"a link to /dev/zero", LinkToDevZero, "not a regular file (a character device)"},
      {"a link to /dev/zero, under an address-space limit", LinkToDevZero,
       "not a regular file (a character device)", kAddressSpaceLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (kSanitized && !row.prefix.empty()) continue;  // no address-space limit applies
    testsupport::TempHome home;
    home.WriteScript("nsd-control", "exit 0");
    Arranged arranged;
    ASSERT_NO_FATAL_FAILURE(row.arrange(home.ConfigPath(), arranged));
    testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, row.prefix);
    EXPECT_EQ(HowItEnded(broker, 10s), "exit status 1") << broker.Log();
    EXPECT_EQ(broker.AllMessages(),
              std::vector<std::string>{"zorvik-broker: unable to read configuration file: open " +
                                       home.ConfigPath().string() + ": " + row.reason});
  }
}

// One POST on the connection and its reply, or what came instead.
std::string Post(testsupport::Connection& connection) {
  if (!connection.Send(faults::Request("POST", "/reload"))) return "the connection broke";
  const auto reply = connection.Read();
  return reply ? std::to_string(reply->Status) : "no reply";
}

// Each POST on a connection of its own thread, so that all wait at once and the wait is bounded
// by one connection's limit, not the sum of them.
std::vector<std::string> PostOnEach(std::vector<std::unique_ptr<testsupport::Connection>>& all) {
  std::vector<std::string> got(all.size());
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < all.size(); ++i) {
      clients.emplace_back([&got, &all, i] { got[i] = Post(*all[i]); });
    }
  }
  return got;
}

// On SIGHUP, a file that would block or never end is refused with the line that says why, while
// the kept-alive connections of every serving thread, the one that handled the signal included,
// are all answered.
TEST(ConfigFile, SighupRefusesWhatItMustNotReadAndServesOn) {
  constexpr std::size_t kConnections = 16;  // spread over every serving thread
  const Row rows[] = {
      {"a FIFO with no writer", MakeFifo, "not a regular file (a FIFO)"},
      {"a FIFO with a writer that never writes", MakeFifoWithSilentWriter,
       "not a regular file (a FIFO)"},
      {"a link to /dev/zero, under an address-space limit", LinkToDevZero,
       "not a regular file (a character device)", kAddressSpaceLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (kSanitized && !row.prefix.empty()) continue;  // no address-space limit applies
    testsupport::TempHome home;
    home.WriteConfig(faults::Config("/reload"));
    home.WriteScript("nsd-control", "exit 0");
    testsupport::BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, row.prefix);
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();
    // One at a time, each answered before the next connects: the serving threads, all idle each
    // time, race for every connection, rather than one of them taking a whole burst at once.
    std::vector<std::unique_ptr<testsupport::Connection>> connections;
    for (std::size_t i = 0; i < kConnections; ++i) {
      connections.push_back(std::make_unique<testsupport::Connection>(port));
      ASSERT_EQ(Post(*connections.back()), "200") << "connection " << i;
    }

    fs::remove(home.ConfigPath());
    Arranged arranged;
    ASSERT_NO_FATAL_FAILURE(row.arrange(home.ConfigPath(), arranged));
    ASSERT_EQ(::kill(broker.Pid(), SIGHUP), 0);
    EXPECT_EQ(broker.WaitForMessages(1),
              std::vector<std::string>{
                  "zorvik-broker: error: the configuration file was refused, the one in use "
                  "serves on: unable to read configuration file: open " +
                  home.ConfigPath().string() + ": " + row.reason});
    EXPECT_EQ(PostOnEach(connections), std::vector<std::string>(kConnections, "200"));
  }
}

}  // namespace
