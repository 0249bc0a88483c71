#include "config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

#include "budget.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::size_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// A configuration of exactly `size` bytes that sets ZoneName in its last member.
std::string FileOfSize(std::size_t size) {
  const std::string head = R"({"Comment":")";
  const std::string tail = R"(","ZoneName":"example.org"})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// Runs ReadBrokerConfig in a child process, after `inChild` there (which returns what went wrong,
// or empty text), and tells what came of it: the error's message, "loaded ZoneName ..." or how the
// child failed. The child is killed by its pid
// once `limit` has passed, and may use 512 MiB of address space at most (but under a sanitizer),
// so that a reader that blocks or reads without end fails the test instead of hanging it or
// exhausting the machine. A descriptor the reader leaves open is told of too.
std::string ReadInChild(const std::function<std::string()>& inChild,
                        std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(ends[0]);
    if (!kSanitized) {
      const rlimit space{512 << 20, 512 << 20};
      ::setrlimit(RLIMIT_AS, &space);
    }
    std::string told;
    try {  // nothing may reach the test's own code in the child
      if (std::string wrong = inChild(); !wrong.empty()) throw std::runtime_error(wrong);
      const std::size_t before = OpenDescriptors();
      auto got = config::ReadBrokerConfig();
      told = got ? "loaded ZoneName " + got->Config.ZoneName : got.error().Message();
      if (OpenDescriptors() != before) told += " (and left a descriptor open)";
    } catch (const std::exception& e) {
      told = std::string("threw ") + e.what();
    }
    for (std::size_t at = 0; at < told.size();) {
      const ssize_t n = ::write(ends[1], told.data() + at, told.size() - at);
      if (n <= 0) ::_exit(2);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string told;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) break;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n > 0) {
      told.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  ::close(ends[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return "still reading when killed after " + std::to_string(limit.count()) + " ms";
  if (WIFSIGNALED(status)) {
    return "the reader was ended by " + std::string(::strsignal(WTERMSIG(status))) + ": " + told;
  }
  return told;
}

// Splits the process's address space into `count` mappings that alternate between read-only and
// inaccessible pages, so that /proc/self/smaps holds a record of some 1 KiB for each; then lets the
// process map only 4 MiB more (but under a sanitizer), less than the records take together.
std::string ManyMappingsAndLittleRoom(std::size_t count) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, count * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return "mmap failed";
  for (std::size_t i = 0; i < count; i += 2) {
    if (::mprotect(static_cast<char*>(area) + i * page, page, PROT_READ) != 0) {
      return "mprotect failed";
    }
  }
  if (kSanitized) return {};
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit space{pages * page + (4 << 20), pages * page + (4 << 20)};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &space) != 0) return "cannot limit the address space";
  return {};
}

class ReadBrokerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("QUELTO_HOME")) saved_ = old;
    char name[] = "/tmp/config_test.XXXXXX";
    home_ = mkdtemp(name);
    fs::create_directory(home_ / "etc");
    setenv("QUELTO_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("QUELTO_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("QUELTO_HOME");
    }
    fs::remove_all(home_);
  }
  void WriteConfig(const std::string& text) {
    std::ofstream(home_ / "etc" / "zorvik-broker.json") << text;
  }
  fs::path home_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(ReadBrokerConfigTest, ReadsTheFileBeneathTheHome) {
  WriteConfig(R"({"Address":"127.0.0.1:8080","Uri":"/reload","ZoneName":"example.org"})");
  // A final slash on the home gives a doubled slash in the path, which the file system accepts.
  setenv("QUELTO_HOME", (home_.string() + "/").c_str(), 1);
  auto got = config::ReadBrokerConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Config, (config::BrokerConfig{"127.0.0.1:8080", 0, 0, "/reload", "example.org"}));
}

// A settings member at the very end of a file of the largest size read: the reader must read it
// all, not stop short of the limit.
TEST_F(ReadBrokerConfigTest, ReadsAFileOfTheLimitWhole) {
  WriteConfig(FileOfSize(budget::kConfigFileLimit));
  auto got = config::ReadBrokerConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Config.ZoneName, "example.org");
}

