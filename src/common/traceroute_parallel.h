// The parallel scheduler: probes go out one per TTL at a fixed pace while replies are
// collected until one overall deadline (TracerouteTimeout + SendDelay per TTL), or until every
// TTL up to the destination has answered. For a driver whose reads the run can end through a
// descriptor (WakeOn) both happen on the calling thread, each read lasting until the next probe
// is due; for any other driver (also one woken through a completion port, whose waits are whole
// milliseconds) one task sends while another receives, so the driver must accept SendProbe and
// ReceiveProbe at the same time. Every task is joined before the call returns. The deadline and
// the pauses are read from and waited on `clock`.
#pragma once

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/traceroute_types.h"

namespace trelvik::common {

// Returns the reply table clipped at the destination, or an error as for
// TracerouteSerial, or "tried to call TracerouteParallel on a TracerouteDriver that
// doesn't support parallel". Reaching the destination stops sending, not receiving: a run
// without errors ends as soon as every TTL from MinTTL to the lowest one that the destination
// answered holds a reply (no reply that can still arrive would change the result then), and
// otherwise lasts MaxTimeout() plus at most one ReceiveProbe call. When `ctx` ends, the
// sender stops at once (its pause between probes is cut short) and the call returns the context's
// error within one ReceiveProbe call. `onReply`, when set, is told of each reply recorded in
// the table (see ReplyFunc).
Result<std::vector<ProbeResponsePtr>> TracerouteParallel(const ContextPtr& ctx,
                                                         TracerouteDriver& driver,
                                                         const TracerouteParallelParams& params,
                                                         const Clock& clock = RealClock(),
                                                         const ReplyFunc& onReply = {});

}  // namespace trelvik::common
