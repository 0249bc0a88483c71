// The real binary over loopback, with a stub nsd-control first on PATH.
#include "broker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "rawclient.hpp"

using testsupport::BrokerProcess;
using testsupport::Config;
using testsupport::Connection;
using testsupport::Exchange;
using testsupport::kRecordCall;
using testsupport::Request;
using testsupport::TempHome;
using namespace std::chrono_literals;

// Starts the broker as a separate process and checks what a client and the log get back: status,
// headers, body, messages and the stub's record of its calls. In each case the home folder gets
// its files first, then BrokerProcess starts, then WaitForPort gives the port, with 0 meaning that
// the broker never listened. The table tests take a new home and process for each row, so no log
// or record carries over. Tests that need one broker across several steps use the RunningBroker
// fixture. The last test takes the other path, where the process must exit by itself.
TEST(Broker, HandlerRepliesAndLogLines) {
  // These two strings open the pair of messages a failed command leaves. The rows append the
  // reason to the first and the escaped output to the second, which is logged even when the output
  // is empty.
  const std::string& errorWas = testsupport::kErrorWas;
  const std::string& outputWas = testsupport::kOutputWas;
  struct Row {
    const char* name;
    // When empty, the command gets no zone argument at all, rather than an empty one.
    std::string zone;
    std::string stub;  // body of bin/nsd-control, or empty for none
    bool shOnPath;     // false: PATH holds only the stub folder
    std::string request;
    int status;
    std::string body;
    std::vector<std::string> messages;
    // Each call is the argument count, a colon and the arguments, so "2:reload example.org" shows
    // that the zone arrived as an argument of its own. It is empty when the stub never ran or does
    // not record.
    std::string calls;  // what the stub recorded
    // It stands last with a default, so that only the HEAD row has to give it.
    bool head = false;
  };
  const Row rows[] = {
      {"POST reloads",
       "example.org",
       kRecordCall + "\nexit 0",
       true,
       Request("POST", "/reload"),
       200,
       "Zone Reloaded",
       {},
       "2:reload example.org\n"},
      {"POST body is ignored",
       "example.org",
       kRecordCall + "\nexit 0",
       true,
       Request("POST", "/reload", "Content-Length: 11\r\n") + "hello world",
       200,
       "Zone Reloaded",
       {},
       "2:reload example.org\n"},
      {"empty zone names no zone",
       "",
       kRecordCall + "\nexit 0",
       true,
       Request("POST", "/reload"),
       200,
       "Zone Reloaded",
       {},
       "1:reload\n"},
      {"command fails",
       "example.org",
       kRecordCall + "\necho \"error: zone example.org not configured\"\nexit 1",
       true,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "exit status 1", outputWas + "error: zone example.org not configured"},
       "2:reload example.org\n"},
      {"output of both streams kept in order",
       "example.org",
       "echo one\necho two >&2\nprintf 'three'\nexit 3",
       true,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "exit status 3", outputWas + "one\\ntwo\\nthree"},
       ""},
      {"output that would forge a line, a priority or a terminal control stays on its line",
       "example.org",
       "printf 'ok\\n2026/12/16 10:00:00 zorvik-broker: info: stopped on SIGTERM: 0 requests in "
       "flight were finished\\n<2>\\033[31mred\\000\\377\\\\n\\n'\nexit 1",
       true,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "exit status 1",
        outputWas + "ok\\n2026/12/16 10:00:00 zorvik-broker: info: stopped on SIGTERM: 0 requests "
                    "in flight were finished\\n<2>\\u001b[31mred\\u0000\\xff\\\\n"},
       ""},
      {"shell killed by a signal",
       "example.org",
       "echo partial\nkill -KILL $PPID",
       true,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "signal: killed", outputWas + "partial"},
       ""},
      {"nsd-control not found",
       "example.org",
       "",
       true,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "exit status 127", outputWas + "sh: 1: nsd-control: not found"},
       ""},
      {"no sh on PATH",
       "example.org",
       kRecordCall,
       false,
       Request("POST", "/reload"),
       500,
       "Zone Not Reloaded",
       {errorWas + "exec: \"sh\": executable file not found in $PATH", outputWas},
       ""},
      {"GET refused",
       "example.org",
       kRecordCall,
       true,
       Request("GET", "/reload"),
       405,
       "",
       {"zorvik-broker: error: bad connect method: GET"},
       ""},
      {"PUT refused",
       "example.org",
       kRecordCall,
       true,
       Request("PUT", "/reload"),
       405,
       "",
       {"zorvik-broker: error: bad connect method: PUT"},
       ""},
      {"lower-case post refused",
       "example.org",
       kRecordCall,
       true,
       Request("post", "/reload"),
       405,
       "",
       {"zorvik-broker: error: bad connect method: post"},
       ""},
      {"HEAD refused",
       "example.org",
       kRecordCall,
       true,
       Request("HEAD", "/reload"),
       405,
       "",
       {"zorvik-broker: error: bad connect method: HEAD"},
       "",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(Config("/reload", row.zone));
    // With no stub the bin folder holds no nsd-control, which the "not found" row depends on.
    if (!row.stub.empty()) home.WriteScript("nsd-control", row.stub);
    // Bin() alone as PATH hides sh from the broker, so the command fails before any shell starts.
    BrokerProcess broker(home, row.shOnPath ? testsupport::StubPath(home) : home.Bin().string());
    const unsigned short port = broker.WaitForPort();
    // ASSERT leaves the whole test, not just this row; the log is printed because it should tell
    // why the broker did not come up.
    ASSERT_NE(port, 0) << broker.Log();

    // The last argument marks a HEAD request, whose reply has no body in HTTP.
    auto reply = Exchange(port, row.request, row.head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    EXPECT_EQ(reply->Body, row.body);
    // The rows with an empty body are the 405 ones. They carry no content type and a length of 0,
    // except that the reply to HEAD gives no length.
    if (row.body.empty()) {
      EXPECT_FALSE(reply->Has("content-type"));
      EXPECT_EQ(reply->Header("content-length"), row.head ? "" : "0");
    } else {
      EXPECT_EQ(reply->Header("content-type"), "text/plain; charset=utf-8");
      // The length is counted from the expected text: "Zone Reloaded" must be announced as 13.
      EXPECT_EQ(reply->Header("content-length"), std::to_string(row.body.size()));
    }
    // The whole list is compared, so a missing, extra or reordered message fails the row.
    EXPECT_EQ(broker.WaitForMessages(row.messages.size()), row.messages);
    // No wait is needed for this file: the reply depends on the command's exit status, so the
    // command has ended by now.
    EXPECT_EQ(home.Read("calls"), row.calls);
  }
}

