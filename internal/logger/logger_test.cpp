#include "logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "budget.hpp"

namespace {

using logger::Priority;

// Sends standard error to a temporary file for the lifetime of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/logger_test.XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Take() {
    Restore();
    return Peek();
  }
  // What has been written so far, standard error still captured.
  std::string Peek() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The service's limits, from the budget, as its main gives them.
constexpr logger::Limits kServiceLimits{.Queue = budget::kLogQueue,
                                        .Line = budget::kLogLine,
                                        .ClientLines = budget::kClientLines,
                                        .Round = budget::kLogRound};

// Sets the log's limits for the lifetime of the object, then puts back those of a program that
// sets none, so that each test has the limits it names when the tests share a process.
class WithLimits {
 public:
  explicit WithLimits(const logger::Limits& limits) { logger::SetLimits(limits); }
  ~WithLimits() { logger::SetLimits(logger::kNoLimits); }
  WithLimits(const WithLimits&) = delete;
  WithLimits& operator=(const WithLimits&) = delete;
};

// The messages of a log without priorities, each line's stamp checked and taken off.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kStamp)) << line;
    messages.push_back(line.substr(std::min<std::size_t>(20, line.size())));
  }
  return messages;
}

}  // namespace

TEST(Logger, FormatsLocalDateTimeThenMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Row {
    const char* name;
    std::string message;
    std::string line;
  };
  const Row rows[] = {
      {"line end added", "zorvik-broker: hello", "2023/11/14 22:13:20 zorvik-broker: hello\n"},
      {"line end kept", "already ends\n", "2023/11/14 22:13:20 already ends\n"},
      {"inner line ends kept", "a\nb", "2023/11/14 22:13:20 a\nb\n"},
      {"empty message", "", "2023/11/14 22:13:20 \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(logger::FormatLine(t, row.message), row.line);
  }
}

TEST(Logger, PrintWritesOneStampedLineToStandardError) {
  CapturedStderr captured;
  logger::Print(Priority::Info, "zorvik-broker: info: hello");
  logger::Print(Priority::Info, "two parts: ", std::string("the rest"));
  logger::Print(Priority::Info, "ends with a line end: ", std::string("yes\n"));
  ASSERT_TRUE(logger::Flush(budget::kLogFlush));
  std::string out = captured.Take();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               R"(zorvik-broker: info: hello\n)"
                                               R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               R"(two parts: the rest\n)"
                                               R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               R"(ends with a line end: yes\n)")))
      << out;
}

// Sends standard error into a pipe for the lifetime of the object; Reader() reads it.
class PipedStderr {
 public:
  explicit PipedStderr(int capacity = 0) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    if (capacity > 0) ::fcntl(ends[1], F_SETPIPE_SZ, capacity);
    readEnd_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~PipedStderr() {
    Restore();
    ::close(readEnd_);
  }
  // Puts standard error back, so that the reader sees the end once the logger is done with it.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // The reader, stalled so far, reads everything as the logger writes it out: what the log held.
  std::string ReaderComesBack() {
    std::string out;
    std::thread reader([&] { out = ReadAll(1 << 16, std::chrono::microseconds(0)); });
    EXPECT_TRUE(logger::Flush(std::chrono::seconds(60)));
    Restore();
    reader.join();
    return out;
  }
  // Reads `chunk` bytes at a time until the end, pausing `pause` after each read.
  std::string ReadAll(std::size_t chunk, std::chrono::microseconds pause) {
    std::string text;
    std::vector<char> buffer(chunk);
    for (;;) {
      const ssize_t n = ::read(readEnd_, buffer.data(), buffer.size());
      if (n <= 0) return text;
      text.append(buffer.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

// Splits a log into its stamped records; a record that does not start with a stamp fails.
std::vector<std::string> Records(const std::string& out, const std::string& big) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < out.size()) {
    EXPECT_TRUE(std::regex_match(out.substr(pos, 20), kStamp)) << "at byte " << pos;
    pos += 20;
    if (out.compare(pos, big.size(), big) == 0) {
      records.push_back("BIG");
      pos += big.size();
      continue;
    }
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size() - 1;
    records.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return records;
}

// Several threads log at once, one of them 1 MiB messages of many lines, into a pipe whose reader
// takes a little at a time, so that the system splits the large writes: every record must come out
// whole, its stamp followed by exactly its own text.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  WithLimits limits({.Queue = budget::kLogQueue,
                     .Line = 2 << 20,  // beyond the big lines: they are written whole
                     .ClientLines = budget::kClientLines,
                     .Round = budget::kLogRound});
  std::string big = "BIG";
  while (big.size() < (1u << 20)) big += "0123456789abcdef0123456789abcdef0123456789abcdef\n";
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;

