#include "runqueue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ResultPtr = std::shared_ptr<const process::Result>;

// A queue whose command records each run, then waits (at most 20 s) until the test opens the
// gate, and exits with the status the test wrote, 0 if none.
class RunQueueTest : public testing::Test {
 protected:
  RunQueueTest() : dir_(fs::path(testing::TempDir()) / ("runqueue." + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~RunQueueTest() override {
    Open();
    fs::remove_all(dir_);
  }

  std::unique_ptr<process::RunQueue> MakeQueue(std::size_t limit) {
    command_ = MakeCommand("run");
    return std::make_unique<process::RunQueue>(limit, process::Limits{1024, 60s, 1s});
  }

  // A command that records its run as `name`, and whose results are told to ended_ as NAME: ...
  std::shared_ptr<const process::Command> MakeCommand(const std::string& name) {
    const std::string d = dir_.string();
    return std::make_shared<const process::Command>(process::Command{
        {"sh", "-c",
         "echo " + name + " >> '" + d + "/runs'; i=0; while [ ! -e '" + d +
             "/open' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i + 1)); done; exit $(cat '" + d +
             "/status' 2>/dev/null || echo 0)"},
        [this, name](const process::Result& result, std::size_t answered,
                     const asio::any_io_executor&) {
          ended_.push_back((name == "run" ? "" : name + ": ") +
                           (result.Err ? result.Err->Message() : "ok") + " answered " +
                           std::to_string(answered));
        }});
  }

  // Starts a caller of `command` (the queue's own unless given); its result lands in `result`
  // (set once it returns), and `cancel`, when given, can cancel its wait.
  void Call(process::RunQueue& queue, std::optional<ResultPtr>& result,
            asio::cancellation_signal* cancel = nullptr,
            std::shared_ptr<const process::Command> command = nullptr) {
    auto done = [&result](std::exception_ptr e, ResultPtr r) {
      if (e) ADD_FAILURE() << "Run threw";
      result = std::move(r);
    };
    auto run = queue.Run(command ? command : command_);
    if (cancel != nullptr) {
      asio::co_spawn(io_, std::move(run), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      asio::co_spawn(io_, std::move(run), done);
    }
  }

  // Runs the io_context until `done` holds, for at most 20 s; false if it never did.
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) io_.run_for(10ms);
    return done();
  }

  int Runs() const { return static_cast<int>(RunNames().size()); }
  std::vector<std::string> RunNames() const {
    std::ifstream in(dir_ / "runs");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  void Open() const { std::ofstream(dir_ / "open").put('\n'); }
  void ExitWith(int status) const { std::ofstream(dir_ / "status") << status << "\n"; }

  asio::io_context io_;
  // run_for would return at once forever after the context has once run out of work.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  std::vector<std::string> ended_;
  std::shared_ptr<const process::Command> command_;

 private:
  fs::path dir_;
};

TEST_F(RunQueueTest, RunsUpToTheLimitSideBySideThenMakesTheRestWait) {
  auto queue = MakeQueue(3);
  std::optional<ResultPtr> results[4];
  for (auto& result : results) Call(*queue, result);
  ASSERT_TRUE(RunUntil([&] { return Runs() == 3; }));
  io_.run_for(200ms);
  EXPECT_EQ(Runs(), 3) << "the fourth caller started a run past the limit";
  EXPECT_EQ(queue->Running(), 3u);
  Open();
  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(std::begin(results), std::end(results),
                       [](const auto& result) { return result.has_value(); });
  }));
  EXPECT_EQ(Runs(), 4);
  for (const auto& result : results) {
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE((*result)->Err);
  }
}