TEST(Broker, Routing) {
  struct Row {
    const char* name;
    std::string uri;
    // Sent as written, without cleaning, so that the broker is the one to resolve dots and doubled
    // slashes.
    std::string target;
    int status;
    std::string location;  // for 301
  };
  // A Uri without a final slash matches that path alone, while one with a final slash also takes
  // what lies beneath it. The query plays no part in matching: "/reload?zone=x" is served as
  // "/reload". A 301 leads to the cleaned path, as "/a/../reload" to "/reload", and carries the
  // query along.
  const Row rows[] = {
      {"exact path", "/reload", "/reload", 200, ""},
      {"exact path with a query", "/reload", "/reload?zone=x", 200, ""},
      {"final slash is another path", "/reload", "/reload/", 404, ""},
      {"other path", "/reload", "/other", 404, ""},
      {"unclean path redirects", "/reload", "/a/../reload", 301, "/reload"},
      {"repeated slashes redirect", "/reload", "//reload", 301, "/reload"},
      {"subtree", "/hooks/", "/hooks/zone", 200, ""},
      {"subtree root", "/hooks/", "/hooks/", 200, ""},
      {"bare subtree root redirects", "/hooks/", "/hooks", 301, "/hooks/"},
      {"redirect keeps the query", "/hooks/", "/hooks?a=b", 301, "/hooks/?a=b"},
      {"root pattern takes every path", "/", "/any/path/at/all", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteConfig(Config(row.uri));
    // The stub always succeeds, so the status depends on routing alone and 200 means the handler
    // was reached.
    home.WriteScript("nsd-control", "exit 0");
    BrokerProcess broker(home, testsupport::StubPath(home));
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();

    auto reply = Exchange(port, Request("POST", row.target));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    if (row.status == 301) {
      EXPECT_EQ(reply->Header("location"), row.location);
    }
    if (row.status == 404) {
      // This body ends with a newline, unlike those the reload handler writes.
      EXPECT_EQ(reply->Body, "404 page not found\n");
      EXPECT_EQ(reply->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->Header("x-content-type-options"), "nosniff");
    }
    // Neither a redirect nor a 404 is logged. Messages() leaves out the start-up line, which
    // AllMessages() would include.
    EXPECT_TRUE(broker.Messages().empty());
  }
}

// Holds one broker on /reload for the length of a test. Members are destroyed in reverse order, so
// the process object goes before the home folder it works in.
class RunningBroker : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp, because the stub and the arguments differ from test to
  // test.
  void Start(const std::string& stub, const std::vector<std::string>& args = {}) {
    home_.WriteConfig(Config("/reload"));
    home_.WriteScript("nsd-control", stub);
    // Built only now, since the configuration and the stub must be on disk before the process
    // starts; that is why broker_ is optional.
    broker_.emplace(home_, testsupport::StubPath(home_), args);
    port_ = broker_->WaitForPort();
    ASSERT_NE(port_, 0) << broker_->Log();
  }
  TempHome home_;
  std::optional<BrokerProcess> broker_;
  unsigned short port_ = 0;
};

