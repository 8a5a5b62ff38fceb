// The allocator's test helper over its seam (packetid_alloc.h, namespace internal).
#include "packets/packetid_alloc_testing.h"

#include "packets/packetid_alloc.h"

namespace trelvik::packets::testing {

void ResetPacketID(uint32_t value) { internal::SetPacketIDCounter(value); }

}  // namespace trelvik::packets::testing
