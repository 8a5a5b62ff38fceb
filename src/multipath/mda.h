// The multipath detection algorithm on its own: which probes (flow, TTL) to send next and
// what their answers make of the graph, over anything that answers probes (the network
// through the discovery's prober, a simulated network in tests). Discover runs on the
// caller's thread and calls its Prober from there only; nothing here is shared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"
#include "base/ip.h"
#include "multipath/graph.h"

namespace trelvik::multipath {

// The bound on the failure of each stopping decision ("this node has no next hop beyond
// the k seen"). 0.05 gives the usual table of probes per decision: 6, 11, 16, 21, 27, 33,
// 38, 44, 51, 57, ...
inline constexpr double kDecisionFailure = 0.05;

// The probes, all of them reaching one node, needed to see k + 1 next hops with
// probability at least 1 - `failure` when the node has exactly k + 1 equally likely ones:
// the least n with P(some one of k + 1 hops missed by n uniform draws) <= failure, where
// that probability is sum_{j=1..k} (-1)^(j+1) C(k+1, j) ((k+1-j)/(k+1))^n. Seeing k next
// hops after that many probes rules out a (k+1)-th at that confidence. k >= 1.
int ProbesToRuleOut(int k, double failure = kDecisionFailure);

// The probe budget when the request names none. A path of 30 TTLs without a split costs
// 6 probes a TTL (180 in all); each 2-way split adds about 5 probes at its node and its
// per-packet check 6 more; a node with 8 next hops costs 44, and 8 such nodes side by
// side about 350 a TTL. 2000 leaves room for several wide diamonds while bounding a
// discovery to a few seconds of the window's pace.
inline constexpr int kDefaultBudget = 2000;

// One probe the algorithm asks for: a flow identity at a TTL.
struct ProbeSpec {
  FlowID Flow = 0;
  uint8_t TTL = 0;
  bool operator==(const ProbeSpec&) const = default;
};

// What became of one probe.
struct ProbeAnswer {
  bool Answered = false;
  IPAddr From{};
  bool IsDest = false;
  double RTTMs = 0;
};

class Prober {
 public:
  virtual ~Prober() = default;
  // Sends every probe of `batch` (in any order, any number in flight at once) and
  // returns one answer per probe, in the batch's order; an unanswered probe has
  // Answered false. An error (cancellation, a socket failure) ends the discovery.
  virtual Result<std::vector<ProbeAnswer>> Send(std::span<const ProbeSpec> batch) = 0;
};

struct Options {
  uint8_t MinTTL = 1;
  uint8_t MaxTTL = 30;
  int Budget = kDefaultBudget;  // probes in all, resends included
  int Flows = 4096;             // the flow identities 0..Flows-1 the method can send
  int SilentTTLs = 3;           // silent TTLs in a row that end a branch
  int Retries = 1;              // resends of an unanswered probe before its hop is silent
  // A node found with several next hops is checked for per-packet balancing by sending
  // each of PerPacketFlows of its flows PerPacketResends more times.
  int PerPacketFlows = 2;
  int PerPacketResends = 5;
};

// Discovers every branch between MinTTL and the destination. Fails only with the
// Prober's error.
Result<Graph> Discover(Prober& prober, const Options& options);

}  // namespace trelvik::multipath
