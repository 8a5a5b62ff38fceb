// TCP SACK traceroute: one run opens an ordinary TCP connection to the target, learns its
// sequence numbers from the captured SYN-ACK, and then writes one out-of-order data byte
// per TTL into that connection. Routers answer with ICMP time exceeded; the target
// acknowledges with SACK blocks whose lowest edge names the lowest TTL that reached it.
// Works over IPv4 and IPv6 alike; needs a target that offers SACK and a packet source that
// captures TCP (the driver-backed one). Every "cannot work here" outcome is a NotSupportedError, so
// that a caller can fall back to SYN probing. Params is a plain value; RunSackTraceroute owns every
// resource of its run and is safe to call from several threads at once.
#pragma once

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "result/result.h"

namespace trelvik::sack {

// The request of one run.
struct Params {
  AddrPort Target;              // IPv4 or IPv6; an IPv4-mapped address is traced as IPv4
  Duration HandshakeTimeout{};  // limit for the TCP connect; also part of the run deadline
  Duration FinTimeout{};        // only part of the run deadline
  common::TracerouteParallelParams ParallelParams;
  // When set, the source address and port quoted in an ICMP time exceeded are not checked.
  bool LoosenICMPSrc = false;
  // Use the driver-backed packet source and sink instead of raw sockets.
  bool UseWindowsDriver = false;

  // HandshakeTimeout + FinTimeout + ParallelParams.MaxTimeout().
  Duration MaxTimeout() const;
  // Checks the address only: "SACK traceroute provided invalid IP address" when unset.
  Result<void> validate() const;
};

// The method cannot work for this target or packet source. Message:
// "SACK not supported for this target/source: <Err's message>".
class NotSupportedError : public Error::Node {
 public:
  explicit NotSupportedError(Error err);
  static Error New(Error err);
  Error Err;
};

// Runs one SACK traceroute. The run's Source is the connection's local end, Destination
// the target; RunID and the other document fields are left to the caller. Every failure
// is wrapped in "sack traceroute failed: ..."; a NotSupportedError stays reachable
// through errors::As.
Result<result::TracerouteRun> RunSackTraceroute(const ContextPtr& ctx, const Params& params);

}  // namespace trelvik::sack
