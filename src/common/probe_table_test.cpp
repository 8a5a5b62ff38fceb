/*
 * Single-threaded checks of storing, looking up and re-timing probes, with send times offset from
 * one clock reading so they compare exactly.
 */
#include "common/probe_table.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trelvik::common {
namespace {

using namespace std::chrono_literals;

TEST(ProbeTable, KeepsTheFirstEntryOfAKey) {
  ProbeTable<uint16_t> t;
  const SteadyTime t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.Store(100, 4, t1));
  // Differs in both TTL and time, so an overwrite would show below as 9 or t1 + 1s.
  EXPECT_FALSE(t.Store(100, 9, t1 + 1s));
  auto got = t.Find(100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TTL, 4);
  EXPECT_EQ(got->Sent, t1);
  EXPECT_FALSE(t.Find(101).has_value());
}

TEST(ProbeTable, TheSinksSendTimeReplacesTheProvisionalOne) {
  ProbeTable<std::pair<uint16_t, uint32_t>> t;
  const SteadyTime before = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Store({7, 1000}, 3, before));
  ASSERT_TRUE(t.Store({8, 2000}, 4, before));
  // Targets the older entry: the search from the back must pass {8, 2000} first.
  t.SetSent({7, 1000}, before + 15us);
  EXPECT_EQ(t.Find({7, 1000})->Sent, before + 15us);
  EXPECT_EQ(t.Find({8, 2000})->Sent, before);  // the other probe keeps its own
  // Last follows insertion order, which SetSent leaves alone.
  auto last = t.Last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first, (std::pair<uint16_t, uint32_t>{8, 2000}));
  EXPECT_EQ(last->second.TTL, 4);
  EXPECT_FALSE(ProbeTable<int>().Last().has_value());
}

}  // namespace
}  // namespace trelvik::common
