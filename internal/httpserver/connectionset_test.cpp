#include "connectionset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "backoff.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection as the set sees it, that only notes what was asked of it.
class FakeEntry final : public httpserver::ConnectionSet::Entry {
 public:
  bool ShedSoon() override {
    shed = true;
    return true;
  }
  void StopIfIdle() override {}
  std::size_t Held() const override { return held; }
  bool GiveWaySoon() override {
    givingWay = true;
    return true;
  }
  bool shed = false;
  std::size_t held = 0;
  bool givingWay = false;
};

// Connections listed across two sets, a few milliseconds apart: those listed before the cut-off
// are closed, the longest listed first across the sets, no more than asked; those listed after it
// (newer than a round allows) are not, even with fewer closed than asked.
TEST(ConnectionSet, ShedsTheLongestListedBeforeTheCutOffAcrossSets) {
  httpserver::ConnectionSet first;
  httpserver::ConnectionSet second;
  std::vector<FakeEntry> entries(6);
  // Listed alternately in the two sets: 0, 2, 4 in the first, 1, 3, 5 in the second.
  Clock::time_point cutOff;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 4) cutOff = Clock::now();
    (i % 2 == 0 ? first : second).ListAsWaiting(entries[i]);
    std::this_thread::sleep_for(2ms);
  }
  httpserver::ConnectionSet* const sets[] = {&first, &second};
  EXPECT_EQ(httpserver::ConnectionSet::ShedOldest(sets, 3, cutOff), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].shed, i < 3) << "entry " << i;
  }
  // One more listed before the cut-off is left, and it alone goes however many are asked for.
  EXPECT_EQ(httpserver::ConnectionSet::ShedOldest(sets, 10, cutOff), 1u);
  EXPECT_TRUE(entries[3].shed);
  EXPECT_FALSE(entries[4].shed);
  EXPECT_FALSE(entries[5].shed);
  // A connection whose handler starts before it is closed is spared.
  EXPECT_TRUE(second.TakeShed(entries[1]));
  second.Unlist(entries[3]);
  EXPECT_FALSE(second.TakeShed(entries[3]));
  first.Unlist(entries[0]);
  first.Unlist(entries[2]);
  first.Unlist(entries[4]);
  second.Unlist(entries[5]);
}

// With the request memory full, the connections listed longest across the sets give up their
// requests first, until they held what is wanted: not the one asking, not one holding less than a
// read, not one chosen already. The memory they held counts as being freed until each is listed
// again, taken off the list or spared.
TEST(ConnectionSet, TheConnectionsThatHeldMostLongestGiveWay) {
  httpserver::ConnectionSet first;
  httpserver::ConnectionSet second;
  std::vector<FakeEntry> entries(6);
  // Listed alternately, oldest first; entry 1 holds too little to be chosen, entry 5 asks.
  const std::size_t held[] = {8000, 100, 8000, 8000, 8000, 8000};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].held = held[i];
    (i % 2 == 0 ? first : second).ListAsWaiting(entries[i]);
    std::this_thread::sleep_for(2ms);
  }
  httpserver::ConnectionSet* const sets[] = {&first, &second};
  EXPECT_EQ(httpserver::ConnectionSet::FreeMemory(sets, 10000, 4096, entries[5]), 16000u);
  EXPECT_EQ(first.Freeing() + second.Freeing(), 16000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].givingWay, i == 0 || i == 2) << "entry " << i;
  }
  // Those chosen are not chosen again; the next oldest are, the one asking never.
  EXPECT_EQ(httpserver::ConnectionSet::FreeMemory(sets, 100000, 4096, entries[5]), 16000u);
  EXPECT_TRUE(entries[3].givingWay);
  EXPECT_TRUE(entries[4].givingWay);
  EXPECT_FALSE(entries[5].givingWay);
  EXPECT_FALSE(entries[1].givingWay);
  EXPECT_TRUE(first.ChosenToGiveWay(entries[0]));
  EXPECT_FALSE(second.ChosenToGiveWay(entries[1]));
  // Listed again after its refusal, spared, or taken off the list: no longer being freed.
  first.ListAsWaiting(entries[0]);
  first.Spare(entries[2]);
  second.Unlist(entries[3]);
  EXPECT_FALSE(first.ChosenToGiveWay(entries[0]));
  EXPECT_EQ(first.Freeing() + second.Freeing(), 8000u);
  for (FakeEntry& entry : entries)
    (&entry - entries.data()) % 2 == 0 ? first.Unlist(entry) : second.Unlist(entry);
  EXPECT_EQ(first.Freeing() + second.Freeing(), 0u);
}

TEST(Backoff, DoublesFromTheFirstPauseUpToTheCapAndStartsAgainOnceItWorks) {
  httpserver::Backoff backoff(5ms, 1000ms);
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next().count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next().count(), 5);
}

}  // namespace
