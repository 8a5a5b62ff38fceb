// The serial scheduler: one probe per TTL, wait for its reply (or the per-TTL timeout),
// then the next TTL, stopping at the first reply from the destination. Runs entirely
// on the caller's thread. Its deadlines and pauses are read from and waited on `clock`.
// The process-wide count of duplicate answers (both schedulers add to it) is lock-free.
#pragma once

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/traceroute_types.h"

namespace trelvik::common {

// Returns the reply table clipped at the destination (entry k is TTL MinTTL + k, empty
// where nothing answered), or an error: the parameters' validation error, the caller
// context's error, a validateProbe error, "SendProbe() failed: ..." or
// "ReceiveProbe() failed: ...". The first answer to a probe ends the TTL's wait; an
// answer for a TTL already answered changes nothing and ends no wait (see
// CountDuplicateReply). Consecutive probes are at least SendDelay apart. A TTL's
// wait ends TracerouteTimeout after its send, checked between ReceiveProbe calls (each is
// handed PollFrequency and may overrun the deadline by that much). When `ctx` ends, the
// pause between probes is cut short and nothing more is sent. `onReply`, when set, is told of
// each answer that takes its TTL's slot (see ReplyFunc).
// Counts one answer for a TTL that already had its answer, which the scheduler set aside;
// DuplicateReplies is the count since the process started (it never goes down).
void CountDuplicateReply();
uint64_t DuplicateReplies();

Result<std::vector<ProbeResponsePtr>> TracerouteSerial(const ContextPtr& ctx,
                                                       TracerouteDriver& driver,
                                                       const TracerouteParams& params,
                                                       const Clock& clock = RealClock(),
                                                       const ReplyFunc& onReply = {});

}  // namespace trelvik::common
