// What the service tells systemd and takes back from it, with a notification socket of the test's
// own in systemd's place: readiness, the status line, the listening socket kept in the store, a
// socket handed back on a restart, and each log line's priority for the journal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "notifysocket.hpp"
#include "rawclient.hpp"

using testsupport::BrokerProcess;
using testsupport::kWithListenPid;
using testsupport::ListenOnLoopback;
using testsupport::Notification;
using testsupport::NotifySocket;
using testsupport::PortOf;
using testsupport::TempHome;
using namespace std::chrono_literals;

namespace {

TEST(Systemd, ReadinessStatusAndTheListenerKept) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "echo refused; exit 1");
  NotifySocket notify(home.Root() / "notify");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, {}, {notify.Env()});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  const std::string where = "127\\.0\\.0\\.1:" + std::to_string(port);

  const Notification* stored = notify.WaitFor("FDSTORE=1\nFDNAME=listener");
  ASSERT_NE(stored, nullptr) << broker.Log();
  ASSERT_EQ(stored->Fds.size(), 1u);
  EXPECT_EQ(PortOf(stored->Fds[0]), port);
  EXPECT_NE(notify.WaitFor("STATUS=listening on " + where + "; no reload asked for yet"), nullptr);
  EXPECT_NE(notify.WaitFor("READY=1"), nullptr);

  // A failed reload shows in the status, within a second or so.
  auto reply = testsupport::Exchange(port, testsupport::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  EXPECT_NE(notify.WaitFor("STATUS=listening on " + where +
                               "; 1 reloads answered, 1 failed, the last at "
                               "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}: exit status 1",
                           5s),
            nullptr);

  ASSERT_EQ(::kill(broker.Pid(), SIGTERM), 0);
  EXPECT_NE(notify.WaitFor("STOPPING=1\nSTATUS=stopping: finishing the requests in flight"),
            nullptr);
  EXPECT_EQ(broker.WaitExit(), 0);
}

// A restart: the socket systemd kept is handed back, and a client that connected while no process
// served is answered by the new one.
TEST(Systemd, AListenerHandedBackIsTakenOver) {
  TempHome home;
  home.WriteScript("nsd-control", "exit 0");
  const int kept = ListenOnLoopback();
  home.WriteConfig(
      testsupport::Config("/reload", "example.org", "127.0.0.1:" + std::to_string(PortOf(kept))));
  testsupport::Connection early(PortOf(kept));
  ASSERT_TRUE(early.Send(testsupport::Request("POST", "/reload")));
  NotifySocket notify(home.Root() / "notify");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, kWithListenPid,
                       {notify.Env(), "LISTEN_FDS=1", "LISTEN_FDNAMES=listener"}, {kept});
  ::close(kept);
  auto reply = early.Read();
  ASSERT_TRUE(reply.has_value()) << broker.Log();
  EXPECT_EQ(reply->Status, 200);
  ASSERT_NE(notify.WaitFor("READY=1"), nullptr);
  EXPECT_EQ(broker.Messages(),
            std::vector<std::string>{"zorvik-broker: info: took over the listening socket that "
                                     "systemd kept"});
  for (const Notification& n : notify.Seen()) EXPECT_EQ(n.Text.find("FDSTORE"), std::string::npos);
}

// The configuration's Address changed before the restart: the socket handed back is closed and
// forgotten, with a warning, and a new one is opened and kept.
TEST(Systemd, AListenerHandedBackElsewhereIsReplaced) {
  TempHome home;
  home.WriteScript("nsd-control", "exit 0");
  home.WriteConfig(testsupport::Config("/reload"));
  const int kept = ListenOnLoopback();
  const unsigned short keptPort = PortOf(kept);
  NotifySocket notify(home.Root() / "notify");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, kWithListenPid,
                       {notify.Env(), "LISTEN_FDS=1", "LISTEN_FDNAMES=listener"}, {kept});
  ::close(kept);
  // Until it is ready it may still hold the socket handed back.
  ASSERT_NE(notify.WaitFor("READY=1"), nullptr) << broker.Log();
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  EXPECT_NE(notify.WaitFor("FDSTOREREMOVE=1\nFDNAME=listener"), nullptr);
  const Notification* stored = notify.WaitFor("FDSTORE=1\nFDNAME=listener");
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->Fds.size(), 1u);
  EXPECT_EQ(PortOf(stored->Fds[0]), port);
  EXPECT_EQ(broker.WaitForMessages(1),
            std::vector<std::string>{"zorvik-broker: warning: the listening socket that systemd "
                                     "kept is 127.0.0.1:" +
                                     std::to_string(keptPort) +
                                     ", not 127.0.0.1:" + std::to_string(port) +
                                     " as Address says: closed it, and listening on a new one"});
  EXPECT_FALSE(testsupport::Connection(keptPort).Connected());
  auto reply = testsupport::Exchange(port, testsupport::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
}

