/*
 * Runs the request-framing rules over tables: a test builds rows that pair an input with the
 * expected status, byte count or AfterReply value, then loops over them and compares. SCOPED_TRACE
 * adds the row's label to a failure message, and EXPECT_EQ lets the loop go on, so one run shows
 * all the failing rows of a table. The tests share nothing but the constant kLimits, from which
 * the rows at and just over a limit are computed.
 */
#include "framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace httpserver::framing;

// Small figures, so that the rows can show both sides of each.
constexpr httpserver::RequestLimits kLimits{
    .Line = 64, .Header = 256, .Fields = 10, .Method = 20, .Drop = 1000, .Read = 128};

// Skipped counts bytes, not lines: the three line ends before POST are 2 + 1 + 2 = 5. A '\r' that
// ends the data counts, but one followed by text does not, as it can no longer become a line end.
TEST(Framing, LeadingEmptyLines) {
  struct Row {
    const char* name;
    std::string data;
    std::size_t skipped;
  };
  const Row rows[] = {
      {"none", "GET / HTTP/1.1\r\n", 0},
      {"one CRLF", "\r\nGET / HTTP/1.1\r\n", 2},
      {"bare LF", "\nGET /", 1},
      {"several", "\r\n\n\r\nPOST", 5},
      {"only line ends", "\r\n\r\n", 4},
      {"CR waiting for its LF", "\r\n\r", 3},
      {"CR before text is not a line end", "\rGET", 0},
      {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LeadingEmptyLines(row.data), row.skipped);
  }
}

TEST(Framing, Sizes) {
  struct Row {
    const char* name;
    // The rule is called while the table is built, when the temporary strings passed as views are
    // still alive; the row keeps just the number.
    unsigned got;
    unsigned want;
  };
  // Exactly 64 bytes. With the 3 of "X-A", substr(3) adds 61 and makes 64, which passes; substr(2)
  // adds 62 and makes 65, refused with 431.
  const std::string longest(kLimits.Line, 'a');
  const Row rows[] = {
      {"real method", MethodRefusal("UPDATEREDIRECTREF", kLimits), 0},
      {"method at the limit", MethodRefusal(std::string(kLimits.Method, 'A'), kLimits), 0},
      {"method over the limit", MethodRefusal(std::string(kLimits.Method + 1, 'A'), kLimits), 501},
      {"target at the limit", TargetRefusal(longest, kLimits), 0},
      {"target over the limit", TargetRefusal(longest + "a", kLimits), 414},
      {"field at the limit", FieldRefusal("X-A", longest.substr(3), kLimits), 0},
      {"field over the limit", FieldRefusal("X-A", longest.substr(2), kLimits), 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(Framing, VersionRefusal) {
  struct Row {
    const char* line;
    unsigned status;
  };
  // A 505 needs a well-formed line with a one-digit major version other than 1: "HTTP/1.2" fails
  // that by its major, "HTTP/11.0" by its two digits, and the rest by a missing or wrong part.
  const Row rows[] = {
      {"GET / HTTP/2.0", 505},  {"GET / HTTP/0.9", 505},
      {"GET / HTTP/3.1", 505},  {"GET / HTTP/1.2", 400},
      {"GET / HTTP/11.0", 400}, {"GET / HTTP/2", 400},
      {"GET / FTP/2.0", 400},   {"GET HTTP/2.0", 400},
      {" / HTTP/2.0", 400},     {"", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(VersionRefusal(row.line), row.status);
  }
}

TEST(Framing, HostRefusal) {
  struct Row {
    const char* name;
    unsigned version;
    // An empty list is a request without Host, while a list of one empty text is a Host field
    // without a value: HTTP/1.1 refuses the first and accepts the second.
    std::vector<std::string_view> hosts;
    unsigned status;
  };
  const Row rows[] = {
      {"name", 11, {"example.org"}, 0},
      {"name and port", 11, {"example.org:8080"}, 0},
      {"IPv4 and port", 11, {"192.0.2.1:80"}, 0},
      {"IPv6 literal", 11, {"[2001:db8::1]"}, 0},
      {"IPv6 literal and port", 11, {"[::1]:8080"}, 0},
      {"IPv4 in an IPv6-mapped literal", 11, {"[::ffff:127.0.0.1]:8080"}, 0},
      {"empty value", 11, {""}, 0},
      {"HTTP/1.0 without Host", 10, {}, 0},
      {"HTTP/1.1 without Host", 11, {}, 400},
      {"two Host fields", 11, {"a", "b"}, 400},
      {"two in HTTP/1.0", 10, {"a", "a"}, 400},
      {"space inside", 11, {"a b"}, 400},
      {"slash inside", 11, {"a/b"}, 400},
      {"at sign (user info)", 11, {"user@a"}, 400},
      {"port not a number", 11, {"a:http"}, 400},
      {"two colons", 11, {"a:1:2"}, 400},
      {"unclosed literal", 11, {"[::1"}, 400},
      {"text after literal", 11, {"[::1]x"}, 400},
      {"bad in HTTP/1.0 too", 10, {"a b"}, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HostRefusal(row.version, row.hosts), row.status);
  }
}

TEST(Framing, TransferEncodingRefusal) {
  struct Row {
    const char* name;
    unsigned version;
    std::vector<std::string_view> values;
    unsigned status;
  };
  const Row rows[] = {
      {"none", 11, {}, 0},
      {"chunked", 11, {"chunked"}, 0},
      {"letter case", 11, {"Chunked"}, 0},
      {"gzip then chunked", 11, {"gzip, chunked"}, 0},
      {"over two fields", 11, {"gzip", "chunked"}, 0},
      {"not ending in chunked", 11, {"chunked, gzip"}, 400},
      {"identity alone", 11, {"identity"}, 400},
      {"chunked twice", 11, {"chunked, chunked"}, 400},
      {"empty value", 11, {""}, 400},
      {"HTTP/1.0", 10, {"chunked"}, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TransferEncodingRefusal(row.version, row.values), row.status);
  }
}

TEST(Framing, Afterwards) {
  struct Row {
    const char* name;
    // Filled by position, so reordering the three bools in RequestEnd would still compile here and
    // silently change what the rows mean.
    RequestEnd end;
    AfterReply want;
  };
  const std::size_t drop = kLimits.Drop;
  // The drop limit is inclusive: 1000 unread bytes are dropped, 1001 close the connection.
  const Row rows[] = {
      {"no body", {true, true, false, std::nullopt}, AfterReply::Continue},
      {"body read", {true, true, false, 10}, AfterReply::Continue},
      {"Connection: close", {false, true, false, std::nullopt}, AfterReply::Close},
      {"small body still coming", {true, false, false, 10}, AfterReply::DropBodyThenContinue},
      {"body at the drop limit", {true, false, false, drop}, AfterReply::DropBodyThenContinue},
      {"one byte over it", {true, false, false, drop + 1}, AfterReply::Close},
      {"chunked, end not in", {true, false, false, std::nullopt}, AfterReply::Close},
      {"waits for 100-continue", {true, false, true, 10}, AfterReply::Close},
      {"closing, body still coming", {false, false, false, 10}, AfterReply::Close},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Afterwards(row.end, kLimits.Drop), row.want);
  }
}

}  // namespace
