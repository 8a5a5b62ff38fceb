// The answer of one /probe request in the Prometheus text exposition format: whether the
// traceroute succeeded and how long it took, then (for a finished results document) the
// path per TTL, the distance to the destination and the end-to-end statistics. Every call
// builds its own registry, so calls are independent and safe from any number of threads.
//
// Families (units in seconds and ratios; label values are escaped by the serializer):
//   trelvik_probe_success                     1 when the traceroute finished, else 0
//   trelvik_probe_duration_seconds            wall time of the request
//   trelvik_probe_shortened                   1 when the scrape deadline shortened the plan
//   trelvik_traceroute_runs                   runs in the document
//   trelvik_hop_rtt_seconds{ttl,address}      mean RTT of the runs this address answered in
//   trelvik_hop_rtt_min_seconds{ttl,address}  and their minimum
//   trelvik_hop_rtt_max_seconds{ttl,address}  and their maximum
//   trelvik_hop_answers{ttl,address}          runs this address answered in at this TTL
//   trelvik_hop_unanswered_ratio{ttl}         runs without an answer at this TTL / runs
//                                             that probed it
//   trelvik_destination_reached               1 when any run reached the destination
//   trelvik_destination_reached_ratio         runs that reached it / runs
//   trelvik_destination_hops                  lowest TTL at which the destination answered
//                                             (only when reached)
//   trelvik_e2e_packets_sent                  end-to-end probes sent by this request
//   trelvik_e2e_packets_received              and answered
//   trelvik_e2e_loss_ratio                    1 - received/sent (only when some were sent)
//   trelvik_e2e_rtt_{avg,min,max}_seconds     of the answered probes (only when some were)
//   trelvik_e2e_jitter_seconds                mean RTT change between consecutive answers
//                                             (only when some were answered)
// A request that asked for AS numbers adds the label asn (the origin AS number) to the
// four trelvik_hop_* series of each address whose AS was found.
// With ExpositionOptions::ICMPExtensions, from each address's first answer at a TTL that
// carried an ICMP extension structure:
//   trelvik_hop_interface_mtu_bytes{ttl,address,role,interface}  MTU of each interface
//                                             the router named (interface: its name, else
//                                             its ifindex)
//   trelvik_hop_mpls_label{ttl,address,depth} each MPLS label stack entry (depth 0: top)
// A document that carries a multipath graph (a request with multipath=true) adds, per
// link from a node at TTL `ttl` to one at ttl+1 (a silent node's address written "*"):
//   trelvik_multipath_link_probes{ttl,from,to}           probes sent over the link
//   trelvik_multipath_link_answers{ttl,from,to}          and answered by its far end
//   trelvik_multipath_link_flows{ttl,from,to}            flows that crossed it
// (links from several silent nodes of one TTL to one node add up in one series), per
// answering node:
//   trelvik_multipath_node_probes{ttl,address}           probes whose answer was expected
//                                                        from it
//   trelvik_multipath_node_answers{ttl,address}          its answers
//   trelvik_multipath_node_rtt_seconds{ttl,address}      mean RTT of its answers
//   trelvik_multipath_node_rtt_min_seconds{ttl,address}  their minimum
//   trelvik_multipath_node_rtt_max_seconds{ttl,address}  their maximum
// per branching point:
//   trelvik_multipath_branch_next_hops{ttl,address,balancing}  its next hops (balancing:
//                                             per-flow, per-packet or uncertain)
// and for the discovery:
//   trelvik_multipath_probes_sent             probes the discovery sent
//   trelvik_multipath_budget_exhausted        1 when it stopped at its probe budget
//   trelvik_multipath_reached                 1 when some branch reached the destination
// A metric that has no meaningful value (an RTT with no answer) is left out rather than
// written as 0, so that graphs and alerts do not read a lost probe as a 0 s round trip.
#pragma once

#include <string>

#include "base/duration.h"
#include "multipath/graph.h"
#include "result/result.h"

namespace trelvik::metrics {

// How the request went, as the /probe handler saw it.
struct ProbeOutcome {
  bool Success = false;    // the traceroute returned a results document
  Duration Elapsed{};      // from the start of the request to the document (or the error)
  bool Shortened = false;  // the scrape deadline shortened the request (ScrapePlan::Shortened)
};

// Families a request adds by asking for them.
struct ExpositionOptions {
  bool ICMPExtensions = false;
};

// The exposition of a finished request: the outcome's metrics plus the path and end-to-end
// metrics of `results` (a normalised document, as RunTraceroute returns it). The outcome's
// Success is written as it is given.
std::string ProbeExposition(const result::Results& results, const ProbeOutcome& outcome,
                            const ExpositionOptions& options = {});

// The same with the multipath families of `graph` when it is not null, whatever the
// document carries (ProbeExposition passes the document's graph).
std::string ProbeExpositionWithGraph(const result::Results& results, const multipath::Graph* graph,
                                     const ProbeOutcome& outcome,
                                     const ExpositionOptions& options = {});

// The exposition of a failed request: success 0, the duration and the shortened flag, and
// no path metrics, whatever the outcome's Success says. The error itself belongs in the server's
// log and failure counter.
std::string ProbeFailureExposition(const ProbeOutcome& outcome);

// The media type to answer both with.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace trelvik::metrics
