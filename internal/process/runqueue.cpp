#include "runqueue.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A caller waiting for its result, woken on its own executor by the run that answers it.
struct RunQueue::Waiter {
  Waiter(const asio::any_io_executor& executor, std::shared_ptr<const Command> command,
         Clock::time_point due)
      : command(std::move(command)),
        due(due),
        wake(executor, asio::steady_timer::time_point::max()) {}

  std::shared_ptr<const Command> command;
  Clock::time_point due;  // when its answer is due
  asio::steady_timer wake;
  std::shared_ptr<const Result> result;  // set, under the queue's lock, by the run that answers
  bool left = false;                     // the caller stopped waiting first
};

RunQueue::RunQueue(std::size_t limit, Limits limits, std::chrono::milliseconds answerTime)
    : limit_(limit), limits_(limits), answerTime_(answerTime) {}

RunQueue::~RunQueue() = default;

std::size_t RunQueue::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RunQueue::SetLimit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

asio::awaitable<std::shared_ptr<const Result>> RunQueue::Run(std::shared_ptr<const Command> command,
                                                             Clock::time_point due) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, std::move(command), due);
  // However the caller stops waiting, the queue lets go of it: even when its frame is destroyed
  // without resuming (its loop torn down with it), as its timer belongs to that loop.
  const Leave leave{*this, waiter};
  bool startNow = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ < limit_) {
      ++running_;
      startNow = true;
    } else {
      waiting_.push_back(waiter);
    }
  }
  // The run belongs to no caller, so that one that leaves cannot stop it.
  if (startNow) {
    try {
      asio::co_spawn(executor, RunFor({waiter}), asio::detached);
    } catch (...) {  // out of memory: the place is given back
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }

  // Ends when the run that answers sets the result and wakes it, or when the caller is cancelled.
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  co_return waiter->result;
}

RunQueue::Leave::~Leave() {
  std::lock_guard lock(queue.mutex_);
  if (waiter->result) return;
  waiter->left = true;
  std::erase(queue.waiting_, waiter);
}

asio::awaitable<void> RunQueue::RunFor(Batch batch) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The batch shares one command; its first caller's copy is the one run.
    const std::shared_ptr<const Command> command = batch.front()->command;
    // A run once ended may take the grace to die, and its callers need the answer time after
    // that: it is ended that much before the first of them is due. Callers left no more than
    // that (the places went to callers of other commands first, or the machine stalled) are told
    // now, while it can still reach them, and the others share the run.
    const Clock::duration needed = limits_.Grace + answerTime_;
    const Clock::time_point now = Clock::now();
    Batch late;
    std::erase_if(batch, [&](std::shared_ptr<Waiter>& waiter) {
      // From now, so that a `due` of time_point::max() cannot overflow.
      if (waiter->due - now > needed) return false;
      late.push_back(std::move(waiter));
      return true;
    });
    if (!late.empty()) Answer(late, *command, NotStarted(), executor);
    if (!batch.empty()) {
      Clock::time_point due = Clock::time_point::max();
      for (const auto& waiter : batch) due = std::min(due, waiter->due);
      Answer(batch, *command, co_await RunBy(*command, due - needed), executor);
    }
    // The run's place goes to the callers waiting now for the first one's command, who share
    // one new run; it starts after each of them arrived, so its result answers each truly.
    std::lock_guard lock(mutex_);
    if (waiting_.empty() || running_ > limit_) {
      --running_;
      co_return;
    }
    batch = TakeNextBatch();
  }
}

// The time limit, cut short when `end` comes first.
asio::awaitable<std::shared_ptr<const Result>> RunQueue::RunBy(const Command& command,
                                                               Clock::time_point end) const {
  Limits limits = limits_;
  limits.Deadline = end;
  try {
    co_return std::make_shared<const Result>(
        co_await process::Run(command.Args.front(), command.Args, limits));
  } catch (const std::exception& e) {  // out of memory: a failure like any other
    co_return std::make_shared<const Result>(Result{{}, 0, errors::Error(e.what())});
  }
}

std::shared_ptr<const Result> RunQueue::NotStarted() {
  return std::make_shared<const Result>(
      Result{{},
             0,
             errors::Error("not started: no time was left before its callers' answers "
                           "were due")});
}

// Gives `result` to the callers of `batch` still waiting, tells `command`'s OnEnded, and wakes
// them.
void RunQueue::Answer(Batch& batch, const Command& command,
                      const std::shared_ptr<const Result>& result,
                      const asio::any_io_executor& executor) {
  Batch answered;
  {
    std::lock_guard lock(mutex_);
    for (auto& waiter : batch) {
      if (waiter->left) continue;
      waiter->result = result;
      answered.push_back(std::move(waiter));
    }
  }
  try {
    if (command.OnEnded) command.OnEnded(*result, answered.size(), executor);
  } catch (const std::exception&) {  // the callers must still get their result
  }
  for (auto& waiter : answered) {
    asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
  }
}

// Called with the lock held and someone waiting.
RunQueue::Batch RunQueue::TakeNextBatch() {
  const std::shared_ptr<const Command> first = waiting_.front()->command;
  Batch batch;
  std::erase_if(waiting_, [&](std::shared_ptr<Waiter>& waiter) {
    if (waiter->command->Args != first->Args) return false;
    batch.push_back(std::move(waiter));
    return true;
  });
  return batch;
}

}  // namespace process
