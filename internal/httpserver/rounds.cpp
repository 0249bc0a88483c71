/*
 * A coroutine sleeps on a timer, then has End log and zero the connections' shared counters and
 * trim the heap if due. On makes the timer, so it comes before Start. The stopping flag must be
 * set before Stop, whose cancel ends only a pending wait.
 */
#include "rounds.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "logger.hpp"

namespace httpserver {

namespace asio = boost::asio;

void Rounds::On(Loop& loop) { timer_.emplace(loop); }

void Rounds::Start() { asio::co_spawn(timer_->get_executor(), Run(), asio::detached); }

void Rounds::Stop() {
  if (!timer_) return;
  // Posted, as Run uses the timer on that loop and two threads must not use it at once.
  asio::post(timer_->get_executor(), [this] { timer_->cancel(); });
}

asio::awaitable<void> Rounds::Run() {
  while (!serving_.stopping) {
    timer_->expires_after(serving_.limits.Round);
    auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    // Ahead of the check, so a cancelled wait still logs its counts.
    End();
    if (ec) co_return;
  }
}

void Rounds::End() {
  ConnectionTally& tally = serving_.tally;
  // Read and zeroed in one step, so a refusal counted meanwhile falls to the next round.
  if (const std::uint64_t n = tally.RefusedForMemory.exchange(0)) {
    logger::Print(logger::Priority::Warning, "http: request memory full (" +
                                                 std::to_string(serving_.memory.Limit() >> 20) +
                                                 " MiB held by unfinished requests): refused " +
                                                 std::to_string(n) + " requests with 503");
  }
  if (const std::uint64_t n = tally.DroppedAtReadTimeout.exchange(0)) {
    logger::Print(logger::Priority::Warning,
                  "http: " + std::to_string(n) +
                      " connections dropped at the read timeout with part of a request");
  }
  // The allocator keeps what is freed; once a crowd has gone, it is given back. A crowd: at
  // least 1,024 connections, or 1 MiB of their buffers; gone: half of it.
  constexpr std::size_t kCrowd = 1024;
  constexpr std::size_t kBufferCrowd = 1 << 20;
  const std::size_t held = serving_.slots.Held();
  const std::size_t buffered = serving_.memory.Held();
  crowd_ = std::max(crowd_, held);
  bufferCrowd_ = std::max(bufferCrowd_, buffered);
  if ((crowd_ >= kCrowd && held <= crowd_ / 2) ||
      (bufferCrowd_ >= kBufferCrowd && buffered <= bufferCrowd_ / 2)) {
    ::malloc_trim(0);
    // A peak of 3,000 connections trims at 1,500 and restarts there, so a further fall trims at
    // 750; kept at 3,000, it would trim every round.
    crowd_ = held;
    bufferCrowd_ = buffered;
  }
}

}  // namespace httpserver
