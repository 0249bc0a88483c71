#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "notifysocket.hpp"
#include "systemd.hpp"

namespace {

using namespace std::chrono_literals;

// A change after a quiet spell, more than an interval since the last send (here: none since the
// status was made), goes out at once; one within an interval of a send waits for the interval's
// end. The interval is an hour, so that "at once" and "an interval later" cannot be mistaken for
// each other, however slow the machine.
TEST(Status, AChangeAfterAQuietSpellGoesOutAtOnce) {
  char folder[] = "/tmp/notify_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Row {
    const char* name;
    bool sentJustBefore;
    bool atOnce;
  };
  const Row rows[] = {
      {"the first change", false, true},
      {"a change within an interval of a send", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path path = std::filesystem::path(folder) / "notify";
    std::filesystem::remove(path);
    testsupport::NotifySocket notify(path);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
    boost::asio::io_context io;
    int described = 0;
    systemd::Status status(1h, [&described] { return "update " + std::to_string(++described); });
    if (row.sentJustBefore) {
      status.SendNow();
      ASSERT_NE(notify.WaitFor("STATUS=update 1"), nullptr);
    }
    status.Changed(io.get_executor());
    if (row.atOnce) {
      // Returns as soon as the update has gone and nothing is left to do; an update held for the
      // interval would hold it to this bound, far short of the hour.
      io.run_for(10s);
    } else {
      io.poll();  // what is due now, and no more
    }
    // A send is done by the time the call that made it returns: the datagram is waiting, and
    // the bound only keeps the check of one that is not from waiting long.
    const std::string update = "STATUS=update " + std::to_string(row.sentJustBefore ? 2 : 1);
    EXPECT_EQ(notify.WaitFor(update, 2s) != nullptr, row.atOnce);
    ::unsetenv("NOTIFY_SOCKET");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
