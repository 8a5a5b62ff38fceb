#include "packets/packetid_alloc.h"

#include <atomic>

namespace trelvik::packets {
namespace {
std::atomic<uint32_t> counter{0};
}  // namespace

uint16_t AllocPacketID(uint8_t count) {
  // fetch_add returns the old value, which is exactly "new value minus count"; the
  // 32-bit counter wraps silently.
  return static_cast<uint16_t>(counter.fetch_add(count, std::memory_order_relaxed));
}

void internal::SetPacketIDCounter(uint32_t value) { counter.store(value); }

}  // namespace trelvik::packets
