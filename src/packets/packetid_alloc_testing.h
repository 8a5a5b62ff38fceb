// Test helper for the process-wide packet-identifier allocator, in the test-only
// trelvik_packetid_testing: puts the counter where a test needs it, so that the IDs a run
// takes (and their wrap at 65536) are known in advance. Thread-safe.
#pragma once

#include <cstdint>

namespace trelvik::packets::testing {

// The next block AllocPacketID hands out starts at `value` (modulo 65536; the counter
// itself is 32 bits and wraps there).
void ResetPacketID(uint32_t value = 0);

}  // namespace trelvik::packets::testing
