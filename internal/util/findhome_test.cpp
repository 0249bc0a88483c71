/*
 * Runs FindHome against a real temporary tree, steering it through the environment of the test
 * process itself. The fixture builds the tree and saves the variable before each test, then
 * restores the one and deletes the other, so a test may change the variable freely.
 */
#include "findhome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

class FindHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An empty optional records that the variable was unset, which differs from set to
    // empty text.
    if (const char* old = std::getenv("QUELTO_HOME")) saved_ = old;
    // A writable array, as mkdtemp replaces the X's in place.
    char name[] = "/tmp/findhome_test.XXXXXX";
    root_ = mkdtemp(name);
    fs::create_directory(root_ / "home");
    std::ofstream(root_ / "file") << "x";
    fs::create_directory_symlink(root_ / "home", root_ / "link");
    // Each link names the other, so resolving either fails with ELOOP. A link may be created
    // before its target exists.
    fs::create_symlink(root_ / "loop1", root_ / "loop2");
    fs::create_symlink(root_ / "loop2", root_ / "loop1");
  }
  void TearDown() override {
    if (saved_) {
      setenv("QUELTO_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("QUELTO_HOME");
    }
    // Removes the links themselves without following them, so the loop does no harm here.
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(FindHomeTest, Table) {
  const std::string root = root_.string();
  struct Row {
    const char* name;
    std::optional<std::string> value;  // nullopt: variable unset
    std::string home;                  // expected result, when no error
    std::string error;                 // expected message, or its beginning when it ends in "..."
  };
  const Row rows[] = {
      {"directory", root + "/home", root + "/home", ""},
      {"trailing slash kept", root + "/home/", root + "/home/", ""},
      {"link to a directory keeps the link's path", root + "/link", root + "/link", ""},
      {"regular file", root + "/file", "",
       "FindHome: Error: $QUELTO_HOME is not set to a directory."},
      {"missing", root + "/missing", "",
       "FindHome: Error: $QUELTO_HOME set to non-existent location."},
      {"empty is a value, not the default", "", "",
       "FindHome: Error: $QUELTO_HOME set to non-existent location."},
      {"component not a directory", root + "/file/sub", "",
       "FindHome: Error: cannot examine $QUELTO_HOME \"" + root + "/file/sub\": not a directory"},
      {"loop of links", root + "/loop1", "",
       "FindHome: Error: cannot examine $QUELTO_HOME \"" + root +
           "/loop1\": too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("QUELTO_HOME", row.value->c_str(), 1);
    auto home = util::FindHome();
    if (row.error.empty()) {
      // ASSERT ends the whole table at this row, before the missing value could be read below; a
      // failed EXPECT lets later rows run.
      ASSERT_TRUE(home.has_value()) << home.error().Message();
      EXPECT_EQ(*home, row.home);
    } else {
      ASSERT_FALSE(home.has_value()) << *home;
      EXPECT_EQ(home.error().Message(), row.error);
    }
  }
}

TEST_F(FindHomeTest, UnsetMeansUsrLocal) {
  unsetenv("QUELTO_HOME");
  auto home = util::FindHome();
  // The default depends on the machine, so the expected outcome is chosen by what is there.
  if (fs::is_directory("/usr/local")) {
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(*home, "/usr/local");
  } else {
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().Message(),
              "FindHome: Error: $QUELTO_HOME set to non-existent location.");
  }
}

TEST_F(FindHomeTest, ErrorsKeepTheSystemCode) {
  setenv("QUELTO_HOME", (root_ / "missing").c_str(), 1);
  EXPECT_TRUE(util::FindHome().error().Is(std::errc::no_such_file_or_directory));
  // The parent is a regular file, so the lookup stops with ENOTDIR, not ENOENT.
  setenv("QUELTO_HOME", (root_ / "file" / "sub").c_str(), 1);
  EXPECT_TRUE(util::FindHome().error().Is(std::errc::not_a_directory));
}
