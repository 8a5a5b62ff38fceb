// ICMP echo traceroute: measures the path to a target with echo requests of increasing
// TTL, run by the parallel scheduler. RunICMPTraceroute owns everything it opens (packet
// source and sink, driver) for the length of the call and releases it on every way out;
// it keeps no state between calls except the process-wide echo-identifier counter, so
// any number of runs may go on at once from different threads.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "packets/packet_source.h"
#include "result/result.h"

namespace trelvik::icmp {

struct Params {
  // IPv4 or IPv6; unset is invalid. An IPv4-mapped address is probed (and reported) as
  // the IPv4 address it stands for.
  IPAddr Target;
  common::TracerouteParallelParams ParallelParams;
  // Packets go through the network filter driver instead of raw sockets.
  bool UseWindowsDriver = false;
  // Paris mode: every echo request of the run carries one ICMP checksum (the data makes up
  // for the sequence number, icmpPacketGen::generate), so that load balancers hashing the
  // ICMP header keep the run on one path. Off: the sequence number and the one data byte
  // are the TTL, as always.
  bool Paris = false;

  // Checks the target only; the scheduler checks the TTL bounds.
  Result<void> validate() const;
};

// One ICMP echo traceroute. Stops early with the context's error when `ctx` ends. The
// run's destination port is 0.
Result<result::TracerouteRun> RunICMPTraceroute(const ContextPtr& ctx, const Params& params);

// ---- internals, visible for tests ----------------------------------------------------

// The port the local-address lookup connects its UDP socket to; echo requests have none.
inline constexpr uint16_t kLocalAddrPort = 80;

// What the run body found: the local address and port the system picked for the target
// (the port is not held during the run) and the scheduler's reply table.
using icmpResult = common::RunReplies;

using sourceSinkFactory = packets::SourceSinkFactory;

Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& params);
Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& params,
                                     const sourceSinkFactory& newSourceSink);
// RunICMPTraceroute over a given way to open the source and sink.
Result<result::TracerouteRun> runICMPTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink);

}  // namespace trelvik::icmp