// systemd has stopped reading its notification socket, which is full: the service starts and
// serves all the same, says once that it drops notifications, and counts them once the socket
// takes them again; a stop does not wait on its own.
TEST(Systemd, AFullNotificationSocketHoldsUpNothing) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "exit 1");
  NotifySocket notify(home.Root() / "notify");
  ASSERT_GT(notify.Fill(), 0);
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, {}, {notify.Env()});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  auto probe = testsupport::Exchange(port, testsupport::Request("GET", "/health"));
  ASSERT_TRUE(probe.has_value()) << broker.Log();
  EXPECT_EQ(probe->Status, 404);
  notify.Drain();
  auto post = testsupport::Exchange(port, testsupport::Request("POST", "/reload"));
  ASSERT_TRUE(post.has_value());
  EXPECT_NE(notify.WaitFor("STATUS=.*1 reloads answered, 1 failed.*", 5s), nullptr);
  notify.Fill();
  ASSERT_EQ(::kill(broker.Pid(), SIGTERM), 0);
  EXPECT_EQ(broker.WaitExit(), 0) << broker.Log();
  std::vector<std::string> said;
  for (const std::string& m : broker.Messages()) {
    if (m.starts_with("systemd: ")) said.push_back(m);
  }
  ASSERT_EQ(said.size(), 3u) << broker.Log();
  EXPECT_EQ(said[0],
            "systemd: the notification socket is full: notifications are dropped until systemd "
            "reads it");
  EXPECT_TRUE(std::regex_match(said[1], std::regex("systemd: [1-9][0-9]* notifications were "
                                                   "dropped while the notification socket was "
                                                   "full")))
      << said[1];
  EXPECT_EQ(said[2], said[0]);
}

// A LISTEN_FDS beyond any descriptor the process could hold is bounded, not walked through.
TEST(Systemd, AnAbsurdCountOfDescriptorsHandedOverIsBounded) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, kWithListenPid,
                       {"LISTEN_FDS=2147483647"});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0) << broker.Log();
  auto reply = testsupport::Exchange(port, testsupport::Request("POST", "/reload"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
}

// LISTEN_FDS and LISTEN_PID are for the process LISTEN_PID names: another process's are not taken,
// and the descriptor is left as it is; here it holds the port Address names, so the service
// cannot bind it and says so.
TEST(Systemd, DescriptorsHandedToAnotherProcessAreNotTaken) {
  TempHome home;
  home.WriteScript("nsd-control", "exit 0");
  const int kept = ListenOnLoopback();
  const std::string address = "127.0.0.1:" + std::to_string(PortOf(kept));
  home.WriteConfig(testsupport::Config("/reload", "example.org", address));
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, {},
                       {"LISTEN_PID=1", "LISTEN_FDS=1", "LISTEN_FDNAMES=listener"}, {kept});
  ::close(kept);
  EXPECT_EQ(broker.WaitExit(), 1) << broker.Log();
  EXPECT_EQ(broker.AllMessages(),
            std::vector<std::string>{"listen tcp " + address + ": bind: address already in use"});
}

// A socket kept on the same port as Address but another address is not taken over: the port
// alone does not make it the listener Address asks for.
TEST(Systemd, AListenerHandedBackOnTheSamePortElsewhereIsReplaced) {
  TempHome home;
  home.WriteScript("nsd-control", "exit 0");
  const int kept = ListenOnLoopback();
  const unsigned short port = PortOf(kept);
  home.WriteConfig(
      testsupport::Config("/reload", "example.org", "127.0.0.2:" + std::to_string(port)));
  NotifySocket notify(home.Root() / "notify");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, kWithListenPid,
                       {notify.Env(), "LISTEN_FDS=1", "LISTEN_FDNAMES=listener"}, {kept});
  ::close(kept);
  ASSERT_NE(notify.WaitFor("READY=1"), nullptr) << broker.Log();
  EXPECT_EQ(
      broker.WaitForMessages(1),
      std::vector<std::string>{"zorvik-broker: warning: the listening socket that systemd "
                               "kept is 127.0.0.1:" +
                               std::to_string(port) + ", not 127.0.0.2:" + std::to_string(port) +
                               " as Address says: closed it, and listening on a new one"});
}

