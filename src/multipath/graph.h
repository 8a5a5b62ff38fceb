// The graph a multipath discovery finds: every address that answered at each TTL, the
// links between addresses of consecutive TTLs with the flows that crossed them, and how
// each branching point balances its traffic. Built by the discovery on one thread, then
// read-only; the renderers (JSON, text, Graphviz, Prometheus series) only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace trelvik::multipath {

// A flow identity: the index of the flow among the discovery's flows (the method maps it
// to a source port, or to an echo identifier with a constant checksum).
using FlowID = uint16_t;

// Round-trip statistics of the answers a node gave, in milliseconds.
struct RTTStats {
  int Sent = 0;      // probes whose answer was expected from this node
  int Received = 0;  // answers from this node
  double Min = 0;
  double Avg = 0;
  double Max = 0;
};

// One address at one TTL. A node with an unset Addr stands for probes nobody answered
// at that TTL (a silent hop), so that a branch through a silent router stays one branch.
struct Node {
  uint8_t TTL = 0;
  IPAddr Addr{};
  bool IsDest = false;
  RTTStats RTT{};
};

// Probes of these flows were answered by `From` at TTL t and by `To` at TTL t+1 (indices
// into Graph::Nodes).
struct Link {
  size_t From = 0;
  size_t To = 0;
  std::vector<FlowID> Flows{};
  // Probes sent at To's TTL on flows known to cross From, and of those the answers from
  // To; probes nobody answered count on the link to From's silent next hop.
  int Sent = 0;
  int Received = 0;
};

// How a node with more than one next hop spreads its traffic.
enum class Balancing : uint8_t {
  kPerFlow,    // each flow always met the same next hop
  kPerPacket,  // one flow met several next hops
  kUncertain,  // not enough answers to tell (the probe budget ran out)
};

// "per-flow", "per-packet", "uncertain": the names the renderers print.
std::string_view BalancingName(Balancing b);

struct BranchPoint {
  size_t Node = 0;  // index into Graph::Nodes
  Balancing Kind = Balancing::kPerFlow;
  int NextHops = 0;
};

struct Graph {
  // Sorted by TTL, then by address (silent nodes last in their TTL).
  std::vector<Node> Nodes{};
  std::vector<Link> Links{};
  std::vector<BranchPoint> Branches{};
  int ProbesSent = 0;
  // The discovery stopped at its probe budget before every stopping rule was met.
  bool BudgetExhausted = false;
  // Whether some branch reached the destination.
  bool Reached = false;
};

}  // namespace trelvik::multipath
