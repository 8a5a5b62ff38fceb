// Process-wide allocator of packet-identifier blocks. A run that needs `count`
// consecutive IPv4 identification values takes one block; concurrent runs get disjoint
// blocks until the 16-bit space wraps. Safe from any thread.
#pragma once

#include <cstdint>

namespace trelvik::packets {

// Returns the first ID of a block of `count` IDs (modulo 65536).
uint16_t AllocPacketID(uint8_t count);

namespace internal {
// Sets the counter to `value`: the next block starts there. The way in for the test-only
// trelvik_packetid_testing (packets/packetid_alloc_testing.h); shipping code never calls it.
void SetPacketIDCounter(uint32_t value);
}  // namespace internal

}  // namespace trelvik::packets
