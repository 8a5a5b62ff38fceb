// Process-wide allocator of packet-identifier blocks. A run that needs `count`
// consecutive IPv4 identification values takes one block; concurrent runs get disjoint
// blocks until the 16-bit space wraps. Safe from any thread.
#pragma once

#include <cstdint>

namespace trelvik::packets {

// Returns the first ID of a block of `count` IDs (modulo 65536).
uint16_t AllocPacketID(uint8_t count);

// Test seam: sets the counter back to `value`.
void ResetPacketIDForTesting(uint32_t value = 0);

}  // namespace trelvik::packets
