#include "platform/timestamps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace trelvik::platform {
namespace {

using namespace std::chrono_literals;

timespec realtimeNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

timespec plus(timespec t, std::chrono::nanoseconds d) {
  const int64_t n = t.tv_sec * 1'000'000'000LL + t.tv_nsec + d.count();
  return timespec{.tv_sec = n / 1'000'000'000, .tv_nsec = n % 1'000'000'000};
}

// An RTT is the difference of two converted stamps, converted at different moments: it
// must be the kernel's difference to the nanosecond, not that plus the noise of two
// separate clock readings.
TEST(Timestamps, StampsConvertedApartKeepTheirExactDifference) {
  const timespec first = plus(realtimeNow(), -3ms);
  const auto a = SteadyFromRealtime(first);
  std::this_thread::sleep_for(2ms);
  const auto b = SteadyFromRealtime(plus(first, 1'234'567ns));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*b - *a, 1'234'567ns);
}

TEST(Timestamps, AStampOfNowLandsAtSteadyNow) {
  const auto before = std::chrono::steady_clock::now();
  const auto got = SteadyFromRealtime(realtimeNow());
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(got);
  // The offset tolerance bounds how far an unseen clock step (or the measurement) can move it.
  EXPECT_GE(*got, before - 20us);
  EXPECT_LE(*got, after + 20us);
}

TEST(Timestamps, StampsOfAnotherWallClockAreRefused) {
  const struct {
    const char* name;
    std::chrono::nanoseconds age;
    bool kept;
  } cases[] = {
      {"a second in the future", -1s, false},
      {"59 s back", 59s, true},
      {"61 s back", 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteadyFromRealtime(plus(realtimeNow(), -c.age)).has_value(), c.kept);
  }
}

}  // namespace
}  // namespace trelvik::platform
