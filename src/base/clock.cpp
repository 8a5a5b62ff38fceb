#include "base/clock.h"

#include <chrono>
#include <limits>

namespace trelvik {
namespace {

class SteadyClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(const ContextPtr& ctx, SteadyTime when) const override {
    // Background() never ends: its wait is a plain sleep on its own condition variable.
    return (ctx ? ctx : Background())->WaitUntil(when);
  }
};

}  // namespace

SteadyTime AddSaturating(SteadyTime t, Duration d) {
  using Rep = SteadyTime::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  if (step > 0 && base > std::numeric_limits<Rep>::max() - step) return SteadyTime::max();
  if (step < 0 && base < std::numeric_limits<Rep>::min() - step) return SteadyTime::min();
  return t + SteadyTime::duration(step);
}

bool Clock::WaitFor(const ContextPtr& ctx, Duration d) const { return WaitUntil(ctx, After(d)); }

SteadyTime Clock::After(Duration d) const { return AddSaturating(Now(), d); }

const Clock& RealClock() {
  // Never destroyed: waits may still run during static destruction.
  static const SteadyClock* const clock = new SteadyClock;
  return *clock;
}

}  // namespace trelvik
