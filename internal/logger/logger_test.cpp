#include "logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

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
  logger::Print("zorvik-broker: info: hello");
  std::string out = captured.Take();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               R"(zorvik-broker: info: hello\n)")))
      << out;
}

// One thread writes a 1 MiB message of many lines while others write short ones: every record
// must come out whole, its stamp followed by exactly its own text.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::string big = "BIG";
  while (big.size() < (1u << 20)) big += "0123456789abcdef0123456789abcdef0123456789abcdef\n";
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;

  CapturedStderr captured;
  {
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) logger::Print(big);
    });
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          logger::Print("small " + std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
  }
  std::string out = captured.Take();

  int bigSeen = 0;
  int smallSeen = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    ASSERT_TRUE(std::regex_match(out.substr(pos, 20), kStamp)) << "at byte " << pos;
    pos += 20;
    if (out.compare(pos, big.size(), big) == 0) {
      pos += big.size();
      ++bigSeen;
      continue;
    }
    std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(small \d+ \d+)"))) << line.substr(0, 80);
    ++smallSeen;
    pos = end + 1;
  }
  EXPECT_EQ(bigSeen, 3);
  EXPECT_EQ(smallSeen, kThreads * kLinesEach);
}
