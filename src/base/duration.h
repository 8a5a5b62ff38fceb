// Durations are signed 64-bit nanosecond counts. FormatDuration writes their short
// text form ("0s", "999ns", "1.5µs", "12.5ms", "3s", "2m0s", "1h2m3.5s", "-1.5s"),
// used in log lines and the health answer. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace trelvik {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

std::string FormatDuration(Duration d);

}  // namespace trelvik
