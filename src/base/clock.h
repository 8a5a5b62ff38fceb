// Time for waiting. Code that paces probes, keeps deadlines or spaces tasks reads the time and
// waits through a Clock instead of calling steady_clock and sleeping, so that tests can hand it a
// clock whose time they control. Every wait also ends when its context does. The real clock is
// the process's monotonic clock; it is stateless and safe from any thread.
#pragma once

#include "base/context.h"
#include "base/duration.h"

namespace trelvik {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current monotonic time. Never goes backwards.
  virtual SteadyTime Now() const = 0;

  // Blocks until Now() has reached `when` or `ctx` has ended, whichever comes first, and returns
  // whether the context ended (as Context::WaitUntil does). The context is checked first: an ended
  // context returns true at once, and a time already reached returns false at once. A null `ctx`
  // waits for the time alone.
  virtual bool WaitUntil(const ContextPtr& ctx, SteadyTime when) const = 0;

  // WaitUntil(ctx, Now() + d); a huge `d` means "far in the future", a non-positive one does not
  // wait (but still reports an ended context).
  bool WaitFor(const ContextPtr& ctx, Duration d) const;

  // Now() + d without overflow: saturates at the largest time point.
  SteadyTime After(Duration d) const;
};

// The process's clock: std::chrono::steady_clock, waits on the context's own wakeup. Lives for
// the whole process.
const Clock& RealClock();

// t + d, saturating at SteadyTime::max() (and at min() for a hugely negative d).
SteadyTime AddSaturating(SteadyTime t, Duration d);

}  // namespace trelvik
