// The cache's test helpers over its seam (cache.h, namespace internal).
#include "cache/testing.h"

#include <utility>

#include "cache/cache.h"

namespace trelvik::cache::testing {

void SetClock(std::function<SteadyTime()> now) { internal::SetClock(std::move(now)); }

void Clear() { internal::Clear(); }

}  // namespace trelvik::cache::testing
