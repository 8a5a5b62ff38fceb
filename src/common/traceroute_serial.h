// The serial scheduler: one probe per TTL, wait for its reply (or the per-TTL timeout),
// then the next TTL, stopping at the first reply from the destination. Runs entirely
// on the caller's thread.
#pragma once

#include <vector>

#include "base/context.h"
#include "common/traceroute_types.h"

namespace trelvik::common {

// Returns the reply table clipped at the destination (entry k is TTL MinTTL + k, empty
// where nothing answered), or an error: the parameters' validation error, the caller
// context's error, a validateProbe error, "SendProbe() failed: ..." or
// "ReceiveProbe() failed: ...". Consecutive probes are at least SendDelay apart.
Result<std::vector<ProbeResponsePtr>> TracerouteSerial(const ContextPtr& ctx, TracerouteDriver& driver,
                                                       const TracerouteParams& params);

}  // namespace trelvik::common
