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

// A caller waiting for its result, woken on its own executor by the run that answers it.
struct RunQueue::Waiter {
  Waiter(const asio::any_io_executor& executor, std::shared_ptr<const Command> command)
      : command(std::move(command)), wake(executor, asio::steady_timer::time_point::max()) {}

  std::shared_ptr<const Command> command;
  asio::steady_timer wake;
  std::shared_ptr<const Result> result;  // set, under the queue's lock, by the run that answers
  bool left = false;                     // the caller stopped waiting first
};

RunQueue::RunQueue(std::size_t limit, Limits limits) : limit_(limit), limits_(limits) {}

RunQueue::~RunQueue() = default;

std::size_t RunQueue::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RunQueue::SetLimit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

asio::awaitable<std::shared_ptr<const Result>> RunQueue::Run(
    std::shared_ptr<const Command> command) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, std::move(command));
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
  if (waiter->result) co_return waiter->result;
  waiter->left = true;
  std::erase(waiting_, waiter);
  co_return nullptr;
}

asio::awaitable<void> RunQueue::RunFor(Batch batch) {
  for (;;) {
    // The batch shares one command; its first caller's copy is the one run.
    const std::shared_ptr<const Command> command = batch.front()->command;
    std::shared_ptr<const Result> result;
    try {
      result = std::make_shared<const Result>(
          co_await process::Run(command->Args.front(), command->Args, limits_));
    } catch (const std::exception& e) {  // out of memory: a failure like any other
      result = std::make_shared<const Result>(Result{{}, 0, errors::Error(e.what())});
    }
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
      if (command->OnEnded) {
        command->OnEnded(*result, answered.size(), co_await asio::this_coro::executor);
      }
    } catch (const std::exception&) {  // the callers must still get their result
    }
    for (auto& waiter : answered) {
      asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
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
