/*
 * Checks the text and the code lookup of wrapped errors, and the lower-case system descriptions.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, WrapBuildsPrefixColonCauseAndKeepsTheCause) {
  errors::Error cause = errors::PathError("open", "/x/etc/file.json", ENOENT);
  // Wrap receives a copy of cause, so its message can still be compared below.
  errors::Error outer = errors::Error::Wrap("outer", errors::Error::Wrap("middle", cause));

  EXPECT_EQ(cause.Message(), "open /x/etc/file.json: no such file or directory");
  EXPECT_EQ(outer.Message(), "outer: middle: open /x/etc/file.json: no such file or directory");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "middle: " + cause.Message());
  // Only the innermost error carries a code, so Is has to walk two causes down to find ENOENT.
  EXPECT_TRUE(outer.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.Is(std::errc::permission_denied));
  EXPECT_FALSE(errors::Error("plain").Is(std::errc::no_such_file_or_directory));
}

TEST(Error, SystemTextIsLowerCase) {
  EXPECT_EQ(errors::SystemText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errors::SystemText(EACCES), "permission denied");
}