  PipedStderr piped;
  std::string out;
  std::thread reader([&] { out = piped.ReadAll(4096, std::chrono::microseconds(20)); });
  {
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) logger::Print(Priority::Info, "", std::string(big));
    });
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          logger::Print(Priority::Info, "small " + std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
  }
  EXPECT_TRUE(logger::Flush(std::chrono::seconds(60)));
  piped.Restore();
  reader.join();

  int bigSeen = 0;
  int smallSeen = 0;
  for (const std::string& record : Records(out, big)) {
    if (record == "BIG") {
      ++bigSeen;
    } else {
      ASSERT_TRUE(std::regex_match(record, std::regex(R"(small \d+ \d+)"))) << record.substr(0, 80);
      ++smallSeen;
    }
  }
  EXPECT_EQ(bigSeen, 3);
  EXPECT_EQ(smallSeen, kThreads * kLinesEach);
}

// Nobody reads standard error: Print must still return (were it to wait for the reader, this test
// would never end), lines beyond what may wait are dropped, and once the reader comes back the
// lines kept come out whole and in order, followed by the count of those dropped. Which lines are
// kept depends on when the writer took its first ones (before the pipe filled, each line it took
// made room for a later one), so the test asks only that they are in order and all accounted for.
// The queue is the one given, a quarter of the service's here.
TEST(Logger, StalledReaderHoldsUpNoCaller) {
  constexpr std::size_t kQueue = budget::kLogQueue / 4;
  WithLimits limits({.Queue = kQueue,
                     .Line = budget::kLogLine,
                     .ClientLines = budget::kClientLines,
                     .Round = budget::kLogRound});
  constexpr int kLines = 40000;
  const std::string padding(1000, 'p');
  PipedStderr piped(4096);
  for (int i = 0; i < kLines; ++i) {
    logger::Print(Priority::Info, "line " + std::to_string(i) + " " + padding);
  }
  const std::string out = piped.ReaderComesBack();

  const std::vector<std::string> records = Records(out, "\x01");
  ASSERT_GE(records.size(), 2u);
  const std::regex kept("line (\\d+) p{1000}");
  int last = -1;
  int keptLines = 0;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(records[i], match, kept)) << "record " << i << " is not whole";
    const int number = std::stoi(match[1]);
    ASSERT_GT(number, last) << "record " << i << " out of order";
    last = number;
    ++keptLines;
  }
  // What the queue holds was kept (and the lines the writer had taken, and what the pipe took);
  // the rest was counted.
  EXPECT_GT(keptLines, static_cast<int>(kQueue / 1100));
  EXPECT_LT(keptLines, static_cast<int>(kQueue / 1000) + 10);
  EXPECT_EQ(records.back(), "logger: " + std::to_string(kLines - keptLines) +
                                " lines dropped: the log reader was not keeping up");
}

// The lines of as many failed commands as may run at once, each with as much output as a line
// holds, fit in the service's queue while the reader pauses: none is dropped.
TEST(Logger, ABurstOfFailedCommandsFitsWhileTheReaderPauses) {
  WithLimits limits(kServiceLimits);
  const std::string output(logger::MessageRoom() - std::string("output 99 ").size(), 'o');
  PipedStderr piped(4096);
  for (std::size_t i = 0; i < budget::kCommandsAtOnce; ++i) {
    logger::Print(Priority::Error, "failed " + std::to_string(i));
    logger::Print(Priority::Info, "output " + std::to_string(i) + " ", std::string(output));
  }
  const std::string out = piped.ReaderComesBack();

  const std::vector<std::string> records = Records(out, "\x01");
  ASSERT_EQ(records.size(), 2 * budget::kCommandsAtOnce) << records.back().substr(0, 80);
  for (std::size_t i = 0; i < budget::kCommandsAtOnce; ++i) {
    EXPECT_EQ(records[2 * i], "failed " + std::to_string(i));
    EXPECT_EQ(records[2 * i + 1], "output " + std::to_string(i) + " " + output);
  }
}

// A message longer than a line holds is cut at a character boundary and ends in a mark that
// says how many bytes it lost, so that no line, its priority for the journal counted, passes the
// limit. Lines of 128 bytes leave 104 for the message: 3 for the priority, 20 for the stamp, 1
// for the line end. The mark of a message of 100 to 999 bytes takes 41 of them, so 63 are kept.
TEST(Logger, ALineLongerThanTheLimitIsCutWithAMark) {
  constexpr std::size_t kLine = 128;
  WithLimits limits({.Queue = budget::kLogQueue,
                     .Line = kLine,
                     .ClientLines = budget::kClientLines,
                     .Round = budget::kLogRound});
  ASSERT_EQ(logger::MessageRoom(), 104u);
  constexpr std::size_t kWhole = std::string::npos;
  struct Row {
    const char* name;
    std::string first;
    std::string rest;
    std::size_t kept;  // bytes of the message kept, or kWhole
  };
  const std::string euro = "\xe2\x82\xac";
  const Row rows[] = {
      {"just fits", std::string(104, 'a'), "", kWhole},
      {"just fits, with its own line end", std::string(104, 'a') + "\n", "", kWhole},
      {"one byte over", std::string(105, 'a'), "", 63},
      {"a character across the cut is left out whole", std::string(62, 'a') + euro + "tail",
       std::string(100, 'r'), 62},
      {"cut in the first part", std::string(150, 'f'), "rest", 63},
      {"cut in the rest", "first ", std::string(200, 'r'), 63},
      {"a line end of its own is not counted as cut", std::string(105, 'a') + "\n", "", 63},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedStderr captured;
    if (row.rest.empty()) {
      logger::Print(Priority::Info, row.first);
    } else {
      logger::Print(Priority::Info, row.first, std::string(row.rest));
    }
    ASSERT_TRUE(logger::Flush(budget::kLogFlush));
    const std::string out = captured.Take();
    EXPECT_LE(out.size() + 3, kLine) << out;
    std::string message = row.first + row.rest;
    if (message.ends_with('\n')) message.pop_back();
    const std::vector<std::string> messages = Messages(out);
    ASSERT_EQ(messages.size(), 1u) << out;
    if (row.kept == kWhole) {
      EXPECT_EQ(messages[0], message);
    } else {
      EXPECT_EQ(messages[0], message.substr(0, row.kept) + " ... " +
                                 std::to_string(message.size() - row.kept) +
                                 " more bytes of this line were cut");
    }
  }
}

