// The shipped nginx example in front of the real binary, both on loopback. nginx runs the
// example with its ports, certificate and password file moved into the test's home (a
// certificate and a password made with openssl), wrapped in a main configuration that keeps every
// file there too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"

using testsupport::BrokerProcess;
using testsupport::Daemon;
using testsupport::Ran;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TempHome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A loopback TCP port free at the time of asking.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  unsigned short port = 0;
  // The zeroed sin_port asks the kernel to choose a port, and getsockname tells which one it took;
  // if either call fails the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // The probe socket is closed by now so that nginx can bind the port. Another process may take it
  // in between, which is one reason SetUp allows several attempts, each with a new port.
  return port;
}

// Whether something on loopback completes a TCP connect to the port; no TLS handshake is tried and
// no byte is sent.
bool Accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The example without its comment lines, each `from` replaced by its `to`; every `from` must be
// there exactly once, or the example has changed under the test and `missing` names it.
std::string Derive(const std::string& example,
                   const std::vector<std::pair<std::string, std::string>>& replacements,
                   std::string& missing) {
  std::istringstream lines(example);
  std::string text, line;
  while (std::getline(lines, line)) {
    // Comments go first, so that a directive also mentioned in a comment does not count as a
    // second occurrence. Only spaces are skipped before the '#', and blank lines are kept.
    if (line.find_first_not_of(' ') != std::string::npos &&
        line[line.find_first_not_of(' ')] == '#') {
      continue;
    }
    text += line + "\n";
  }
  // Replacements run in order on the text already changed, so an inserted value must not contain a
  // later `from`.
  for (const auto& [from, to] : replacements) {
    auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      // Carrying on collects every mismatch, so one failure message lists them all.
      missing += " " + from;
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

struct CurlReply {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

}  // namespace

// Fixture chaining curl, nginx and the broker: SetUp starts the broker first because nginx's
// proxy_pass needs its port, then makes the certificate and password file, then starts nginx.
// Request sends one call through the whole chain, and the stub's "calls" file and the broker's log
// show what got past nginx.
class NginxProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers run as another user when the test runs as root: they read the password
    // file and write their temporary folders here.
    fs::permissions(home_.Root(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    // Port 0 lets the system pick, and WaitForPort below finds out which port it was.
    home_.WriteConfig(R"({"Address":"127.0.0.1:0","Uri":"/reload","ZoneName":"example.org"})");
    // The stub stands in for nsd-control and records the argument count and the arguments:
    // "nsd-control reload example.org" appends "2:reload example.org".
    home_.WriteScript("nsd-control", R"(echo "$#:$*" >> "$(dirname "$0")/../calls")");
    broker_.emplace(home_, testsupport::StubPath(home_));
    brokerPort_ = broker_->WaitForPort();
    ASSERT_NE(brokerPort_, 0) << broker_->Log();

    const fs::path dir = home_.Root();
    // The certificate is self-signed, so curl can take the same file as its CA, and it names
    // localhost, the host in the URLs that Request builds.
    Ran cert = Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        (dir / "key.pem").string() + "' -out '" + Cert() + "' 2>&1");
    ASSERT_EQ(cert.Status, 0) << cert.Output;
    Ran hash = Shell("openssl passwd -apr1 secret");
    ASSERT_EQ(hash.Status, 0);
    // The output of openssl already ends in a newline, which completes the "deploy:HASH" line.
    std::ofstream(dir / "htpasswd") << "deploy:" << hash.Output;
    fs::permissions(dir / "htpasswd", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);

    // An ASSERT inside StartNginx returns from that function alone, so nginx_ stays empty, the
    // loop goes on, and the check after it stops the test.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) StartNginx();
    ASSERT_TRUE(nginx_.has_value()) << ReadFile(dir / "error.log");
  }

  // Writes nginx.conf around the derived example on a fresh port, starts nginx and waits
  // (bounded) until it accepts connections; leaves nginx_ empty if it exits first.
  void StartNginx() {
    const fs::path dir = home_.Root();
    nginxPort_ = FreePort();
    std::string missing;
    const std::string site =
        Derive(ReadFile(ZORVIK_NGINX_EXAMPLE),
               {{"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginxPort_) + " ssl;"},
                {"listen [::]:443 ssl;", ""},
                {"/etc/ssl/certs/dns.example.org.pem", Cert()},
                {"/etc/ssl/private/dns.example.org.key", (dir / "key.pem").string()},
                {"/etc/nginx/zorvik-broker.htpasswd", (dir / "htpasswd").string()},
                {"proxy_pass http://127.0.0.1:8080;",
                 "proxy_pass http://127.0.0.1:" + std::to_string(brokerPort_) + ";"}},
               missing);
    ASSERT_EQ(missing, "") << "not found once in the example";
    std::ofstream(dir / "site.conf") << site;
    const std::string d = dir.string();
    // With "daemon off" nginx stays in the foreground, so the pid that Daemon holds is the nginx
    // master, and Running and Stop act on it. The temporary stream is closed at the end of the
    // statement, so the file is complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << "daemon off;\n"
                                      << "pid " << d << "/nginx.pid;\n"
                                      << "error_log " << d << "/error.log;\n"
                                      << "events { worker_connections 64; }\n"
                                      << "http {\n"
                                      << "  access_log " << d << "/access.log;\n"
                                      << "  client_body_temp_path " << d << "/body;\n"
                                      << "  proxy_temp_path " << d << "/proxy;\n"
                                      << "  fastcgi_temp_path " << d << "/fastcgi;\n"
                                      << "  uwsgi_temp_path " << d << "/uwsgi;\n"
                                      << "  scgi_temp_path " << d << "/scgi;\n"
                                      << "  include " << d << "/site.conf;\n"
                                      << "}\n";
    // The -e option moves the error log into the home even for messages written before the
    // configuration is read.
    nginx_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-c", d + "/nginx.conf", "-p",
                                            d + "/", "-e", d + "/error.log"},
                   std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"}, dir / "nginx.out");
    // 200 rounds with a 25 ms pause give nginx about 5 s; the loop ends sooner if it exits, for
    // instance because the port was taken.
    for (int i = 0; i < 200 && nginx_->Running(); ++i) {
      if (Accepts(nginxPort_)) return;
      std::this_thread::sleep_for(25ms);
    }
    // Destroying the Daemon stops an nginx that runs but never accepted, and the empty optional
    // tells SetUp to try again.
    nginx_.reset();
  }

  std::string Cert() const { return (home_.Root() / "cert.pem").string(); }

  // One request through nginx with curl, over TLS checked against the test's certificate.
  // A non-zero bodyBytes sends a body of that many bytes, as a webhook would.
  CurlReply Request(const std::string& method, const std::string& path, const std::string& user,
                    std::size_t bodyBytes = 0) {
    const fs::path body = home_.Root() / "body.out";
    // A body left from the previous request must not pass for this one's; if curl writes no file,
    // ReadFile returns empty text.
    fs::remove(body);
    const std::string port = std::to_string(nginxPort_);
    std::string command = "curl -sS --max-time 10 --cacert '" + Cert() +
                          "' --resolve localhost:" + port + ":127.0.0.1 -o '" + body.string() +
                          "' -w '%{http_code} %{content_type}' -X " + method;
    if (!user.empty()) command += " -u '" + user + "'";
    if (bodyBytes > 0) {
      const fs::path sent = home_.Root() / "body.in";
      std::ofstream(sent) << std::string(bodyBytes, 'x');
      command += " -H 'Content-Type: application/json' --data-binary '@" + sent.string() + "'";
    }
    // curl's error text joins the output, where the check below can print it.
    command += " https://localhost:" + port + path + " 2>&1";
    Ran curl = Shell(command);
    // Without -f curl exits 0 for a 401 or 413 too, so a failure here means the transfer itself
    // broke, for example in TLS or by timeout.
    EXPECT_EQ(curl.Status, 0) << curl.Output;
    CurlReply reply;
    std::istringstream fields(curl.Output);
    fields >> reply.Status;
    // The type contains a space, so the rest of the line is taken; a reply without a Content-Type
    // leaves it empty.
    std::getline(fields >> std::ws, reply.ContentType);
    reply.Body = ReadFile(body);
    return reply;
  }

  // Members are destroyed in reverse order: nginx stops first, then the broker, and the home that
  // holds their files goes last.
  TempHome home_;
  std::optional<BrokerProcess> broker_;
  std::optional<Daemon> nginx_;
  unsigned short brokerPort_ = 0;
  unsigned short nginxPort_ = 0;
};

// Each row checks both ends of the chain: what the client got back, and whether the request
// reached the service, seen in the stub's calls and the log. A 401 or 413 from nginx must leave
// both untouched, while the service's own 404 and 405 must arrive with their bodies unaltered.
TEST_F(NginxProxy, PasswordFirstThenTheServiceRepliesUnchanged) {
  const std::string text = "text/plain; charset=utf-8";
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    std::string user;
    int status;
    std::optional<std::string> body;  // nullopt: nginx's own page, not compared
    std::string contentType;          // empty: not compared
    std::string calls;                // what the stub recorded
    std::vector<std::string> logged;  // what the service logged
    std::size_t bodyBytes = 0;        // a request body of this size
  };
  // In `body` an empty string demands an empty reply, as for the 405, while nullopt skips the
  // comparison. The large bodies are 65536 bytes, which must pass, and 262145 bytes, one more than
  // 256 KiB, which must be refused.
  const Row rows[] = {
      {"password given, POST reloads",
       "POST",
       "/reload",
       "deploy:secret",
       200,
       "Zone Reloaded",
       text,
       "2:reload example.org\n",
       {}},
      {"64 KiB webhook body, POST reloads",
       "POST",
       "/reload",
       "deploy:secret",
       200,
       "Zone Reloaded",
       text,
       "2:reload example.org\n",
       {},
       64 * 1024},
      {"body past nginx's limit: 413, the service never sees it",
       "POST",
       "/reload",
       "deploy:secret",
       413,
       std::nullopt,
       "",
       "",
       {},
       256 * 1024 + 1},
      {"no password", "POST", "/reload", "", 401, std::nullopt, "", "", {}},
      {"wrong password", "POST", "/reload", "deploy:wrong", 401, std::nullopt, "", "", {}},
      {"unknown user", "POST", "/reload", "intruder:secret", 401, std::nullopt, "", "", {}},
      {"no password, other method", "GET", "/reload", "", 401, std::nullopt, "", "", {}},
      {"service's 405 passes through",
       "GET",
       "/reload",
       "deploy:secret",
       405,
       "",
       "",
       "",
       {"zorvik-broker: error: bad connect method: GET"}},
      {"service's 404 passes through",
       "POST",
       "/other",
       "deploy:secret",
       404,
       "404 page not found\n",
       text,
       "",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stub appends, so the file is removed to show this row's calls alone; when no call
    // follows, Read returns the empty text such rows expect.
    fs::remove(home_.Root() / "calls");
    // The broker runs on through all rows and its log grows, so the row compares just the messages
    // after this count.
    const std::size_t before = broker_->Messages().size();

    CurlReply reply = Request(row.method, row.path, row.user, row.bodyBytes);
    EXPECT_EQ(reply.Status, row.status);
    if (row.body) {
      EXPECT_EQ(reply.Body, *row.body);
    }
    if (!row.contentType.empty()) {
      EXPECT_EQ(reply.ContentType, row.contentType);
    }
    // This is read without waiting: the stub must have run by the time the reply arrives.
    EXPECT_EQ(home_.Read("calls"), row.calls);
    // A log line may come after its reply. With 0 messages before, the 405 row waits for 1; a row
    // that expects none has its count already and does not wait.
    const std::vector<std::string> messages = broker_->WaitForMessages(before + row.logged.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()), row.logged);
  }
}
