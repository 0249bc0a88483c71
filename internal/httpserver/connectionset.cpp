#include "connectionset.hpp"

#include <vector>

namespace httpserver {

void ConnectionSet::ListAsWaiting(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.is_linked()) waiting_.erase(waiting_.iterator_to(entry));
  entry.listed_ = std::chrono::steady_clock::now();
  waiting_.push_back(entry);
}

void ConnectionSet::EnsureListed(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.is_linked() || entry.shedding_) return;
  entry.listed_ = std::chrono::steady_clock::now();
  waiting_.push_back(entry);
}

void ConnectionSet::Unlist(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.is_linked()) waiting_.erase(waiting_.iterator_to(entry));
  TakeShedLocked(entry);
}

bool ConnectionSet::TakeShed(Entry& entry) {
  std::lock_guard lock(mutex_);
  return TakeShedLocked(entry);
}

bool ConnectionSet::TakeShedLocked(Entry& entry) {
  if (!entry.shedding_) return false;
  entry.shedding_ = false;
  closing_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::size_t ConnectionSet::ShedOldest(std::span<ConnectionSet* const> sets, std::size_t count,
                                      std::chrono::steady_clock::time_point listedBefore) {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (ConnectionSet* set : sets) locks.emplace_back(set->mutex_);
  std::size_t shed = 0;
  while (shed < count) {
    ConnectionSet* oldest = nullptr;
    for (ConnectionSet* set : sets) {
      if (!set->waiting_.empty() &&
          (oldest == nullptr || set->waiting_.front().listed_ < oldest->waiting_.front().listed_)) {
        oldest = set;
      }
    }
    if (oldest == nullptr || oldest->waiting_.front().listed_ >= listedBefore) break;
    Entry& entry = oldest->waiting_.front();
    oldest->waiting_.pop_front();
    if (!entry.ShedSoon()) continue;
    entry.shedding_ = true;
    oldest->closing_.fetch_add(1, std::memory_order_relaxed);
    ++shed;
  }
  return shed;
}

void ConnectionSet::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Entry& entry : waiting_) entry.StopIfIdle();
}

}  // namespace httpserver
