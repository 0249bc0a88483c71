/*
 * Keeps each set's waiting entries in the order they were listed, and picks from the oldest end,
 * merged across several sets, those to close or to give up a request. Choosing an entry marks it
 * under its set's mutex and adds to an atomic count. Taking the mark back subtracts the same
 * amount, so marks and counts agree.
 */
#include "connectionset.hpp"

#include <vector>

namespace httpserver {

void ConnectionSet::ListAsWaiting(Entry& entry) {
  std::lock_guard lock(mutex_);
  TakeGiveWayLocked(entry);
  if (entry.is_linked()) waiting_.erase(waiting_.iterator_to(entry));
  // Stamped under the lock and appended at the back, so the list stays sorted by listed_, as both
  // merges need.
  entry.listed_ = std::chrono::steady_clock::now();
  waiting_.push_back(entry);
}

void ConnectionSet::EnsureListed(Entry& entry) {
  std::lock_guard lock(mutex_);
  // ShedOldest has already unlinked an entry it chose, so is_linked alone would let one about to
  // close be listed again.
  if (entry.is_linked() || entry.shedding_) return;
  entry.listed_ = std::chrono::steady_clock::now();
  waiting_.push_back(entry);
}

void ConnectionSet::Unlist(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.is_linked()) waiting_.erase(waiting_.iterator_to(entry));
  TakeShedLocked(entry);
  TakeGiveWayLocked(entry);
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

bool ConnectionSet::ChosenToGiveWay(const Entry& entry) {
  std::lock_guard lock(mutex_);
  return entry.givingWay_ != 0;
}

void ConnectionSet::Spare(Entry& entry) {
  std::lock_guard lock(mutex_);
  TakeGiveWayLocked(entry);
}

bool ConnectionSet::TakeGiveWayLocked(Entry& entry) {
  if (entry.givingWay_ == 0) return false;
  // Subtracts what was recorded at the choice, since Held() may have changed by now and the count
  // would drift.
  freeing_.fetch_sub(entry.givingWay_, std::memory_order_relaxed);
  entry.givingWay_ = 0;
  return true;
}

std::size_t ConnectionSet::FreeMemory(std::span<ConnectionSet* const> sets, std::size_t wanted,
                                      std::size_t leastHeld, const Entry& asking) {
  // Every mutex is held to the end, so the sets must be distinct, and calls that may overlap must
  // name them in the same order or they can deadlock.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (ConnectionSet* set : sets) locks.emplace_back(set->mutex_);
  // Each list in the order its entries were listed: merged, the oldest across them first.
  using Position = boost::intrusive::list<Entry>::iterator;
  std::vector<Position> next;
  for (ConnectionSet* set : sets) next.push_back(set->waiting_.begin());
  std::size_t chosen = 0;
  while (chosen < wanted) {
    std::size_t oldest = sets.size();
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (next[i] != sets[i]->waiting_.end() &&
          (oldest == sets.size() || next[i]->listed_ < next[oldest]->listed_)) {
        oldest = i;
      }
    }
    if (oldest == sets.size()) break;
    Entry& entry = *next[oldest]++;
    // Read once, so the amount tested, recorded and summed is the same; zero is passed over
    // because a givingWay_ of zero means not chosen.
    const std::size_t held = entry.Held();
    if (&entry == &asking || entry.givingWay_ != 0 || entry.shedding_ || held < leastHeld ||
        held == 0 || !entry.GiveWaySoon()) {
      continue;
    }
    entry.givingWay_ = held;
    sets[oldest]->freeing_.fetch_add(held, std::memory_order_relaxed);
    // The last choice may overshoot: 10000 wanted from holders of 8000 picks two, 16000 in all.
    chosen += held;
  }
  return chosen;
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
  // Runs with the mutex held, so StopIfIdle must not call a method that locks this set.
  for (Entry& entry : waiting_) entry.StopIfIdle();
}

}  // namespace httpserver
