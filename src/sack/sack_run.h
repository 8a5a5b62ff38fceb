// The steps of one SACK traceroute run below RunSackTraceroute, with the seam through
// which tests supply the packet source and sink. For this package and its tests.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "common/traceroute_types.h"
#include "packets/packet_source.h"
#include "sack/sack.h"

namespace trelvik::sack {

// What one run hands back: the connection's local end and the scheduler's reply list.
using sackResult = common::RunReplies;

using sourceSinkFactory = packets::SourceSinkFactory;

// The run itself; RunSackTraceroute adds the outer wrapping and the hop conversion.
Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params);
Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params,
                                     const sourceSinkFactory& newSourceSink);
// RunSackTraceroute with another way of making the source and sink.
Result<result::TracerouteRun> runSackTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink);

}  // namespace trelvik::sack