TEST_F(RunningBroker, KeepAliveAndPipelinedRepliesInOrder) {
  // The arguments mean nothing to the broker: it must start and serve in spite of them.
  Start("exit 0", {"--ignored", "arguments"});
  Connection connection(port_);
  // All four requests go out before any reply is read. The first one runs a command and the second
  // needs none, so its 405 has to wait behind the 200.
  ASSERT_TRUE(connection.Send(Request("POST", "/reload") + Request("GET", "/reload") +
                              Request("POST", "/other") + Request("POST", "/reload")));
  // Neighbouring statuses differ, so a swapped pair would show. Reading on after 405 and 404 also
  // proves that refusals keep the connection open.
  for (int status : {200, 405, 404, 200}) {
    auto reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, status);
  }
  // Still open for another request.
  ASSERT_TRUE(connection.Send(Request("POST", "/reload")));
  auto reply = connection.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
}

// Each stub call waits until two calls have started; run one after the other, the first would
// give up waiting and fail.
TEST_F(RunningBroker, TwoPostsRunSideBySide) {
  // Each stub process marks its start with a file named after its own process id, then counts such
  // files. It gives up after 200 sleeps of 0.05 s, about 10 s, and its exit status 1 would turn
  // the reply into a 500.
  Start(R"sh(dir=$(dirname "$0")/..
touch "$dir/started.$$"
i=0
while [ "$(ls "$dir" | grep -c '^started\.')" -lt 2 ]; do
  i=$((i+1)); [ $i -gt 200 ] && exit 1
  sleep 0.05
done
exit 0)sh");
  Connection first(port_), second(port_);
  ASSERT_TRUE(first.Send(Request("POST", "/reload")));
  // Must be sent before the first reply is read, because the first command cannot succeed until
  // the second has started.
  ASSERT_TRUE(second.Send(Request("POST", "/reload")));
  auto a = first.Read();
  auto b = second.Read();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(b->Status, 200);
}

