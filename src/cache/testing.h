// Test helpers for the process-wide expiring cache, in the test-only trelvik_cache_testing:
// a time source the test moves, so expiry is tested without waiting, and an empty cache
// between tests. Thread-safe, as the cache is.
#pragma once

#include <functional>

#include "base/context.h"

namespace trelvik::cache::testing {

// Expiry reads the time from `now` from here on; nullptr restores the steady clock.
// `now` is called under the cache's lock and must not use the cache.
void SetClock(std::function<SteadyTime()> now);

// Drops every entry.
void Clear();

}  // namespace trelvik::cache::testing
