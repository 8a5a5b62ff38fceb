/*
 * Checks expiry, uncached failures and sweeping against the real process-wide cache, with a clock
 * the tests move by hand. Fetch functions that count their calls tell a stored value from a
 * fetched one.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cache/testing.h"

namespace trelvik::cache {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Clear();
    testing::SetClock([this] { return now_.load(); });
  }
  void TearDown() override {
    // The clock reads now_ of this fixture and the store outlives it, so it must be replaced
    // before the fixture is destroyed.
    testing::SetClock(nullptr);
    testing::Clear();
  }
  // Atomic because the background sweep reads the clock from its own thread.
  std::atomic<SteadyTime> now_{SteadyTime{} + 1000h};
};

TEST_F(CacheTest, HitWithinExpiryMissAfter) {
  int calls = 0;
  std::function<Result<int>()> fetch = [&]() -> Result<int> { return ++calls; };
  EXPECT_EQ(*GetWithExpiration<int>("k", fetch, 1h), 1);
  now_ = now_.load() + 59min;
  EXPECT_EQ(*GetWithExpiration<int>("k", fetch, 1h), 1);
  EXPECT_EQ(calls, 1);
  now_ = now_.load() + 1min;  // exactly at expiry: gone
  EXPECT_EQ(*GetWithExpiration<int>("k", fetch, 1h), 2);
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheTest, FailuresAreNotCached) {
  int calls = 0;
  std::function<Result<std::string>()> failing = [&]() -> Result<std::string> {
    ++calls;
    return Fail(errors::New("resolver down"));
  };
  EXPECT_EQ(GetWithExpiration<std::string>("f", failing, 1h).error().Message(), "resolver down");
  EXPECT_FALSE(GetWithExpiration<std::string>("f", failing, 1h).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Size(), 0u);
}

TEST_F(CacheTest, PerEntryExpiryAndSweep) {
  std::function<Result<int>()> one = []() -> Result<int> { return 1; };
  GetWithExpiration<int>("short", one, 1min);
  GetWithExpiration<int>("long", one, 2h);
  EXPECT_EQ(Size(), 2u);
  // At 90 s the 60 s entry has expired and the 7200 s entry has not.
  now_ = now_.load() + 90s;
  Sweep();
  EXPECT_EQ(Size(), 1u);
  int calls = 0;
  std::function<Result<int>()> counting = [&]() -> Result<int> { return ++calls; };
  EXPECT_EQ(*GetWithExpiration<int>("long", counting, 2h), 1);  // the stored value
  // A fetch would also have returned 1, so only the call count proves that the value was the
  // stored one.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace trelvik::cache
