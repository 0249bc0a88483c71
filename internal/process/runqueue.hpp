// Runs commands for many callers: a bounded number of runs at once, a burst of callers of one
// command sharing runs rather than each starting its own, and each run ended in time for the
// callers it answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process.hpp"

namespace process {

// A command, and who hears of each of its runs' results.
struct Command {
  // Tells of a run's result and how many callers it answers, before they get it: the place to
  // log a failure once. Called on the executor that waited for the run, which it is given for
  // any work of its own.
  using Ended = std::function<void(const Result& result, std::size_t answered,
                                   const boost::asio::any_io_executor& executor)>;

  std::vector<std::string> Args;  // Args[0] is looked up through PATH, and run as Run runs it
  Ended OnEnded;
};

class RunQueue {
 public:
  // At most `limit` runs at once, each run as process::Run runs it within `limits`, and ended in
  // time for its callers: by when the earliest of their answers is due less `limits.Grace` (the
  // run may take that long to end) and `answerTime` (to answer them), if that comes first.
  RunQueue(std::size_t limit, Limits limits, std::chrono::milliseconds answerTime);
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // The result of a run of `command` that starts after this call, for a caller whose answer is
  // due at `due` (time_point::max() for none). With fewer than `limit` runs under way the run
  // starts at once, for this caller alone. Otherwise the caller waits, in order of arrival: when a
  // run ends, the callers waiting at that moment for the same command as the first of them (the
  // same Args) share one new run, and the others wait for the next.
  // The run's time limit is cut short (Result::CutShort) so that it has ended, and its callers
  // are answered, before the earliest of them is due. Callers left no time for a run (no more
  // than the grace and the answer time) get a failure of their own at once, "not started: ...",
  // told to OnEnded like a run's, and the others share the run.
  // Null when the caller's wait is cancelled first (Asio's per-operation cancellation): a caller
  // that leaves before its run has started starts nothing; a run once started runs to its end,
  // on the caller's executor, and its command's OnEnded hears of it whoever still waits.
  boost::asio::awaitable<std::shared_ptr<const Result>> Run(
      std::shared_ptr<const Command> command, std::chrono::steady_clock::time_point due);

  // Runs under way now.
  std::size_t Running() const;

  // Sets how many runs may be under way at once, for a limit known only once the queue is made;
  // runs already under way beyond it finish as they would.
  void SetLimit(std::size_t limit);

 private:
  struct Waiter;
  using Batch = std::vector<std::shared_ptr<Waiter>>;
  // A caller's leaving, once its frame ends.
  struct Leave {
    RunQueue& queue;
    const std::shared_ptr<Waiter>& waiter;
    ~Leave();
  };
  boost::asio::awaitable<void> RunFor(Batch batch);
  boost::asio::awaitable<std::shared_ptr<const Result>> RunBy(
      const Command& command, std::chrono::steady_clock::time_point end) const;
  static std::shared_ptr<const Result> NotStarted();
  void Answer(Batch& batch, const Command& command, const std::shared_ptr<const Result>& result,
              const boost::asio::any_io_executor& executor);
  Batch TakeNextBatch();

  std::size_t limit_;  // guarded by mutex_
  const Limits limits_;
  const std::chrono::milliseconds answerTime_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  Batch waiting_;  // for the next run to end
};

}  // namespace process
