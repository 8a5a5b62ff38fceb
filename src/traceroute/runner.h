// One traceroute run for a request: resolves the target, picks the protocol driver (and,
// for TCP, the method with its SACK-to-SYN fallback), hands it its parameters and returns
// the driver's run unchanged. Every call builds its own drivers and keeps no state, so
// runs of one request go on concurrently. The two replaceable operations (the run itself
// and the forward lookup) are set by tests before any run starts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "result/result.h"
#include "sack/sack.h"
#include "traceroute/traceroute.h"

namespace trelvik::traceroute {

// The port an ICMP target text is parsed with when it carries none; the runs ignore it.
inline constexpr int kICMPParsePort = 80;

// One run for a request: the context, the destination port to use when the target text
// carries none, and the request.
using RunOnceFunc = std::function<Result<result::TracerouteRun>(
    const ContextPtr& ctx, int destinationPort, const TracerouteParams& params)>;

// The operation the orchestration calls for every run and end-to-end probe;
// runTracerouteOnce unless a test replaced it.
RunOnceFunc& RunTracerouteOnceOp();

// The real run. Errors carry the texts "invalid target: ...", "unknown Protocol: ...",
// "could not generate udp|icmp traceroute results: ..." or those of the TCP methods.
// The UDP, ICMP, TCP SYN and SACK runs observe `ctx`: once it ends they send nothing more, release
// their sockets and return its error within about one poll (100 ms).
Result<result::TracerouteRun> runTracerouteOnce(const ContextPtr& ctx, int destinationPort,
                                                const TracerouteParams& params);

// Forward lookup of a host name: its addresses in the resolver's order.
using LookupHostFunc = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;

// The lookup parseTarget uses; lookupHostSystem unless a test replaced it.
LookupHostFunc& LookupHostOp();

// The system resolver (getaddrinfo), duplicates removed, order kept.
Result<std::vector<IPAddr>> lookupHostSystem(const std::string& host);

// Whether the target text carries a port: "[...]:" for a bracketed host, otherwise
// exactly one colon.
bool hasPort(std::string_view target);

// The address and port of a target text. A text without a port gets `defaultPort`. An
// address literal is used as it is; a host name is resolved (first IPv4 address, or with
// `wantV6` the first address of either family; ::ffff:a.b.c.d counts as IPv4 a.b.c.d).
// The port must lie in 1..65535; it is checked after the host was resolved.
Result<AddrPort> parseTarget(std::string_view target, int defaultPort, bool wantV6);

// The SACK method's parameters: 4 target bytes give IPv4, 16 give IPv6, anything else
// fails with "invalid target IP". Send delay 10 ms and FIN timeout 500 s always.
Result<sack::Params> makeSackParams(std::span<const uint8_t> target, uint16_t targetPort,
                                    uint8_t minTTL, uint8_t maxTTL, Duration timeout,
                                    bool useWindowsDriver);

// Fails when no run of the request could start, with the error its run would end with: a
// protocol other than "udp", "tcp" and "icmp" ("unknown Protocol: \"x\"") or, for "tcp", a
// method other than "syn", "sack", "prefer_sack", "syn_socket" or empty ("unexpected
// TCPMethod: x"), or an unprivileged request that needs privileges (a TCP method other than
// syn_socket, or the filter driver). Lets a front end refuse such a request before any task
// starts.
Result<void> CheckMethods(const TracerouteParams& params);

// The probing methods a run can use.
enum class Method : uint8_t { kUDP, kICMP, kTCPSyn, kTCPSack, kTCPSynSocket };

// What every method's run takes: the resolved target (its port is ignored by ICMP) and the
// run's TTL range and timing.
struct MethodRequest {
  AddrPort Target{};
  uint8_t MinTTL = 0;
  uint8_t MaxTTL = 0;
  Duration Delay{};    // between two probes (the SACK method keeps its own pace)
  Duration Timeout{};  // per TTL, and the base of a parallel run's deadline
  bool Paris = false;  // TCP SYN: Paris mode
  bool UseDriver = false;
  bool Unprivileged = false;  // UDP and ICMP through ordinary sockets (TracerouteParams)
  bool ICMPParis = false;     // ICMP: one checksum for every probe (TracerouteParams)
};

// The one way into a method: runs `method` once for `request` and returns its document.
Result<result::TracerouteRun> RunMethod(const ContextPtr& ctx, Method method,
                                        const MethodRequest& request);

// The method the TCP run on this thread has fallen back to, while performTCPFallback runs
// it ("syn" for prefer_sack); empty otherwise.
std::string_view CurrentFallback();

// One run with one TCP method.
using TCPRunFunc = std::function<Result<result::TracerouteRun>()>;

// Calls the run(s) `method` selects: "syn" (or empty), "sack", "syn_socket", or
// "prefer_sack" (SACK, then SYN when SACK failed as not supported). Any other method
// runs nothing and fails with "unexpected TCPMethod: <method>".
Result<result::TracerouteRun> performTCPFallback(std::string_view method, const TCPRunFunc& doSyn,
                                                 const TCPRunFunc& doSack,
                                                 const TCPRunFunc& doSynSocket);

}  // namespace trelvik::traceroute
