#include "packets/packet_source.h"

namespace trelvik::packets {

Duration getReadTimeout(SteadyTime deadline) {
  if (deadline == kNoDeadline) return 1s;
  Duration left = deadline - std::chrono::steady_clock::now();
  return std::max<Duration>(left, 100ms);
}

}  // namespace trelvik::packets