// While one POST's command waits to be released, another connection is answered.
TEST_F(RunningBroker, OtherRequestsAnsweredWhileACommandRuns) {
  // The files are signals in both directions: "running" tells the test that the command has begun,
  // and "release" tells the command to end. The wait is limited to about 10 s.
  Start(R"sh(dir=$(dirname "$0")/..
touch "$dir/running"
i=0
until [ -e "$dir/release" ]; do
  i=$((i+1)); [ $i -gt 200 ] && exit 1
  sleep 0.05
done
exit 0)sh");
  Connection slow(port_);
  ASSERT_TRUE(slow.Send(Request("POST", "/reload")));
  // Without this wait the quick requests could be answered before the command began, and the test
  // would prove nothing.
  ASSERT_TRUE(testsupport::WaitForFile(home_.Root() / "running"));

  auto quick = Exchange(port_, Request("GET", "/reload"));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->Status, 405);
  auto notFound = Exchange(port_, Request("POST", "/other"));
  ASSERT_TRUE(notFound.has_value());
  EXPECT_EQ(notFound->Status, 404);

  // The file only has to exist; its content is not read.
  std::ofstream(home_.Root() / "release") << "";
  auto reply = slow.Read();
  ASSERT_TRUE(reply.has_value());
  // This also covers the quick replies: had they been held back until the stub gave up, it would
  // have exited with 1 and the status would be 500.
  EXPECT_EQ(reply->Status, 200);
}

TEST_F(RunningBroker, StalledRequestLosesItsConnectionAtTheReadTimeout) {
  Start("exit 0");
  // The client's limit has to be longer than the broker's read timeout, or the client would give
  // up first.
  Connection connection(port_, 15s);
  // Breaks off inside the Host header, so the broker holds part of a request and never sees the
  // blank line that ends the headers.
  ASSERT_TRUE(connection.Send("POST /reload HTTP/1.1\r\nHost: te"));
  std::string extra;
  EXPECT_TRUE(connection.Closed(&extra));
  // The connection is closed without any reply, not even an error status.
  EXPECT_EQ(extra, "");
  // Said once a round for all such connections, so a moment after.
  EXPECT_EQ(broker_->WaitForMessages(1),
            std::vector<std::string>{
                "http: 1 connections dropped at the read timeout with part of a request"});
}

TEST_F(RunningBroker, CurlReloads) {
  Start("exit 0");
  // With -s there is no progress meter to mix into the output, while -S keeps error texts, which
  // 2>&1 brings into the string compared below.
  const std::string command =
      "curl -sS -X POST http://127.0.0.1:" + std::to_string(port_) + "/reload 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
  // Without -f, curl exits with 0 even on an HTTP error status, so the body has to be checked as
  // well.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(printed, "Zone Reloaded");
}

TEST(Broker, StartUpFailuresLogOneLineAndExitOne) {
  // A port held by another listener.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket stays open until all rows have run, which keeps the port taken for the "address in
  // use" row.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Row {
    const char* name;
    std::optional<std::string> config;  // nullopt: no file
    std::string message;                // "HOME" stands for the home's path
  };
  // Column 8 in the JSON row is one past the end of the 7 characters given. The last two rows fail
  // on the route, because neither "reload" nor the empty string begins with a slash.
  const Row rows[] = {
      {"no configuration file", std::nullopt,
       "zorvik-broker: unable to read configuration file: open HOME/etc/zorvik-broker.json: no "
       "such file or directory"},
      {"configuration not JSON", "{\"Uri\":",
       "zorvik-broker: parse error reading configuration "
       "file: line 1, column 8: unexpected end of JSON input"},
      {"address in use", Config("/reload", "z", busy),
       "listen tcp " + busy + ": bind: address already in use"},
      {"address without a port", Config("/reload", "z", "127.0.0.1"),
       "listen tcp 127.0.0.1: missing port in address"},
      {"route the router refuses", Config("reload"),
       "invalid route pattern \"reload\": must be a path beginning with \"/\""},
      {"empty route", Config(""),
       "invalid route pattern \"\": must be a path beginning with \"/\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    if (row.config) home.WriteConfig(*row.config);
    BrokerProcess broker(home, testsupport::StubPath(home));
    EXPECT_EQ(broker.WaitExit(), 1);
    std::string expected = row.message;
    // The path is known only once TempHome exists, so it is filled in here. One replacement is
    // enough, as no message holds the word twice.
    if (auto at = expected.find("HOME"); at != std::string::npos) {
      expected.replace(at, 4, home.Root().string());
    }
    EXPECT_EQ(broker.WaitForMessages(1), std::vector<std::string>{expected});
  }
  ::close(holder);
}
