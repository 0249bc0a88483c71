// The real binary against a real NSD on loopback. Each test starts its own NSD in the foreground
// (no privilege drop, no chroot, every file in the test's home, control over a unix socket) and
// puts first on the service's PATH an nsd-control that runs the real one against that NSD and
// records each call's exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "rawclient.hpp"

using testsupport::BrokerProcess;
using testsupport::Connection;
using testsupport::Daemon;
using testsupport::Ran;
using testsupport::Shell;
using testsupport::TempHome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kErrorWas = "zorvik-broker: error: unable to execute nsd-control, error was: ";
const std::string kOutputWas = "zorvik-broker: info: nsd-control output was: ";
const std::string kPost = "POST /reload HTTP/1.1\r\nHost: test\r\n\r\n";

// A loopback port that is free for both TCP and UDP at the time of asking: NSD needs both.
unsigned short FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof addr;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ::close(tcp);
      continue;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool free = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(udp);
    ::close(tcp);
    if (free) return ntohs(addr.sin_port);
  }
  return 0;
}

// One NSD serving example.org from a folder of its own.
class Nsd {
 public:
  explicit Nsd(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    WriteZone(1);
  }

  fs::path Conf() const { return dir_ / "nsd.conf"; }
  fs::path Socket() const { return dir_ / "nsd.sock"; }

  void WriteZone(int serial) const {
    std::ofstream(dir_ / "example.org.zone")
        << "$ORIGIN example.org.\n$TTL 300\n"
        << "@ IN SOA ns1.example.org. hostmaster.example.org. ( " << serial
        << " 3600 900 604800 300 )\n"
        << "@ IN NS ns1.example.org.\nns1 IN A 127.0.0.1\n";
  }

  // Starts NSD and waits (bounded) until it answers queries and control commands; false if it
  // never does. A port taken in the meantime by someone else costs a retry on another.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      WriteConf();
      daemon_.emplace(std::vector<std::string>{"/usr/sbin/nsd", "-d", "-c", Conf().string()},
                      std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"},
                      dir_ / "nsd.stderr");
      for (int i = 0; i < 100 && daemon_->Running(); ++i) {
        if (!Serial().empty() && Shell(ControlCommand("status")).Status == 0) return true;
        std::this_thread::sleep_for(50ms);
      }
      daemon_.reset();
    }
    return false;
  }

  void Stop() { daemon_.reset(); }

  // The SOA serial NSD serves for example.org, or empty text when it does not answer.
  std::string Serial() const {
    Ran dig = Shell("timeout 5 dig @127.0.0.1 -p " + std::to_string(port_) +
                    " example.org SOA +short +time=1 +tries=1 2>/dev/null");
    std::istringstream fields(dig.Output);
    std::string mname, rname, serial;
    fields >> mname >> rname >> serial;
    return serial;
  }

  // Asks (bounded) until NSD serves `serial`; the last serial it served.
  std::string WaitForSerial(const std::string& serial) const {
    std::string served;
    for (int i = 0; i < 100; ++i) {
      served = Serial();
      if (served == serial) break;
      std::this_thread::sleep_for(100ms);
    }
    return served;
  }

  std::string Log() const { return testsupport::ReadFile(dir_ / "nsd.log"); }

 private:
  std::string ControlCommand(const std::string& args) const {
    return "timeout 5 /usr/sbin/nsd-control -c '" + Conf().string() + "' " + args +
           " >/dev/null 2>&1";
  }

  void WriteConf() const {
    const std::string d = dir_.string();
    std::ofstream(Conf()) << "server:\n"
                          << "  ip-address: 127.0.0.1\n"
                          << "  port: " << port_ << "\n"
                          << "  username: \"\"\n"
                          << "  chroot: \"\"\n"
                          << "  server-count: 1\n"
                          << "  zonesdir: \"" << d << "\"\n"
                          << "  database: \"\"\n"
                          << "  zonelistfile: \"" << d << "/zone.list\"\n"
                          << "  xfrdfile: \"" << d << "/xfrd.state\"\n"
                          << "  xfrdir: \"" << d << "\"\n"
                          << "  pidfile: \"" << d << "/nsd.pid\"\n"
                          << "  logfile: \"" << d << "/nsd.log\"\n"
                          << "  cookie-secret-file: \"" << d << "/cookiesecrets.txt\"\n"
                          << "remote-control:\n"
                          << "  control-enable: yes\n"
                          << "  control-interface: " << Socket().string() << "\n"
                          << "zone:\n"
                          << "  name: example.org\n"
                          << "  zonefile: example.org.zone\n";
  }

  fs::path dir_;
  unsigned short port_ = 0;
  std::optional<Daemon> daemon_;
};

// The wrapper's last lines: run the real nsd-control against the configuration in $conf, record
// the exit status as ROOT/status.PID, and exit with it.
const std::string kRunAndRecord = R"sh(
/usr/sbin/nsd-control -c "$conf" "$@"
status=$?
echo $status > "$dir/status.$$"
exit $status)sh";

std::string Wrapper(const fs::path& conf) {
  return "dir=$(dirname \"$0\")/..\nconf='" + conf.string() + "'" + kRunAndRecord;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// A wrapper whose calls each wait until `calls` of them have started, then take turns: every
// fourth turn runs against deadConf instead of conf.
std::string HeldWrapper(int calls, const fs::path& conf, const fs::path& deadConf) {
  std::string body = R"sh(dir=$(dirname "$0")/..
touch "$dir/started.$$"
i=0
while [ "$(ls "$dir" | grep -c '^started\.')" -lt CALLS ]; do
  i=$((i+1)); [ $i -gt 100 ] && exit 99
  sleep 0.05
done
n=0
until mkdir "$dir/turn.$n" 2>/dev/null; do
  n=$((n+1)); [ $n -gt 100 ] && exit 98
done
conf='CONF'
[ $((n % 4)) -eq 3 ] && conf='DEAD')sh" +
                     kRunAndRecord;
  Replace(body, "CALLS", std::to_string(calls));
  Replace(body, "CONF", conf.string());
  Replace(body, "DEAD", deadConf.string());
  return body;
}