TEST_F(ReadBrokerConfigTest, GivesTheWarnings) {
  WriteConfig("{\"Address\":\"127.0.0.1:8080\",\"Url\":\"/reload\",\"Comment\":\"f\xfcr\"}");
  auto got = config::ReadBrokerConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Config, (config::BrokerConfig{"127.0.0.1:8080", 0, 0, "", ""}));
  EXPECT_EQ(got->Warnings, std::vector<std::string>{
                               "zorvik-broker: warning: ignoring unknown configuration member "
                               "\"Url\"; did you mean \"Uri\"?"});
}

TEST_F(ReadBrokerConfigTest, Failures) {
  const std::string path = home_.string() + "/etc/zorvik-broker.json";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    std::optional<std::errc> cause;
  };
  const Row rows[] = {
      {"home missing", [&] { setenv("QUELTO_HOME", (home_ / "missing").c_str(), 1); },
       "zorvik-broker: FindHome: Error: $QUELTO_HOME set to non-existent location.",
       std::errc::no_such_file_or_directory},
      {"home not a directory",
       [&] {
         std::ofstream(home_ / "plain") << "x";
         setenv("QUELTO_HOME", (home_ / "plain").c_str(), 1);
       },
       "zorvik-broker: FindHome: Error: $QUELTO_HOME is not set to a directory.", std::nullopt},
      {"no file", [] {},
       "zorvik-broker: unable to read configuration file: open " + path +
           ": no such file or directory",
       std::errc::no_such_file_or_directory},
      {"directory at the file's path", [&] { fs::create_directory(path); },
       "zorvik-broker: parse error reading configuration file: read " + path + ": is a directory",
       std::errc::is_a_directory},
      {"bad JSON", [&] { WriteConfig(R"({"ReadTimeout":"5"})"); },
       "zorvik-broker: parse error reading configuration file: line 1, column 18: ReadTimeout: "
       "expected a whole number that fits in 64 bits, got the string \"5\"",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("QUELTO_HOME", home_.c_str(), 1);
    fs::remove_all(path);
    row.arrange();
    const std::size_t descriptors = OpenDescriptors();
    auto got = config::ReadBrokerConfig();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.message);
    if (row.cause) {
      EXPECT_TRUE(got.error().Is(*row.cause));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the file was left open";
  }
}

// What stands at the file's path may be anything: what is not a regular file is refused without
// blocking and without reading it, and so is a file larger than the limit, whatever its size says.
TEST_F(ReadBrokerConfigTest, NeverBlocksOnTheFileNorReadsBeyondTheLimit) {
  const std::string path = home_.string() + "/etc/zorvik-broker.json";
  const std::string unable = "zorvik-broker: unable to read configuration file: ";
  const std::string parseError = "zorvik-broker: parse error reading configuration file: ";
  std::vector<int> held;  // descriptors a row keeps open while the file is read
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::function<std::string()> inChild = [] { return std::string(); };
  };
  const Row rows[] = {
      {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       unable + "open " + path + ": not a regular file (a FIFO)"},
      {"a FIFO with a writer that never writes",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         held.push_back(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         ASSERT_GE(held.back(), 0);
       },
       unable + "open " + path + ": not a regular file (a FIFO)"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       unable + "open " + path + ": not a regular file (a character device)"},
      {"a link to /dev/null, a device that reads as empty",
       [&] { fs::create_symlink("/dev/null", path); },
       unable + "open " + path + ": not a regular file (a character device)"},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.data(), path.size());
         held.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(held.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                   0);
         ASSERT_EQ(::listen(held.back(), 1), 0);
       },
       unable + "open " + path + ": not a regular file (a socket)"},
      {"a file one byte over the limit, valid to its end",
       [&] { WriteConfig(FileOfSize(budget::kConfigFileLimit + 1)); },
       unable + path + ": larger than 64 KiB"},
      // Files in /proc say their size is 0: the read itself must stop past the limit, and hold
      // no more than the limit meanwhile. This one holds some 10 MiB, more than the reader may
      // take.
      {"a file larger than its size says", [&] { fs::create_symlink("/proc/self/smaps", path); },
       parseError + path + ": larger than 64 KiB", [] { return ManyMappingsAndLittleRoom(10000); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path);
    ASSERT_NO_FATAL_FAILURE(row.arrange());
    EXPECT_EQ(ReadInChild(row.inChild, 10s), row.want);
    for (const int fd : held) ::close(fd);
    held.clear();
  }
}
