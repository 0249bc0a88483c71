// The connections of one serving thread: how many are open, and which of them may be closed to
// make room for a new one. Across all threads, those that have gone longest without finishing a
// request go first.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>

namespace httpserver {

// The connections across every serving thread, counted against their cap: a connection holds a
// slot from just before it is accepted until its socket is closed, so that what is counted is
// what is held, whatever is about to be closed.
class ConnectionSlots {
 public:
  // The most connections at once; unset, there is no cap but the system's.
  void Cap(std::size_t cap) { cap_ = cap; }
  std::size_t Capped() const { return cap_; }
  // Takes a slot for a connection about to be accepted; false at the cap.
  bool TryTake() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held >= cap_) return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { held_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  std::size_t cap_ = static_cast<std::size_t>(-1);
};

class ConnectionSet {
 public:
  // A connection as the set sees it while it waits for a request or reads one: it may be closed
  // to make room, and at a stop it is let go if nothing of a request has come.
  class Entry : public boost::intrusive::list_base_hook<> {
   public:
    // Arranges for the connection to be closed soon, on its own thread, unless its handler has
    // started by then (the set's TakeShed says). Called from any thread with the entry's set
    // locked, which keeps the entry from being destroyed meanwhile; false when it is being
    // destroyed already.
    virtual bool ShedSoon() = 0;
    // At a stop, on its own thread: ends the wait of a connection idle between requests; a
    // request that has begun, or a new connection's first, is still read and answered.
    virtual void StopIfIdle() = 0;
    // The request memory the connection holds now; from any thread.
    virtual std::size_t Held() const = 0;
    // Arranges for the connection to give up, on its own thread, the request whose header it is
    // reading, and the memory that holds (the set's TakeGiveWay says whether it still must).
    // Called as ShedSoon is; false when it is being destroyed already.
    virtual bool GiveWaySoon() = 0;

   protected:
    ~Entry() = default;

   private:
    friend class ConnectionSet;
    std::chrono::steady_clock::time_point listed_;
    bool shedding_ = false;      // chosen to be closed, and not yet
    std::size_t givingWay_ = 0;  // chosen to give up its request, holding this much then
  };

  // `slots`, when given, gets back the slot of each connection of this set that closes.
  explicit ConnectionSet(ConnectionSlots* slots = nullptr) : slots_(slots) {}

  // Counted on the set's thread, from when a connection is taken on until its socket is closed;
  // read from any thread.
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() {
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (slots_ != nullptr) slots_->Give();
  }
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }
  // Connections chosen to be closed to make room, and not yet closed.
  std::size_t Closing() const { return closing_.load(std::memory_order_relaxed); }
  // The request memory held by connections chosen to give up their request, and that have not
  // yet come to it.
  std::size_t Freeing() const { return freeing_.load(std::memory_order_relaxed); }

  // On the set's thread: lists `entry` as the newest of those waiting (it has just been accepted,
  // or finished a request), or takes it off the list (its handler starts, or it ends), which
  // also spares it if it had been chosen to be closed.
  void ListAsWaiting(Entry& entry);
  void Unlist(Entry& entry);
  // On the set's thread: lists `entry` as the newest of those waiting unless it is listed already
  // or chosen to be closed.
  void EnsureListed(Entry& entry);
  // On the set's thread, when a connection chosen to be closed comes to it: true when it is still
  // to be closed (its handler has not started meanwhile).
  bool TakeShed(Entry& entry);
  // On the set's thread, when a connection chosen to give up its request comes to it: whether it
  // still is. It counts as freeing what it held until it is listed again (as it closes after its
  // refusal), taken off the list, or spared.
  bool ChosenToGiveWay(const Entry& entry);
  // Spares a connection chosen to give up its request that no longer reads one.
  void Spare(Entry& entry);

  // Closes up to `count` of the connections listed across `sets` before `listedBefore`, those
  // listed longest first, each on its own thread; how many.
  static std::size_t ShedOldest(std::span<ConnectionSet* const> sets, std::size_t count,
                                std::chrono::steady_clock::time_point listedBefore);

  // Chooses, across `sets`, the connections listed longest that hold at least `leastHeld` of the
  // request memory, `asking` and those chosen already aside, until they hold `wanted` together,
  // and has each give up the request it reads, on its own thread; what they hold together. They
  // stay listed meanwhile.
  static std::size_t FreeMemory(std::span<ConnectionSet* const> sets, std::size_t wanted,
                                std::size_t leastHeld, const Entry& asking);

  // On the set's thread, begins a stop: every listed connection that has received nothing of a
  // request is let go; others finish the request they are in, and none carries on after its reply.
  void Stop();
  bool Stopping() const { return stopping_; }

  // On the set's thread, counts a reply sent; those sent since a stop began are the requests the
  // stop finished.
  void Answered() {
    if (stopping_) ++finishedInStop_;
  }
  std::size_t FinishedInStop() const { return finishedInStop_; }

 private:
  bool TakeShedLocked(Entry& entry);
  bool TakeGiveWayLocked(Entry& entry);

  ConnectionSlots* const slots_;
  std::mutex mutex_;  // the list, which ShedOldest reads from other threads
  boost::intrusive::list<Entry> waiting_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> closing_{0};
  std::atomic<std::size_t> freeing_{0};
  bool stopping_ = false;
  std::size_t finishedInStop_ = 0;
};

}  // namespace httpserver
