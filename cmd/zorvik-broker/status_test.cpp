/*
 * Checks the status line before and after one failed and one successful command. The io_context is
 * never run: the test reads Line directly and does not depend on anything being sent.
 */
#include "status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

namespace {

using namespace std::chrono_literals;

// Each request a command answered counts, failed or not: a failed command that answered 40
// requests is 40 failures.
TEST(Status, CountsEveryRequestACommandAnswered) {
  boost::asio::io_context io;
  Status status(1s);
  status.ListeningOn("127.0.0.1:8080");
  EXPECT_EQ(status.Line(), "listening on 127.0.0.1:8080; no reload asked for yet");
  process::Result failed;
  failed.Err = errors::Error("exit status 1");
  status.Counted(failed, 40, io.get_executor());
  status.Counted(process::Result{}, 2, io.get_executor());
  // 40 + 2 gives 42 answered, with 40 failed. The time stamp varies from run to run, so its shape
  // is matched by a pattern.
  EXPECT_TRUE(std::regex_match(status.Line(),
                               std::regex("listening on 127\\.0\\.0\\.1:8080; 42 reloads answered, "
                                          "40 failed, the last at \\d{4}/\\d{2}/\\d{2} "
                                          "\\d{2}:\\d{2}:\\d{2}: exit status 1")))
      << status.Line();
}

}  // namespace