// Those who wait while every run is under way share the next run, which starts after each of
// them arrived, and hear its one result; its failure is told to `ended` once.
TEST_F(RunQueueTest, ThoseWhoWaitedShareOneRun) {
  auto queue = MakeQueue(1);
  std::optional<ResultPtr> first;
  Call(*queue, first);
  ASSERT_TRUE(RunUntil([&] { return Runs() == 1; }));
  std::optional<ResultPtr> waiting[3];
  for (auto& result : waiting) Call(*queue, result);
  io_.run_for(100ms);
  ExitWith(3);
  Open();
  ASSERT_TRUE(RunUntil([&] { return waiting[0] && waiting[1] && waiting[2]; }));
  EXPECT_EQ(Runs(), 2);
  ASSERT_TRUE(*first && *waiting[0]);
  EXPECT_NE(first->get(), waiting[0]->get());
  for (const auto& result : waiting) EXPECT_EQ(result->get(), waiting[0]->get());
  EXPECT_EQ((*waiting[0])->Err->Message(), "exit status 3");
  EXPECT_EQ(ended_,
            (std::vector<std::string>{"exit status 3 answered 1", "exit status 3 answered 3"}));
  EXPECT_EQ(queue->Running(), 0u);
}

// Callers of two commands wait together, as after a change of configuration: when a run ends,
// those of the first caller's command share the next run, and the others wait for the one after.
TEST_F(RunQueueTest, CallersOfAnotherCommandWaitForTheirOwnRun) {
  auto queue = MakeQueue(1);
  const auto other = MakeCommand("other");
  std::optional<ResultPtr> first;
  Call(*queue, first);
  ASSERT_TRUE(RunUntil([&] { return Runs() == 1; }));
  std::optional<ResultPtr> waiting[4];
  Call(*queue, waiting[0]);
  Call(*queue, waiting[1], nullptr, other);
  Call(*queue, waiting[2]);
  Call(*queue, waiting[3], nullptr, other);
  io_.run_for(100ms);
  Open();
  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(std::begin(waiting), std::end(waiting),
                       [](const auto& r) { return r.has_value(); });
  }));
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"run", "run", "other"}));
  EXPECT_EQ(waiting[0]->get(), waiting[2]->get());
  EXPECT_EQ(waiting[1]->get(), waiting[3]->get());
  EXPECT_NE(waiting[0]->get(), waiting[1]->get());
  EXPECT_EQ(ended_,
            (std::vector<std::string>{"ok answered 1", "ok answered 2", "other: ok answered 2"}));
  EXPECT_EQ(queue->Running(), 0u);
}

TEST_F(RunQueueTest, ACallerThatLeavesBeforeItsRunStartsStartsNothing) {
  auto queue = MakeQueue(1);
  std::optional<ResultPtr> first;
  std::optional<ResultPtr> leaving;
  asio::cancellation_signal cancel;
  Call(*queue, first);
  ASSERT_TRUE(RunUntil([&] { return Runs() == 1; }));
  Call(*queue, leaving, &cancel);
  io_.run_for(50ms);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(RunUntil([&] { return leaving.has_value(); }));
  EXPECT_EQ(*leaving, nullptr);
  EXPECT_FALSE(first.has_value()) << "the leaving caller was answered by the run before it";
  Open();
  ASSERT_TRUE(RunUntil([&] { return first.has_value() && queue->Running() == 0; }));
  io_.run_for(200ms);
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(ended_, (std::vector<std::string>{"ok answered 1"}));
}

TEST_F(RunQueueTest, ARunOnceStartedRunsToItsEndWhenItsCallerLeaves) {
  auto queue = MakeQueue(1);
  std::optional<ResultPtr> leaving;
  asio::cancellation_signal cancel;
  Call(*queue, leaving, &cancel);
  ASSERT_TRUE(RunUntil([&] { return Runs() == 1; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(RunUntil([&] { return leaving.has_value(); }));
  EXPECT_EQ(*leaving, nullptr);
  EXPECT_EQ(queue->Running(), 1u);
  Open();
  ASSERT_TRUE(RunUntil([&] { return queue->Running() == 0; }));
  EXPECT_EQ(ended_, (std::vector<std::string>{"ok answered 0"}));
  // Its place is free again.
  std::optional<ResultPtr> next;
  Call(*queue, next);
  ASSERT_TRUE(RunUntil([&] { return next.has_value(); }));
  EXPECT_EQ(Runs(), 2);
}

}  // namespace
