// Nothing in a request reaches the shell: whatever a request's path, query, method, fields or
// body hold, the command line stays "nsd-control reload ZONE" and no injected command runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "faults.hpp"
#include "rawclient.hpp"

namespace {

using faults::Request;

TEST(Injection, RequestsNeverChangeTheCommandLine) {
  // A subtree route, so that any path beneath it runs the command.
  faults::Service service(faults::kRecordCall + "\nexit 0", "/hooks/");
  ASSERT_TRUE(service.Started()) << service.Broker().Log();
  const std::string root = service.Home().Root().string();
  const std::string touch = "touch " + root + "/pwned";           // with a space
  const std::string touchEncoded = "touch%20" + root + "/pwned";  // the space escaped
  const std::string touchIfs = "touch${IFS}" + root + "/pwned";   // no space at all

  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  const Row rows[] = {
      {"semicolon in the path", Request("POST", "/hooks/;" + touchIfs), 200},
      {"command substitution in the path", Request("POST", "/hooks/$(" + touchEncoded + ")"), 200},
      {"backticks in the path", Request("POST", "/hooks/`" + touchEncoded + "`"), 200},
      {"pipe in the path", Request("POST", "/hooks/x|" + touchEncoded), 200},
      {"and-list in the path", Request("POST", "/hooks/x&&" + touchEncoded), 200},
      {"escaped newline in the path", Request("POST", "/hooks/x%0A" + touchEncoded), 200},
      {"escaped quotes in the path",
       Request("POST", "/hooks/%22%3B" + touchEncoded + "%3B%27%3B" + touchEncoded), 200},
      {"raw quotes in the path", Request("POST", "/hooks/'\";" + touchIfs + ";'\""), 200},
      {"query", Request("POST", "/hooks/?zone=example.org;" + touchIfs + "&z=$(" + touchIfs + ")"),
       200},
      {"fields",
       Request("POST", "/hooks/",
               "X-Zone: example.org; " + touch + "\r\nZoneName: $(" + touch +
                   ")\r\nUser-Agent: () { :; }; " + touch + "\r\nCookie: `" + touch + "`\r\n"),
       200},
      {"body",
       Request("POST", "/hooks/", "",
               "example.org; " + touch + "\n$(" + touch + ")\n`" + touch + "`\n'\"|| " + touch +
                   " && " + touch),
       200},
      {"chunked body",
       Request("POST", "/hooks/", "Transfer-Encoding: chunked\r\n") + "5\r\n;id;\n\r\n0\r\n\r\n",
       200},
      {"method with a pipe and backticks", Request("POST|true&&`true`", "/hooks/"), 405},
  };
  int posts = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = testsupport::Exchange(service.Port(), row.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    if (row.status == 200) ++posts;
    EXPECT_EQ(service.Calls(), std::vector<std::string>(posts, "2:reload example.org"));
    EXPECT_FALSE(std::filesystem::exists(root + "/pwned"));
  }
  // The refused method is logged as it came, and nothing else is.
  EXPECT_EQ(
      service.Broker().WaitForMessages(1),
      std::vector<std::string>{"zorvik-broker: error: bad connect method: POST|true&&`true`"});
}

}  // namespace
