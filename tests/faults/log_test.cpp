// The log as the journal takes it: no line longer than the journal's longest, whatever a command
// prints, and a flood of requests that each cost a line kept to a few lines a second, while a
// failed reload still logs both its lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BrokerProcess;
using testsupport::TempHome;

// One line of the log as the journal reads it: its priority, and its message without the stamp.
struct JournalLine {
  int Priority;
  std::string Message;
  std::size_t Length;  // the whole line's bytes, its priority and line end included
};

// Standard error as the journal's stream (JOURNAL_STREAM naming a file of the home), so that each
// line carries its priority, as under systemd.
class JournalFile {
 public:
  explicit JournalFile(const TempHome& home) : path_(home.Root() / "journal") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat status {};
    EXPECT_EQ(::fstat(fd_, &status), 0);
    env_ = "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  ~JournalFile() { Close(); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  int Fd() const { return fd_; }
  const std::string& Env() const { return env_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The lines written, each "<N>YYYY/MM/DD HH:MM:SS message"; one that is not fails the test.
  std::vector<JournalLine> Lines() const {
    // Only the start is matched with an expression: std::regex recurses once a character, and
    // would run out of stack on a line of 48 KiB.
    static const std::regex kStart(R"(<\d>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    constexpr std::size_t kStartLength = 23;
    std::vector<JournalLine> lines;
    std::istringstream text(testsupport::ReadFile(path_));
    for (std::string line; std::getline(text, line);) {
      if (!std::regex_match(line.substr(0, kStartLength), kStart)) {
        ADD_FAILURE() << "not a line of the service's: " << line.substr(0, 200);
        continue;
      }
      lines.push_back({line[1] - '0', line.substr(kStartLength), line.size() + 1});
    }
    return lines;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string env_;
};

// Stops the service gracefully, so that its last lines and counts are written.
void Stop(BrokerProcess& broker) {
  ASSERT_EQ(::kill(broker.Pid(), SIGTERM), 0);
  ASSERT_EQ(broker.WaitExit(), 0);
}

// A command's output that, escaped, would pass the longest line the journal takes: the line
// shows as much of it as fits that line, no more, and the line after it counts exactly the bytes
// it left out. The journal breaks a longer line into records and reads a "<N>" at the start of
// the rest as that record's priority: text shaped like the service's error line, placed where it
// would have broken the line before (after 49,152 bytes of the line: 3 of priority, 20 of stamp,
// 45 of the line's own words, 49,084 of output), would have become a record at error priority.
TEST(Log, ACommandsOutputNeverPassesTheJournalsLongestLine) {
  const std::string forged = "<3>zorvik-broker: error: unable to execute nsd-control, error was: ";
  struct Row {
    const char* name;
    std::string output;
    std::string shownByte;  // how each byte of the output shown appears in the line
  };
  const Row rows[] = {
      {"text shaped like the service's error line where the journal broke the line",
       std::string(49084, 'x') + forged + "forged\n" + std::string(20000, 'x') + "\n", "x"},
      {"control bytes that escaping makes six times longer", std::string(65536, '\x01'), "\\u0001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(faults::Config("/reload"));
    std::ofstream(home.Root() / "output", std::ios::binary) << row.output;
    home.WriteScript("nsd-control", R"(cat "$(dirname "$0")/../output"; exit 1)");
    JournalFile journal(home);
    BrokerProcess broker(home, testsupport::StubPath(home), {}, journal.Fd(), {}, {journal.Env()});
    journal.Close();
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0);
    auto reply = testsupport::Exchange(port, faults::Request("POST", "/reload"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 500);
    Stop(broker);

    const std::vector<JournalLine> lines = journal.Lines();
    for (const JournalLine& line : lines) {
      EXPECT_LE(line.Length, budget::kLogLine) << line.Message.substr(0, 100);
    }
    // The service's lines and no other: the listening line, the failure's three, the stop's.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].Message, faults::kErrorWas + "exit status 1");
    const JournalLine& output = lines[2];
    ASSERT_TRUE(output.Message.starts_with(faults::kOutputWas));
    const std::string shown = output.Message.substr(faults::kOutputWas.size());
    const std::size_t shownBytes = shown.size() / row.shownByte.size();
    std::string expected;
    for (std::size_t i = 0; i < shownBytes; ++i) expected += row.shownByte;
    // Compared whole, shown in part: a line of 48 KiB says nothing in a failure's message.
    EXPECT_TRUE(shown == expected)
        << "the output's line holds more than the output's beginning, ending: "
        << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 120));
    // As much as fits: one more byte shown would pass the longest line.
    EXPECT_GT(output.Length + row.shownByte.size(), budget::kLogLine);
    EXPECT_EQ(lines[3].Message,
              "zorvik-broker: info: " + std::to_string(row.output.size() - shownBytes) +
                  " more bytes of nsd-control output were left out");
    EXPECT_TRUE(lines[4].Message.starts_with("zorvik-broker: info: stopped on SIGTERM"))
        << lines[4].Message;
  }
}

// A command's output with the characters at which log viewers break a line (U+2028, U+2029) or
// reorder the text after them (the bidirectional controls): each is shown escaped, never raw, so
// that the line reads as the command wrote it.
TEST(Log, SeparatorsAndBidirectionalControlsInOutputAreEscaped) {
  TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  std::ofstream(home.Root() / "output", std::ios::binary)
      << "zone\xe2\x80\xa8next\xe2\x80\xa9para\xe2\x80\xaertl\xe2\x81\xa6iso\xe2\x81\xa9"
         "end \xc2\xa0.";
  home.WriteScript("nsd-control", R"(cat "$(dirname "$0")/../output"; exit 1)");
  BrokerProcess broker(home, testsupport::StubPath(home));
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  auto reply = testsupport::Exchange(port, faults::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  EXPECT_EQ(broker.WaitForMessages(2),
            (std::vector<std::string>{faults::kErrorWas + "exit status 1",
                                      faults::kOutputWas +
                                          R"(zone\u2028next\u2029para\u202ertl\u2066iso\u2069end )"
                                          "\xc2\xa0."}));
  Stop(broker);
}

// One client, 4 kept-alive connections, each sending GETs to the reload path pipelined 32 at a
// time for 10 s: thousands of "bad connect method" lines, were each written. They are written a
// few a second with a count of the rest each second, which, with the last count (sent as its
// round ends, or at the stop), accounts for every GET; a POST that fails meanwhile still logs
// both its lines.
TEST(Log, AFloodOfRefusedMethodsCostsAFewLinesASecond) {
  constexpr int kConnections = 4;
  constexpr int kPipelined = 32;
  constexpr auto kFlood = 10s;
  TempHome home;
  home.WriteConfig(faults::Config("/reload"));
  home.WriteScript("nsd-control", "echo the zone was not reloaded; exit 1");
  JournalFile journal(home);
  BrokerProcess broker(home, testsupport::StubPath(home), {}, journal.Fd(), {}, {journal.Env()});
  journal.Close();
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);

  std::string batch;
  for (int i = 0; i < kPipelined; ++i) batch += faults::Request("GET", "/reload");
  std::atomic<long> refused{0};  // GETs answered 405
  std::atomic<int> broken{0};    // connections that broke off
  const auto end = std::chrono::steady_clock::now() + kFlood;
  std::vector<std::jthread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      testsupport::Connection connection(port);
      // Bounded by the time, and by a count far beyond what 10 s allow.
      for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < end; ++round) {
        if (!connection.Send(batch)) {
          ++broken;
          return;
        }
        for (int i = 0; i < kPipelined; ++i) {
          auto reply = connection.Read();
          if (!reply || reply->Status != 405) {
            ++broken;
            return;
          }
          ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(kFlood / 2);
  auto reply = testsupport::Exchange(port, faults::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  clients.clear();
  EXPECT_EQ(broken, 0);
  Stop(broker);

  std::vector<JournalLine> lines = journal.Lines();
  ASSERT_GE(lines.size(), 2u);
  // The listening line and the stop's are not the flood's.
  lines.erase(lines.begin());
  lines.pop_back();
  const std::regex kCount(
      R"(logger: (\d+) lines caused by clients were left out: at most \d+ a second are logged)");
  long written = 0;
  long counted = 0;
  int failureLines = 0;
  for (const JournalLine& line : lines) {
    std::smatch match;
    if (line.Message == "zorvik-broker: error: bad connect method: GET") {
      ++written;
    } else if (std::regex_match(line.Message, match, kCount)) {
      counted += std::stol(match[1]);
      EXPECT_EQ(line.Priority, 3) << "the count of error lines is an error";
    } else if (line.Message == faults::kErrorWas + "exit status 1") {
      EXPECT_EQ(line.Priority, 3);
      ++failureLines;
    } else if (line.Message == faults::kOutputWas + "the zone was not reloaded") {
      ++failureLines;
    } else {
      ADD_FAILURE() << "unexpected line: " << line.Message;
    }
  }
  // Without a rate, every GET would have its line: more than the check below allows.
  ASSERT_GT(refused, 1000) << "too few GETs to flood the log";
  EXPECT_LT(lines.size(), 100u) << refused << " GETs";
  EXPECT_EQ(written + counted, refused) << "GETs neither logged nor counted";
  EXPECT_EQ(failureLines, 2) << "the failed POST's lines were lost in the flood";
  std::printf(
      "figures: %ld GETs refused in 10 s on %d connections: %zu lines, %ld of them "
      "written, %ld counted\n",
      refused.load(), kConnections, lines.size(), written, counted);
}

}  // namespace