// The recorded exit statuses of every wrapper call, in ascending order.
std::vector<int> Statuses(const TempHome& home) {
  std::vector<int> statuses;
  for (const auto& entry : fs::directory_iterator(home.Root())) {
    if (entry.path().filename().string().rfind("status.", 0) == 0) {
      statuses.push_back(std::stoi(home.Read(entry.path().filename().string())));
    }
  }
  std::sort(statuses.begin(), statuses.end());
  return statuses;
}

std::string Config(const std::string& zone) {
  return R"({"Address":"127.0.0.1:0","Uri":"/reload","ZoneName":")" + zone + R"("})";
}

}  // namespace

TEST(RealNsd, PostReloadsTheZoneOrSaysWhyNot) {
  struct Row {
    const char* name;
    std::string zone;
    bool stopNsd;  // stop NSD before the POST
    int status;
    std::string body;
    int exitStatus;      // of nsd-control
    std::string output;  // how the logged output begins; "SOCKET" is the control socket's path
    std::string served;  // the serial NSD serves afterwards, or empty: not asked
  };
  const Row rows[] = {
      {"raised serial reloaded", "example.org", false, 200, "Zone Reloaded", 0, "", "2"},
      {"zone NSD does not serve", "example.net", false, 500, "Zone Not Reloaded", 1,
       "error zone example.net not configured", ""},
      {"NSD not running", "example.org", true, 500, "Zone Not Reloaded", 1,
       "error: connect (SOCKET): ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    Nsd nsd(home.Root() / "nsd");
    ASSERT_TRUE(nsd.Start()) << nsd.Log();
    EXPECT_EQ(nsd.Serial(), "1");
    if (row.stopNsd) nsd.Stop();
    nsd.WriteZone(2);
    home.WriteConfig(Config(row.zone));
    home.WriteScript("nsd-control", Wrapper(nsd.Conf()));
    BrokerProcess broker(home, testsupport::StubPath(home));
    const unsigned short port = broker.WaitForPort();
    ASSERT_NE(port, 0) << broker.Log();

    auto reply = testsupport::Exchange(port, kPost);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, row.status);
    EXPECT_EQ(reply->Body, row.body);
    EXPECT_EQ(Statuses(home), std::vector<int>{row.exitStatus});

    const std::vector<std::string> messages = broker.WaitForMessages(row.output.empty() ? 0 : 2);
    if (row.output.empty()) {
      EXPECT_TRUE(messages.empty()) << broker.Log();
    } else {
      std::string output = row.output;
      Replace(output, "SOCKET", nsd.Socket().string());
      ASSERT_EQ(messages.size(), 2u) << broker.Log();
      EXPECT_EQ(messages[0], kErrorWas + "exit status " + std::to_string(row.exitStatus));
      EXPECT_EQ(messages[1].rfind(kOutputWas + output, 0), 0u) << messages[1];
    }
    if (!row.served.empty()) {
      EXPECT_EQ(nsd.WaitForSerial(row.served), row.served);
    }
  }
}

// Eight POSTs at once. The request carries nothing to the command, so a reply cannot name its
// call: every call holds until all eight are running, every fourth talks to a control socket no
// NSD listens on, and the replies must then split into 200s and 500s as the recorded exit
// statuses do, with one logged failure per failed call.
TEST(RealNsd, ConcurrentPostsEachReportTheirOwnCommand) {
  constexpr int kCalls = 8;
  TempHome home;
  Nsd nsd(home.Root() / "nsd");
  ASSERT_TRUE(nsd.Start()) << nsd.Log();
  nsd.WriteZone(2);

  const fs::path deadSocket = home.Root() / "nobody.sock";
  std::ofstream(home.Root() / "dead.conf")
      << "remote-control:\n  control-enable: yes\n"
      << "  control-interface: " << deadSocket.string() << "\n";
  home.WriteConfig(Config("example.org"));
  home.WriteScript("nsd-control", HeldWrapper(kCalls, nsd.Conf(), home.Root() / "dead.conf"));
  BrokerProcess broker(home, testsupport::StubPath(home));
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0) << broker.Log();

  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kCalls; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(connections.back()->Send(kPost));
  }
  int ok = 0, failed = 0;
  for (auto& connection : connections) {
    auto reply = connection->Read();
    ASSERT_TRUE(reply.has_value());
    if (reply->Status == 200 && reply->Body == "Zone Reloaded") {
      ++ok;
    } else if (reply->Status == 500 && reply->Body == "Zone Not Reloaded") {
      ++failed;
    } else {
      ADD_FAILURE() << reply->StatusLine << " " << reply->Body;
    }
  }
  EXPECT_EQ(Statuses(home), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(failed, 2);

  const std::vector<std::string> messages = broker.WaitForMessages(4);
  const auto errors = std::count(messages.begin(), messages.end(), kErrorWas + "exit status 1");
  const auto outputs = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.rfind(kOutputWas + "error: connect (" + deadSocket.string() + "): ", 0) == 0;
  });
  EXPECT_EQ(errors, 2) << broker.Log();
  EXPECT_EQ(outputs, 2) << broker.Log();
  EXPECT_EQ(messages.size(), 4u) << broker.Log();

  EXPECT_EQ(nsd.WaitForSerial("2"), "2") << nsd.Log();
}
