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

using Clock = std::chrono::steady_clock;

// A queue whose command records each run, then waits (at most 20 s) until the test opens the
// gate, its own or every command's, and exits with the status the test wrote, 0 if none.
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

  std::unique_ptr<process::RunQueue> MakeQueue(std::size_t limit,
                                               process::Limits limits = {1024, 60s, 1s},
                                               std::chrono::milliseconds answerTime = 100ms) {
    command_ = MakeCommand("run");
    return std::make_unique<process::RunQueue>(limit, limits, answerTime);
  }

  // A command that records its run as `name`, and whose results are told to ended_ as NAME: ...
  std::shared_ptr<const process::Command> MakeCommand(const std::string& name) {
    const std::string d = dir_.string();
    return std::make_shared<const process::Command>(process::Command{
        {"sh", "-c",
         "echo " + name + " >> '" + d + "/runs'; i=0; while [ ! -e '" + d + "/open' ] && [ ! -e '" +
             d + "/open-" + name + "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i + 1)); done; " +
             "exit $(cat '" + d + "/status' 2>/dev/null || echo 0)"},
        [this, name](const process::Result& result, std::size_t answered,
                     const asio::any_io_executor&) {
          ended_.push_back((name == "run" ? "" : name + ": ") +
                           (result.Err ? result.Err->Message() : "ok") + " answered " +
                           std::to_string(answered));
        }});
  }

  // Starts a caller of `command` (the queue's own unless given), whose answer is due at `due`;
  // its result lands in `result` (set once it returns), and `cancel`, when given, can cancel its
  // wait.
  void Call(process::RunQueue& queue, std::optional<ResultPtr>& result,
            asio::cancellation_signal* cancel = nullptr,
            std::shared_ptr<const process::Command> command = nullptr,
            Clock::time_point due = Clock::time_point::max()) {
    auto done = [&result](std::exception_ptr e, ResultPtr r) {
      if (e) ADD_FAILURE() << "Run threw";
      result = std::move(r);
    };
    auto run = queue.Run(command ? command : command_, due);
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
  // Lets the runs of the command named `name` end.
  void Open(const std::string& name) const { std::ofstream(dir_ / ("open-" + name)).put('\n'); }
  // Forgets the runs recorded and the gates opened, for a table's next row.
  void Clear() const {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  }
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

// A run is ended in time for the callers it answers: once the first of them to be due is due,
// less the time the run may take to end and the time to answer them, when that comes before its
// time limit. Callers left no more time than that get a failure of their own and start nothing;
// the others still share a run.
TEST_F(RunQueueTest, ARunEndsInTimeForTheFirstOfItsCallersToBeDue) {
  enum class Ends { AtItsTimeLimit, CutShort, NotStarted };
  struct Caller {
    std::chrono::milliseconds dueIn;
    Ends ends;  // how the run that answers it ends
  };
  struct Row {
    const char* name;
    bool behindAnother;  // the callers wait while a run of another command holds the one place
    std::vector<Caller> callers;
  };
  // A time limit of 2 s; a run may take 100 ms to end, and its callers 100 ms to be answered.
  const Row rows[] = {
      {"alone, due after the time limit", false, {{60s, Ends::AtItsTimeLimit}}},
      {"alone, due before the time limit", false, {{1200ms, Ends::CutShort}}},
      {"alone, no time left", false, {{150ms, Ends::NotStarted}}},
      {"waiting, both due after the time limit",
       true,
       {{60s, Ends::AtItsTimeLimit}, {30s, Ends::AtItsTimeLimit}}},
      {"waiting, the later one due first", true, {{60s, Ends::CutShort}, {1500ms, Ends::CutShort}}},
      {"waiting, one with no time left",
       true,
       {{150ms, Ends::NotStarted}, {60s, Ends::AtItsTimeLimit}}},
  };
  const std::string notStarted =
      "not started: no time was left before its callers' answers were due";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    ended_.clear();
    auto queue = MakeQueue(1, {1024, 2s, 100ms}, 100ms);
    std::optional<ResultPtr> held;
    if (row.behindAnother) {
      Call(*queue, held, nullptr, MakeCommand("holder"));
      ASSERT_TRUE(RunUntil([&] { return Runs() == 1; }));
    }
    std::vector<std::optional<ResultPtr>> results(row.callers.size());
    for (std::size_t i = 0; i < row.callers.size(); ++i) {
      Call(*queue, results[i], nullptr, command_, Clock::now() + row.callers[i].dueIn);
    }
    if (row.behindAnother) {
      io_.run_for(50ms);  // every caller waiting
      Open("holder");
    }
    ASSERT_TRUE(RunUntil([&] {
      return queue->Running() == 0 &&
             std::all_of(results.begin(), results.end(), [](const auto& r) { return r; });
    }));

    ResultPtr ran;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE("caller " + std::to_string(i));
      const ResultPtr& result = *results[i];
      ASSERT_TRUE(result && result->Err);
      if (row.callers[i].ends == Ends::NotStarted) {
        EXPECT_EQ(result->Err->Message(), notStarted);
        EXPECT_EQ(result->Pid, 0);
        ++refused;
        continue;
      }
      EXPECT_TRUE(result->TimedOut);
      EXPECT_EQ(result->CutShort, row.callers[i].ends == Ends::CutShort);
      if (!ran) ran = result;
      EXPECT_EQ(result.get(), ran.get()) << "the callers that ran did not share one run";
    }
    EXPECT_EQ(Runs(), (row.behindAnother ? 1 : 0) + (ran ? 1 : 0));
    const auto told = std::count(ended_.begin(), ended_.end(),
                                 notStarted + " answered " + std::to_string(refused));
    EXPECT_EQ(told, refused > 0 ? 1 : 0) << "OnEnded was not told of the failure once";
  }
}

}  // namespace