// Of the lines that clients cause, the first of a round are written, the rest counted; the count
// goes out, at Flush within a round of an hour, with the priority of the most severe line it
// counts (see the journal's test). Other lines neither count against the rate nor wait for it.
TEST(Logger, LinesCausedByClientsBeyondTheRateAreCounted) {
  WithLimits limits({.Queue = budget::kLogQueue,
                     .Line = budget::kLogLine,
                     .ClientLines = 3,
                     .Round = std::chrono::hours(1)});
  CapturedStderr captured;
  for (int i = 0; i < 10; ++i) {
    logger::PrintCausedByClient(Priority::Warning, "client " + std::to_string(i));
  }
  logger::Print(Priority::Error, "the service's own");
  logger::PrintCausedByClient(Priority::Warning, "client 10");
  ASSERT_TRUE(logger::Flush(budget::kLogFlush));
  EXPECT_EQ(Messages(captured.Take()),
            (std::vector<std::string>{
                "client 0", "client 1", "client 2", "the service's own",
                "logger: 8 lines caused by clients were left out: at most 3 every 3600 s are "
                "logged"}));
}

// The count goes out as its round ends, with no further line and no Flush; the next line caused
// by a client begins a new round and is written.
TEST(Logger, TheCountGoesOutAsTheRoundEnds) {
  WithLimits limits({.Queue = budget::kLogQueue,
                     .Line = budget::kLogLine,
                     .ClientLines = 1,
                     .Round = std::chrono::milliseconds(100)});
  CapturedStderr captured;
  for (int i = 0; i < 3; ++i) {
    logger::PrintCausedByClient(Priority::Warning, "client " + std::to_string(i));
  }
  const std::string count =
      "logger: 2 lines caused by clients were left out: at most 1 every 100 ms are logged";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (captured.Peek().find(count) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(captured.Peek().find(count), std::string::npos) << "the count waited for a line";
  logger::PrintCausedByClient(Priority::Warning, "client 3");
  ASSERT_TRUE(logger::Flush(budget::kLogFlush));
  EXPECT_EQ(Messages(captured.Take()), (std::vector<std::string>{"client 0", count, "client 3"}));
}

// With standard error the journal's stream, each line starts with its priority for the journal
// to take off; the text after it is the same.
// Whether standard error is the journal is decided at a process's first line, so this test needs a
// process of its own, as ctest gives every test (alone: --gtest_filter=Logger.TheJournal*).
TEST(Logger, TheJournalGetsEachLinesPriority) {
  WithLimits limits({.Queue = budget::kLogQueue,
                     .Line = budget::kLogLine,
                     .ClientLines = 1,
                     .Round = std::chrono::hours(1)});
  CapturedStderr captured;
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  ASSERT_EQ(::setenv("JOURNAL_STREAM", stream.c_str(), 1), 0);
  logger::Print(Priority::Error, "an error");
  logger::Print(Priority::Warning, "a warning");
  logger::Print(Priority::Info, "information: ", std::string("in two parts"));
  // The count of the lines caused by clients left out takes the most severe of their priorities.
  logger::PrintCausedByClient(Priority::Info, "a client's");
  logger::PrintCausedByClient(Priority::Warning, "left out");
  logger::PrintCausedByClient(Priority::Error, "left out");
  logger::PrintCausedByClient(Priority::Info, "left out");
  ASSERT_TRUE(logger::Flush(budget::kLogFlush));
  ::unsetenv("JOURNAL_STREAM");
  const std::string out = captured.Take();
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(<3>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} an error\n)"
                                       R"(<4>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a warning\n)"
                                       R"(<6>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                       R"(information: in two parts\n)"
                                       R"(<6>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a client's\n)"
                                       R"(<3>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logger: 3 )"
                                       R"(lines caused by clients were left out: at most 1 )"
                                       R"(every 3600 s are logged\n)")))
      << out;
}