// A store that missed a removal hands back, under the listener's name, both the listener an
// earlier start replaced (it stopped listening then) and the one that replaced it: the one still
// listening is taken, and taken over or replaced as Address says; the stopped one is closed.
// Neither keeps the port from the service.
TEST(Systemd, OfTheListenersHandedBackTheOneStillListeningIsTaken) {
  struct Row {
    const char* name;
    const char* listening;  // where the one still listening is bound
    std::string said;       // the line after the start's, "PORT" standing for the port
  };
  const Row rows[] = {
      {"still listening where Address is", "127.0.0.1",
       "zorvik-broker: info: took over the listening socket that systemd kept"},
      {"still listening on every IPv4 interface", "0.0.0.0",
       "zorvik-broker: warning: the listening socket that systemd kept is 0.0.0.0:PORT, not "
       "127.0.0.1:PORT as Address says: closed it, and listening on a new one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.WriteScript("nsd-control", "exit 0");
    const int stopped = testsupport::ListenAsTheService("127.0.0.1", 0);
    const unsigned short port = PortOf(stopped);
    ::shutdown(stopped, SHUT_RDWR);  // as the service leaves a listener it replaces
    const int listening = testsupport::ListenAsTheService(row.listening, port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    home.WriteConfig(testsupport::Config("/reload", "example.org", address));
    NotifySocket notify(home.Root() / "notify");
    BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, kWithListenPid,
                         {notify.Env(), "LISTEN_FDS=2", "LISTEN_FDNAMES=listener:listener"},
                         {stopped, listening});
    ASSERT_NE(notify.WaitFor("READY=1"), nullptr) << broker.Log();
    std::vector<std::string> said = broker.WaitForMessages(1);
    ASSERT_EQ(said.size(), 1u) << broker.Log();
    EXPECT_EQ(said[0], std::regex_replace(row.said, std::regex("PORT"), std::to_string(port)));
    auto reply = testsupport::Exchange(port, testsupport::Request("POST", "/reload"));
    ASSERT_TRUE(reply.has_value()) << broker.Log();
    EXPECT_EQ(reply->Status, 200);
    ::close(stopped);
    ::close(listening);
  }
}

// The status line goes out at most once a second, however quickly reloads end.
TEST(Systemd, TheStatusLineGoesOutAtMostOnceASecond) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "exit 1");
  NotifySocket notify(home.Root() / "notify");
  BrokerProcess broker(home, testsupport::StubPath(home), {}, -1, {}, {notify.Env()});
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  ASSERT_NE(notify.WaitFor("READY=1"), nullptr);
  testsupport::Connection connection(port);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(connection.Send(testsupport::Request("POST", "/reload")));
    ASSERT_TRUE(connection.Read().has_value());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The last count arrives within a second or so; then nothing more is due.
  ASSERT_NE(notify.WaitFor("STATUS=.*; 20 reloads answered, 20 failed.*", 5s), nullptr);
  notify.WaitFor("never", 1500ms);
  int updates = 0;
  for (const Notification& n : notify.Seen()) {
    updates += n.Text.find("reloads answered") != std::string::npos;
  }
  // One at the first change, then one a second while the POSTs came, and the last count: however
  // long a loaded machine took to answer them, far fewer than one a change.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_LE(updates, seconds + 2) << "the status went out on every change";
  EXPECT_LT(updates, 20) << "the status went out on every change";
}

// JOURNAL_STREAM names the journal's stream by device and inode: another file on the same device
// is not the journal, and its lines carry no priority.
TEST(Systemd, AnotherFileOnTheJournalsDeviceIsNotTheJournal) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "exit 0");
  const std::filesystem::path log = home.Root() / "journal";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  BrokerProcess broker(home, testsupport::StubPath(home), {}, fd, {},
                       {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                        std::to_string(status.st_ino + 1)});
  ::close(fd);
  ASSERT_NE(broker.WaitForPort(), 0);
  ASSERT_EQ(::kill(broker.Pid(), SIGTERM), 0);
  ASSERT_EQ(broker.WaitExit(), 0);
  const std::string text = testsupport::ReadFile(log);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}/[^<]*"))) << text;
}

// With standard error the journal's stream, each line starts with its priority: what needs an
// operator is error or warning, the rest information.
TEST(Systemd, EachLineCarriesItsPriorityForTheJournal) {
  TempHome home;
  home.WriteConfig(testsupport::Config("/reload"));
  home.WriteScript("nsd-control", "exit 1");
  const std::filesystem::path log = home.Root() / "journal";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  BrokerProcess broker(
      home, testsupport::StubPath(home), {}, fd, {},
      {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)});
  ::close(fd);
  const unsigned short port = broker.WaitForPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(testsupport::Exchange(port, testsupport::Request("GET", "/reload")).has_value());
  ASSERT_TRUE(testsupport::Exchange(port, testsupport::Request("POST", "/reload")).has_value());
  ASSERT_EQ(::kill(broker.Pid(), SIGTERM), 0);
  ASSERT_EQ(broker.WaitExit(), 0);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      testsupport::ReadFile(log),
      std::regex("<6>" + stamp + "zorvik-broker: info: listening on [^\n]*\n" + "<3>" + stamp +
                 "zorvik-broker: error: bad connect method: GET\n" + "<3>" + stamp +
                 "zorvik-broker: error: unable to execute nsd-control, error was: exit status "
                 "1\n" +
                 "<6>" + stamp + "zorvik-broker: info: nsd-control output was: \n" + "<6>" + stamp +
                 "zorvik-broker: info: stopped on SIGTERM: 0 requests in flight were "
                 "finished\n")))
      << testsupport::ReadFile(log);
}

}  // namespace
