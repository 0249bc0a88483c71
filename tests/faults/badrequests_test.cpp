// Requests the service must refuse before its handler sees them, as the real binary meets them:
// framing a proxy in front could read differently (request smuggling), bytes that are not HTTP, and
// requests cut off. After each, it serves the next client normally. The size, version and Host
// rules have their own tables with the server's and the framing rules' tests.
#include <gtest/gtest.h>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using faults::Request;
using testsupport::Connection;

// Each row is sent on a new connection; its request is refused with `status`, or, for 0, the
// connection closes without a reply.
struct Row {
  const char* name;
  std::string bytes;
  bool cutOff;  // the client stops sending (closes its side) after `bytes`
  int status;
};

const std::string kHost = "Host: test\r\n";

std::vector<Row> Rows() {
  return {
      {"request line without a version", "POST /reload\r\n" + kHost + "\r\n", false, 400},
      {"space inside the method", "PO ST /reload HTTP/1.1\r\n" + kHost + "\r\n", false, 400},
      {"lower-case protocol name", "POST /reload http/1.1\r\n" + kHost + "\r\n", false, 400},
      {"tab inside the target", "POST /re\tload HTTP/1.1\r\n" + kHost + "\r\n", false, 400},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true,
       400},
      {"line ends without CR", "POST /reload HTTP/1.1\nHost: test\n\n", false, 400},
      {"control byte in a field value", Request("POST", "/reload", "X-Test: a\x01z\r\n"), false,
       400},
      {"NUL in a field name", Request("POST", "/reload", std::string("X-T\0st: a\r\n", 11)), false,
       400},
      {"field without a colon", Request("POST", "/reload", "X-Test\r\n"), false, 400},
      {"space before the colon", Request("POST", "/reload", "X-Test : a\r\n"), false, 400},
      {"Content-Length and Transfer-Encoding",
       Request("POST", "/reload", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
           "3\r\nabc\r\n0\r\n\r\n",
       false, 400},
      {"Transfer-Encoding and Content-Length",
       Request("POST", "/reload", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
           "3\r\nabc\r\n0\r\n\r\n",
       false, 400},
      {"Transfer-Encoding not ending in chunked",
       Request("POST", "/reload", "Transfer-Encoding: gzip\r\n") + Request("POST", "/reload"),
       false, 400},
      {"chunked before another coding",
       Request("POST", "/reload", "Transfer-Encoding: chunked, gzip\r\n") +
           Request("POST", "/reload"),
       false, 400},
      {"two different Content-Lengths",
       Request("POST", "/reload", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd", false,
       400},
      {"Content-Length not a number", Request("POST", "/reload", "Content-Length: 3x\r\n") + "abc",
       false, 400},
      {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, 505},
      {"asterisk target", "POST * HTTP/1.1\r\n" + kHost + "\r\n", false, 400},
      {"target without a slash", "POST reload HTTP/1.1\r\n" + kHost + "\r\n", false, 400},
      {"malformed escape in the target", Request("POST", "/re%zzload"), false, 400},
      {"escaped NUL in the target", Request("GET", "/reload%00"), false, 404},
      {"cut off in the request line", "POST /rel", true, 0},
      {"cut off in the headers", "POST /reload HTTP/1.1\r\nHost: te", true, 0},
      {"cut off before the blank line", "POST /reload HTTP/1.1\r\n" + kHost, true, 0},
  };
}

TEST(BadRequests, RefusedBeforeTheHandler) {
  faults::Service service(faults::kRecordCall + "\nexit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  std::size_t calls = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    {
      Connection connection(service.Port());
      ASSERT_TRUE(connection.Send(row.bytes));
      if (row.cutOff) connection.CloseWrite();
      if (row.status == 0) {
        std::string extra;
        EXPECT_TRUE(connection.Closed(&extra));
        EXPECT_EQ(extra, "");
      } else {
        auto reply = connection.Read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, row.status);
      }
    }
    // The next client is served: its reload is the only call, and nothing was logged.
    auto next = testsupport::Exchange(service.Port(), Request("POST", "/reload"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Status, 200);
    ++calls;
    EXPECT_EQ(service.Calls().size(), calls) << "the handler ran for a refused request";
    EXPECT_EQ(service.Broker().Messages(), std::vector<std::string>{});
  }
}

// A chunked body is read only after the reply, as the request is handled once its headers are
// in: a malformed chunk ends the connection there, and nothing after it is taken for a request.
TEST(BadRequests, MalformedChunkEndsTheConnection) {
  struct ChunkRow {
    const char* name;
    std::string body;
  };
  const ChunkRow rows[] = {
      {"chunk size not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk size beyond 64 bits", "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"negative chunk size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than its size", "3\r\nabcdef\r\n0\r\n\r\n"},
      {"chunk size line without end", "3;" + std::string(2 << 20, 'x')},
  };
  faults::Service service(faults::kRecordCall + "\nexit 0");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  for (const ChunkRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t calls = service.Calls().size();
    Connection connection(service.Port());
    ASSERT_TRUE(connection.Send(Request("POST", "/reload", "Transfer-Encoding: chunked\r\n")));
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
    // A request smuggled in after the bad chunk: a GET would be logged, a POST run.
    connection.Send(row.body + Request("GET", "/reload") + Request("POST", "/reload"));
    EXPECT_TRUE(connection.Closed());
    EXPECT_EQ(service.Calls().size(), calls + 1);
    EXPECT_EQ(service.Broker().Messages(), std::vector<std::string>{});
  }
}

}  // namespace
