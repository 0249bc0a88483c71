// What an operator sees of the real binary: the start-up lines, the configurations it refuses, and
// the headers of the replies it writes itself. Over loopback, with a stub nsd-control first on
// PATH.
#include <gtest/gtest.h>

#include <thread>

#include "broker.hpp"
#include "rawclient.hpp"

using testsupport::BrokerProcess;
using testsupport::Exchange;
using testsupport::TempHome;
using namespace std::chrono_literals;

namespace {

// Compares complete logs of a broker from its start, and single headers of its replies. Rows set
// port 0 in Address, so expected texts say PORT until WithPort puts in the number from
// WaitForPort. A broker that should serve is followed with MessagesOnceListening, which takes
// kListening as the sign that start-up is done; one that should refuse its configuration is
// awaited with WaitExit. Logs are read through AllMessages, which includes the start-up line.
const std::string kListening = "zorvik-broker: info: listening on ";

// Both names are put between the quotes as they stand, without escaping, so this suits plain
// member names such as "Url" and "Uri".
std::string Warning(const std::string& member, const std::string& setting) {
  return "zorvik-broker: warning: ignoring unknown configuration member \"" + member +
         "\"; did you mean \"" + setting + "\"?";
}

// Waits (bounded) until the log holds a start-up line, and returns all messages by then.
std::vector<std::string> MessagesOnceListening(const BrokerProcess& broker) {
  // A steady clock keeps the limit at 10 s even if the system time is changed during the test.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // A new snapshot of the whole log is taken in each round, so warnings written before the
    // start-up line are returned along with it.
    std::vector<std::string> messages = broker.AllMessages();
    for (const std::string& message : messages) {
      if (message.starts_with(kListening)) return messages;
    }
    // Checked after the log has been searched, so there is at least one look. At the limit the
    // messages so far are returned, and the caller's comparison then fails and shows them.
    if (std::chrono::steady_clock::now() >= end) return messages;
    std::this_thread::sleep_for(5ms);
  }
}

// text with every "PORT" replaced by port.
std::string WithPort(std::string text, unsigned short port) {
  // Each search starts again at the front; this ends because the digits put in can never form
  // "PORT" again.
  for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

}  // namespace

TEST(Startup, ListeningLineNamesAddressPathAndZone) {
  struct Row {
    const char* name;
    std::string config;
    std::string want;  // "PORT" stands for the port bound
  };
  // The path is logged percent-encoded, so a space becomes %20. The zone is logged quoted and
  // escaped: a quote, a newline and their neighbours in a"b c come out as \" and \n on a single
  // line. The Latin-1 bytes sit in a member that is no setting, and there they do not stop the
  // start; in ZoneName they would.
  const Row rows[] = {
      {"one zone", R"({"Address":"127.0.0.1:0","Uri":"/reload","ZoneName":"example.org"})",
       kListening + "127.0.0.1:PORT, POST /reload reloads zone \"example.org\""},
      {"every zone", R"({"Address":"127.0.0.1:0","Uri":"/reload","ZoneName":""})",
       kListening + "127.0.0.1:PORT, POST /reload reloads every zone"},
      {"no zone member", R"({"Address":"127.0.0.1:0","Uri":"/reload"})",
       kListening + "127.0.0.1:PORT, POST /reload reloads every zone"},
      {"subtree", R"({"Address":"127.0.0.1:0","Uri":"/hooks/","ZoneName":"example.org"})",
       kListening +
           "127.0.0.1:PORT, POST /hooks/ (and every path beneath it) reloads zone \"example.org\""},
      {"IPv6 loopback", R"({"Address":"[::1]:0","Uri":"/reload","ZoneName":"example.org"})",
       kListening + "[::1]:PORT, POST /reload reloads zone \"example.org\""},
      {"path as a client writes it, zone quoted",
       R"({"Address":"127.0.0.1:0","Uri":"/re load","ZoneName":"a\"b\nc"})",
       kListening + "127.0.0.1:PORT, POST /re%20load reloads zone \"a\\\"b\\nc\""},
      {"Latin-1 comment",
       "{\"Address\":\"127.0.0.1:0\",\"Comment\":\"f\xfcr B\xfcro\",\"Uri\":\"/r\"}",
       kListening + "127.0.0.1:PORT, POST /r reloads every zone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(row.config);
    home.WriteScript("nsd-control", "exit 0");
    BrokerProcess broker(home, testsupport::StubPath(home));
    const std::vector<std::string> messages = MessagesOnceListening(broker);
    // The line is written once the listener is open, so the port is there at once.
    const unsigned short port = broker.WaitForPort(100ms);
    ASSERT_NE(port, 0) << broker.Log();
    // The list must hold this line and nothing else, so the "Comment" member must not cause a
    // warning either.
    EXPECT_EQ(messages, std::vector<std::string>{WithPort(row.want, port)});
    if (row.config.find("127.0.0.1") != std::string::npos) {  // the client speaks IPv4 only
      // Any reply at all will do here; it shows that the address named in the line really answers.
      EXPECT_TRUE(Exchange(port, "GET / HTTP/1.1\r\nHost: test\r\n\r\n").has_value());
    }
  }
}

