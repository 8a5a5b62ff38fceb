/*
 * Turns an absolute read deadline into the time one read may wait.
 */
#include "packets/packet_source.h"

namespace trelvik::packets {

Duration getReadTimeout(SteadyTime deadline) {
  if (deadline == kNoDeadline) return 1s;
  Duration left = deadline - std::chrono::steady_clock::now();
  // With 30 ms left, or a deadline already passed, this gives 100 ms.
  return std::max<Duration>(left, 100ms);
}

Duration readWait(SteadyTime deadline, bool wakeable) {
  if (!wakeable || deadline == kNoDeadline) return getReadTimeout(deadline);
  // With 30 ms left this waits about that; a passed deadline gives zero, not a negative wait.
  return std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
}

}  // namespace trelvik::packets
