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
  explicit Waiter(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}

  asio::steady_timer wake;
  std::shared_ptr<const Result> result;  // set, under the queue's lock, by the run that answers
  bool left = false;                     // the caller stopped waiting first
};

RunQueue::RunQueue(std::size_t limit, std::vector<std::string> args, std::size_t outputKept,
                   Ended ended)
    : limit_(limit), args_(std::move(args)), outputKept_(outputKept), ended_(std::move(ended)) {}

RunQueue::~RunQueue() = default;

std::size_t RunQueue::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

asio::awaitable<std::shared_ptr<const Result>> RunQueue::Run() {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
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
    std::shared_ptr<const Result> result;
    try {
      result =
          std::make_shared<const Result>(co_await process::Run(args_.front(), args_, outputKept_));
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
      ended_(*result, answered.size(), co_await asio::this_coro::executor);
    } catch (const std::exception&) {  // the callers must still get their result
    }
    for (auto& waiter : answered) {
      asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
    }
    // The run's place goes to every caller waiting now, who share one new run; it starts after
    // each of them arrived, so its result answers each truly.
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      co_return;
    }
    batch = std::exchange(waiting_, {});
  }
}

}  // namespace process
