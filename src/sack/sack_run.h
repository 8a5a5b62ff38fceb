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

// What one run hands back: the connection's local end and the scheduler's reply list
// (clipped at the destination; entries may be empty).
struct sackResult {
  AddrPort LocalAddr;
  std::vector<common::ProbeResponsePtr> Hops;
};

// Creates the packet source and sink of a run; packets::NewSourceSink in production.
using sourceSinkFactory =
    std::function<Result<packets::SourceSinkHandle>(const IPAddr& target, bool useDriver)>;

// The run itself; RunSackTraceroute adds the outer wrapping and the hop conversion.
Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params);
Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params,
                                     const sourceSinkFactory& newSourceSink);
// RunSackTraceroute with another way of making the source and sink.
Result<result::TracerouteRun> runSackTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink);

}  // namespace trelvik::sack