TEST(Startup, WarnsAboutMembersLikeASetting) {
  // The closing brace is left out on purpose: each row's members begin with a comma and are
  // appended, and the brace is added when the file is written.
  const std::string base = R"({"Address":"127.0.0.1:0","Uri":"/reload","ZoneName":"z")";
  const std::string line = kListening + "127.0.0.1:PORT, POST /reload reloads zone \"z\"";
  struct Row {
    const char* name;
    std::string members;
    std::vector<std::string> warnings;
  };
  // Warnings follow the order of the document, and the second "Url" adds none. A "Url" inside the
  // nested "_note" object does not count, since only members of the outer object are compared with
  // the settings.
  const Row rows[] = {
      {"address misspelt", R"(,"Adress":"127.0.0.1:8080")", {Warning("Adress", "Address")}},
      {"zone name letters swapped",
       R"(,"ZoneNmae":"example.org")",
       {Warning("ZoneNmae", "ZoneName")}},
      {"url for uri", R"(,"Url":"/hooks/")", {Warning("Url", "Uri")}},
      {"timeout misspelt", R"(,"ReadTimout":5)", {Warning("ReadTimout", "ReadTimeout")}},
      {"each in document order, a repeat once",
       R"(,"ReadTimout":5,"Url":"/","ZoneNmae":"x","Url":"/")",
       {Warning("ReadTimout", "ReadTimeout"), Warning("Url", "Uri"),
        Warning("ZoneNmae", "ZoneName")}},
      {"nothing like a setting", R"(,"Comment":"x","_note":{"Url":1})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(base + row.members + "}");
    home.WriteScript("nsd-control", "exit 0");
    BrokerProcess broker(home, testsupport::StubPath(home));
    const std::vector<std::string> messages = MessagesOnceListening(broker);
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();
    std::vector<std::string> want = row.warnings;
    // The start-up line is expected last, after every warning.
    want.push_back(WithPort(line, port));
    EXPECT_EQ(messages, want);
    // Still serving the configured path.
    auto reply = Exchange(port, "POST /reload HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    // The misspelt member is only reported, never applied: with "Url" set to "/hooks/" the broker
    // still serves "/reload".
    EXPECT_EQ(reply->Status, 200);
  }
}

TEST(Startup, RefusedConfigurationLogsOneLine) {
  const std::string parseError = "zorvik-broker: parse error reading configuration file: ";
  struct Row {
    const char* name;
    std::string config;
    std::string want;
  };
  const Row rows[] = {
      {"NUL in ZoneName, beside a misspelt member", R"({"Adress":"x","ZoneName":"ab\u0000cd"})",
       parseError +
           R"(line 1, column 37: ZoneName: expected a string without NUL characters, got "ab\u0000cd")"},
      {"NUL in Uri", R"({"Uri":"/re\u0000load"})",
       parseError +
           R"(line 1, column 22: Uri: expected a string without NUL characters, got "/re\u0000load")"},
      {"NUL in Address", R"({"Address":"127.0.0.1\u0000:80","Uri":"/reload"})",
       parseError + R"(line 1, column 31: Address: expected a string without NUL characters, got )"
                    R"("127.0.0.1\u0000:80")"},
      {"Latin-1 in ZoneName", "{\"Uri\":\"/reload\",\"ZoneName\":\"b\xfcro\"}",
       parseError + R"(line 1, column 34: ZoneName: expected a string of UTF-8 text, got the )"
                    R"(byte 0xfc in "b\xfcro")"},
      {"misspelt Uri leaves none", R"({"Address":"127.0.0.1:0","Url":"/reload"})",
       R"(invalid route pattern "": must be a path beginning with "/")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(row.config);
    home.WriteScript("nsd-control", "exit 0");
    BrokerProcess broker(home, testsupport::StubPath(home));
    // Waiting for the exit first means that the process can write nothing more when its log is
    // compared.
    EXPECT_EQ(broker.WaitExit(), 1);
    EXPECT_EQ(broker.AllMessages(), std::vector<std::string>{row.want});
  }
}

TEST(Replies, HeadersTheServiceWrites) {
  struct Row {
    const char* name;
    std::string uri;
    // The request is written out in full, so that a row can hold a lower-case method or raw bytes
    // outside ASCII.
    std::string request;
    int status;
    std::string header;  // lower case
    std::string value;
  };
  // A path ending in a dot segment is cleaned without leaving a slash: "/reload/x/.." becomes
  // "/reload". For "//hooks" the cleaning and the slash of the subtree root come in one redirect,
  // not two. The bytes c3 a9 in the query are sent back as %C3%A9, which keeps the header in
  // ASCII.
  const Row rows[] = {
      {"GET names the allowed method", "/reload", "GET /reload HTTP/1.1\r\nHost: t\r\n\r\n", 405,
       "allow", "POST"},
      {"lower-case post too", "/reload", "post /reload HTTP/1.1\r\nHost: t\r\n\r\n", 405, "allow",
       "POST"},
      {"final dot takes no slash", "/reload", "POST /reload/. HTTP/1.1\r\nHost: t\r\n\r\n", 301,
       "location", "/reload"},
      {"final dot-dot takes no slash", "/reload", "POST /reload/x/.. HTTP/1.1\r\nHost: t\r\n\r\n",
       301, "location", "/reload"},
      {"one redirect to a subtree root", "/hooks/", "POST //hooks HTTP/1.1\r\nHost: t\r\n\r\n", 301,
       "location", "/hooks/"},
      {"query escaped to ASCII", "/", "POST //?q=\xc3\xa9 HTTP/1.1\r\nHost: t\r\n\r\n", 301,
       "location", "/?q=%C3%A9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    // The Uri goes into the JSON text unescaped, so a row must not use quotes or backslashes in
    // it.
    home.WriteConfig(R"({"Address":"127.0.0.1:0","Uri":")" + row.uri + R"(","ZoneName":"z"})");
    home.WriteScript("nsd-control", "exit 0");
    BrokerProcess broker(home, testsupport::StubPath(home));
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();
    auto reply = Exchange(port, row.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    // Only the header named by the row is compared; others may be present.
    EXPECT_EQ(reply->Header(row.header), row.value);
  }
}
