// The checks themselves: each must fail on output or records that break its property, or the
// fuzzers could never find anything.
#include "checks.hpp"

#include <gtest/gtest.h>

namespace {

const std::string kDate = "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n" + kDate +
                        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n\r\n" +
                        std::string(fuzz::kFixedBody);
// The length still says 11 with no body after it: CheckReplies wants a HEAD reply to state the
// length a GET would have had.
const std::string kHeadOk = "HTTP/1.1 200 OK\r\n" + kDate +
                            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n\r\n";
const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\n" + kDate +
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
                             "Connection: close\r\n\r\n400 Bad Request";

TEST(CheckReplies, AcceptsWellFormedAndRefusesTheRest) {
  struct Row {
    const char* name;
    std::string output;
    std::vector<std::string> handled;
    bool good;
  };
  std::string noLength = kOk;
  // 20 is the length of the whole field line with its CR LF, so the rest of the header stays well
  // formed and only the missing length can fail the check.
  noLength.replace(noLength.find("Content-Length: 11\r\n"), 20, "");
  std::string badField = kOk;
  badField.replace(badField.find("Date"), 4, "Da te");
  std::string otherBody = kOk;
  // Five bytes replace five, so Content-Length still holds and only the comparison with kFixedBody
  // can fail.
  otherBody.replace(otherBody.size() - 5, 5, "xxxxx");
  std::string keptOpen = kRefusal;
  keptOpen.replace(keptOpen.find("Connection: close\r\n"), 19, "");
  // The handled list holds what the handler was given. A refusal uses up no entry of it, so
  // "refusal alone" goes with an empty list. In "HEAD reply with a body" the 11 bytes left over
  // are taken for a next reply and fail as its status line. In "cut-off head" 30 bytes keep the
  // status line (17) and 13 bytes of the Date field, whose line end is then missing.
  const Row rows[] = {
      {"nothing, nothing handled", "", {}, true},
      {"pipelined replies", kOk + kOk, {"GET", "POST"}, true},
      {"HEAD reply without body", kHeadOk + kOk, {"HEAD", "GET"}, true},
      {"refusal after a reply", kOk + kRefusal, {"GET"}, true},
      {"refusal alone", kRefusal, {}, true},
      {"a handled request unanswered", kOk, {"GET", "GET"}, false},
      {"a reply without a request", kOk + kOk, {"GET"}, false},
      {"HEAD reply with a body", kOk, {"HEAD"}, false},
      {"cut-off body", kOk.substr(0, kOk.size() - 1), {"GET"}, false},
      {"cut-off head", kOk.substr(0, 30), {"GET"}, false},
      {"no Content-Length", noLength, {"GET"}, false},
      {"space in a field name", badField, {"GET"}, false},
      {"another body", otherBody, {"GET"}, false},
      {"HTTP/1.0 status line", "HTTP/1.0" + kOk.substr(8), {"GET"}, false},
      {"refusal keeping the connection", keptOpen, {}, false},
      {"output after a refusal", kRefusal + kOk, {"GET"}, false},
      {"status 500", "HTTP/1.1 500" + kRefusal.substr(12), {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failure = fuzz::CheckReplies(row.output, row.handled);
    // The failure text is printed on a mismatch, so a good row that is refused shows the reason,
    // and a bad row that gets through shows "passed".
    EXPECT_EQ(!failure.has_value(), row.good) << failure.value_or("passed");
  }
}

TEST(WriteConfigJson, WrittenRecordDecodesToItself) {
  struct Row {
    const char* name;
    config::BrokerConfig record;
  };
  const Row rows[] = {
      {"empty record", {}},
      {"plain", {"127.0.0.1:8080", 5, 10, "/reload", "example.org"}},
      {"quotes and backslashes", {"\"", -1, 0, "\\\"\\", "a\\\"b"}},
      // Not NUL, which no text field may hold.
      {"control bytes", {"\x01\x1f", 0, 0, "\b\f\n\r\t", "\x7f"}},
      {"non-ASCII", {"\xc3\xa9", INT64_MIN, INT64_MAX, "/\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string written = fuzz::WriteConfigJson(row.record);
    const auto decoded = config::DecodeBrokerConfig(written);
    // ASSERT, not EXPECT: the next line dereferences decoded, which holds no record after a
    // failure.
    ASSERT_TRUE(decoded.has_value()) << written << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->Config, row.record) << written;
  }
}

}  // namespace
