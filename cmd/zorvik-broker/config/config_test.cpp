#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

std::size_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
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

// A settings member far into the file: the reader must not stop after its first read.
TEST_F(ReadBrokerConfigTest, ReadsAFileLargerThanOneRead) {
  WriteConfig(R"({"Comment":")" + std::string(1 << 20, 'x') + R"(","ZoneName":"example.org"})");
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
