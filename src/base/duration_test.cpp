/*
 * Pins the exact text FormatDuration gives through one table: both sides of unit borders, dropped
 * fraction zeros, signs and the two ends of the int64 range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace trelvik {
namespace {

TEST(Duration, TextForm) {
  // The two extreme rows differ in the last digit, 807s against 808s, because the most negative
  // count is one nanosecond larger in size.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12500us, "12.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {3s, "3s"},
      {2min, "2m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h, "1h0m0s"},
      {61s + 1ns, "1m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-999ns, "-999ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace trelvik
