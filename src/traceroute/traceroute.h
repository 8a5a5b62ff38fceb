// The library's entry point: one request (TracerouteParams) becomes several concurrent
// traceroute runs and end-to-end probes plus, if asked, the public-IP lookup, gathered into
// one results document that is then enriched, normalised and trimmed. A Traceroute owns the
// public-IP fetcher; RunTraceroute may be called from any number of threads at once, and
// every task a request starts has ended before it returns.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "base/task_group.h"
#include "multipath/graph.h"
#include "multipath/mda.h"
#include "publicip/publicip.h"
#include "result/result.h"

namespace trelvik::traceroute {

// How TCP targets are probed. Compared exactly; empty counts as "syn".
using TCPMethod = std::string;
// SYN segments over raw sockets (or the driver).
inline constexpr std::string_view TCPConfigSYN = "syn";
// SACK probes inside an established connection; no fallback.
inline constexpr std::string_view TCPConfigSACK = "sack";
// SACK, falling back to SYN when the target does not support SACK.
inline constexpr std::string_view TCPConfigPreferSACK = "prefer_sack";
// SYN through ordinary TCP sockets whose connection attempts are limited by TTL.
inline constexpr std::string_view TCPConfigSYNSocket = "syn_socket";

// One request, as a front end fills it. A plain value: every task gets its own copy.
struct TracerouteParams {
  // The target: a host name or an address literal, optionally with ":port" (an IPv6
  // literal with a port in brackets: "[2001:db8::1]:53").
  std::string Hostname;
  int Port = 0;          // UDP/TCP destination port when Hostname has none; 0 means 33434
  std::string Protocol;  // "udp", "tcp" or "icmp"
  int MinTTL = 0;        // narrowed to its low 8 bits for the drivers
  int MaxTTL = 0;        // narrowed likewise; also spaces the end-to-end probes
  int Delay = 0;         // milliseconds between probe sends (not used by SACK)
  Duration Timeout{};    // the driver's timeout; also spaces the end-to-end probes
  traceroute::TCPMethod TCPMethod;  // empty counts as "syn"
  // When a host name is resolved: false takes its first IPv4 address, true its first
  // address of either family. Address literals are used as they are.
  bool WantV6 = false;
  bool TCPSynParisTracerouteMode = false;  // for "syn" and "syn_socket"
  bool ReverseDns = false;                 // add reverse-DNS names to the document
  bool CollectSourcePublicIP = false;      // look up the source's public address
  int TracerouteQueries = 0;               // number of traceroute runs
  int E2eQueries = 0;                      // number of end-to-end probes
  bool UseWindowsDriver = false;           // capture and send through the filter driver
  bool SkipPrivateHops = false;            // blank out hops at private addresses
  // Probe without raw sockets: ICMP through the kernel's ping sockets, UDP through an
  // ordinary socket, both reading the routers' errors off the socket's error queue. TCP
  // then takes the socket method only (syn_socket), and the filter driver is refused.
  bool Unprivileged = false;
  // Look up the origin AS of every public hop address under ASNZone (empty: the public
  // service's zone, reversedns::kDefaultASNZone).
  bool ASN = false;
  std::string ASNZone;
  // ICMP: every echo request of a run keeps one ICMP checksum (Paris mode), so that load
  // balancers hashing the ICMP header keep the run on one path.
  bool ICMPParis = false;
  // Also discover every branch of the way (the multipath detection algorithm, beside the
  // runs) into the document's "multipath" member, within MultipathBudget probes (0: the
  // default budget).
  bool Multipath = false;
  int MultipathBudget = 0;
};

// The budget of a request that names none.
inline constexpr int kDefaultMultipathBudget = multipath::kDefaultBudget;
// The largest MultipathBudget (the probes' serial numbers are 16-bit on the wire).
inline constexpr int kMaxMultipathBudget = 65000;

// Whether a request waits on its thread outside the library's fiber-aware primitives: a host
// name to resolve, reverse-DNS or AS lookups, the public address, the filter driver, ordinary
// sockets (unprivileged, the socket method) or the SACK method's connection. Such a request
// is made on a thread of its own rather than on a fiber (base/fiber.h).
bool BlocksItsThread(const TracerouteParams& params);

// "{Hostname:x Port:0 Protocol:udp ... SkipPrivateHops:false ASN:false ASNZone:}": every field by
// name in declaration order, Timeout in the short duration form.
std::string FormatParams(const TracerouteParams& params);

// How far a request has come: finished tasks (successful or not) out of those asked for, and
// what a run has just seen.
struct ProgressEvent {
  int RunsDone = 0;
  int RunsTotal = 0;  // TracerouteQueries, 0 when not positive
  int E2eDone = 0;
  int E2eTotal = 0;  // E2eQueries, 0 when not positive
  // The run whose end this event reports, when it succeeded: the document as it will stand
  // in the results before they are enriched and normalised. Null for a failed run and for
  // an end-to-end probe. Valid during the call only.
  const result::TracerouteRun* Run = nullptr;
  // The traceroute run the event is about: its place among the request's runs, 0 to
  // RunsTotal - 1 in the order they were started (the document's TracerouteRun::Index); -1 for
  // an end-to-end probe.
  int RunIndex = -1;
  // A reply the run has just recorded: the hop at its TTL as the run's document will hold it,
  // unless a destination's answer for that TTL displaces a router's later (that comes as
  // another such event). Null when the event reports the end of a task. Valid during the call
  // only.
  const result::TracerouteHop* Reply = nullptr;
  // The address and port every run of the request probes: its target, resolved once.
  AddrPort Target{};
  // For a reply: the method its run fell back to (TracerouteRun::Fallback); empty when none.
  std::string_view Fallback{};
};
// Called once each time a run or an end-to-end probe of the request finishes, and once for
// each reply a run records (Reply set; the counts are unchanged then), on the task's thread
// while it holds the request's lock: calls never overlap and their counts only grow. A run's
// replies come before its end. It must return quickly and must not call into the library.
using ProgressFunc = std::function<void(const ProgressEvent&)>;

class Traceroute {
 public:
  // `fetcher` serves the public-IP lookups of every request. `startThread` starts the
  // tasks of a request (tests make it fail); none: a request made on a fiber runs its tasks
  // on fibers, any other on threads. The pauses between end-to-end probe starts are
  // read from and waited on `clock`, which must outlive the Traceroute.
  explicit Traceroute(std::shared_ptr<publicip::Fetcher> fetcher, ThreadStarter startThread = {},
                      const Clock& clock = RealClock());

  // Runs one request. The protocol and method are checked and the target resolved once, before
  // any task starts: a request that fails there fails with that one error and starts nothing;
  // every task is then handed the resolved address (as "address:port") in place of the host
  // name. `ctx` is handed to every run and end-to-end probe, and bounds the pauses between probe
  // starts: once it ends no probe is started, the runs stop sending, and the call fails with the
  // context's error after its tasks have returned. Fails when any run or end-to-end probe fails,
  // or a task cannot be started, with the errors joined in the order they happened, each distinct
  // text once; after the first failure no further probe is started. A failed public-IP lookup
  // leaves the address empty and does not fail the request.
  Result<result::Results> RunTraceroute(const ContextPtr& ctx,
                                        const TracerouteParams& params) const;
  // The same, reporting progress to `progress` (may be empty) while it runs.
  Result<result::Results> RunTraceroute(const ContextPtr& ctx, const TracerouteParams& params,
                                        const ProgressFunc& progress) const;

 private:
  std::shared_ptr<publicip::Fetcher> publicIPFetcher;
  ThreadStarter startThread_;
  const Clock* clock_;
};

// A Traceroute whose fetcher asks the default public-IP echo services.
std::unique_ptr<Traceroute> NewTraceroute();

// ---- internals, visible for tests ----------------------------------------------------

// Runs the request's traceroute runs and end-to-end probes concurrently (and the public-IP
// lookup when asked and `fetcher` is set), each run task started at once, probe k started
// (k-1) probe intervals after the first (each pause waited on `clock`) unless a task has failed
// by then. Runs and round-trip times are listed in the order their tasks finished; each run
// carries its place in the order they were started (TracerouteRun::Index). Every task has
// ended when it returns. Fails with the distinct errors joined in the order they were reported; a
// task that cannot be started is such an error (no further task is started then). When `ctx` ends
// while probes are still to start, none of them starts and the context's error is one of the
// errors. `progress` may be empty.
Result<result::Results> runTracerouteMulti(const ContextPtr& ctx, int destinationPort,
                                           const TracerouteParams& params,
                                           publicip::Fetcher* fetcher,
                                           const ThreadStarter& startThread,
                                           const ProgressFunc& progress,
                                           const Clock& clock = RealClock());

// One end-to-end probe: a run of the request at its MaxTTL only (SACK methods replaced by
// SYN). The destination hop's round-trip time in milliseconds, 0 when the destination did
// not answer.
Result<double> runE2eProbeOnce(const ContextPtr& ctx, int destinationPort,
                               const TracerouteParams& params);

// The request's multipath discovery (params.Multipath): its method, the resolved target
// (params.Hostname as "address:port"), TTLs, budget, the per-probe timeout and the pace
// of its sends (Delay). Needs raw sockets.
Result<multipath::Graph> runMultipath(const ContextPtr& ctx, int destinationPort,
                                      const TracerouteParams& params);

// MaxTTL x Timeout / E2eQueries (nanoseconds, truncated), at most one second.
// `e2eQueries` must be positive.
Duration e2eProbeInterval(int maxTTL, Duration timeout, int e2eQueries);

}  // namespace trelvik::traceroute

// "{}" of TracerouteParams prints FormatParams.
template <>
struct fmt::formatter<trelvik::traceroute::TracerouteParams> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trelvik::traceroute::TracerouteParams& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(trelvik::traceroute::FormatParams(p), ctx);
  }
};
