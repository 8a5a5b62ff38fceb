// For the tests: multipath graphs written compactly, as a discovery would leave them
// (nodes sorted by TTL, then address, silent nodes last in their TTL; links from TTL t to
// t+1).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "multipath/graph.h"

namespace trelvik::multipath::testing {

// A graph as sets of what it holds, compared whole by tests: nodes (TTL, address or "*",
// destination), links (the from node's TTL, from, to) and branching points (address,
// balancing, next hops).
using NodeSet = std::set<std::tuple<int, std::string, bool>>;
using LinkSet = std::set<std::tuple<int, std::string, std::string>>;
using BranchSet = std::set<std::tuple<std::string, Balancing, int>>;

inline std::string AddrText(const Node& n) { return n.Addr.IsValid() ? n.Addr.String() : "*"; }

// Indices and order are lost on purpose of comparison by value, and equal entries merge: two
// silent nodes at one TTL both become (TTL, "*", false) and count once.
inline NodeSet NodesOf(const Graph& g) {
  NodeSet s;
  for (const Node& n : g.Nodes) s.insert({n.TTL, AddrText(n), n.IsDest});
  return s;
}

inline LinkSet LinksOf(const Graph& g) {
  LinkSet s;
  for (const Link& l : g.Links) {
    s.insert({g.Nodes[l.From].TTL, AddrText(g.Nodes[l.From]), AddrText(g.Nodes[l.To])});
  }
  return s;
}

// Holds no TTL, so two branching points with the same address, balancing and next hop count would
// become one entry.
inline BranchSet BranchesOf(const Graph& g) {
  BranchSet s;
  for (const BranchPoint& b : g.Branches) s.insert({AddrText(g.Nodes[b.Node]), b.Kind, b.NextHops});
  return s;
}

// A node: TTL, address ("" for a silent node), average RTT in ms, probes and answers; the
// minimum and maximum RTT are set a tenth below and above the average.
inline Node N(int ttl, std::string_view addr, double avg = 0, int sent = 0, int received = 0,
              bool dest = false) {
  Node n;
  // The TTL must lie in 0 to 255; a larger value would wrap.
  n.TTL = static_cast<uint8_t>(ttl);
  // A non-empty address must parse, because the result is dereferenced at once. An empty one
  // leaves Addr unset, which is what marks the node as silent.
  if (!addr.empty()) n.Addr = *IPAddr::Parse(addr);
  // An average of 0.3 gives a minimum of 0.27 and a maximum of 0.33; the default average of 0
  // leaves all three at 0.
  n.RTT = {.Sent = sent, .Received = received, .Min = avg * 0.9, .Avg = avg, .Max = avg * 1.1};
  n.IsDest = dest;
  return n;
}

// A link with its flows; Sent counts one probe per flow, Received as given.
inline Link L(size_t from, size_t to, std::vector<FlowID> flows, int received) {
  // Counted before the vector is moved from below, after which its size could no longer be relied
  // on.
  const int sent = static_cast<int>(flows.size());
  return {.From = from, .To = to, .Flows = std::move(flows), .Sent = sent, .Received = received};
}

// The dot rendering test passes the name as the graph's title and prints it when a check fails.
struct Sample {
  std::string name;
  Graph graph;
};

// The shapes a discovery meets, each with the features a rendering must show.
inline std::vector<Sample> SampleGraphs() {
  const auto per = [](size_t node, Balancing kind, int next) {
    return BranchPoint{.Node = node, .Kind = kind, .NextHops = next};
  };
  // Order matters: the dot tests pick samples by position, 0 for the straight path and 5 for the
  // silent node, so inserting before those would change what they check.
  std::vector<Sample> out;
  // No branching point at all. The middle node answered 5 of 6 probes, so a rendering has a loss
  // other than zero to show.
  out.push_back({"straight path",
                 {.Nodes = {N(1, "10.0.1.1", 0.25, 6, 6), N(2, "10.0.2.1", 0.5, 6, 5),
                            N(3, "10.0.3.2", 0.75, 6, 6, true)},
                  .Links = {L(0, 1, {0}, 5), L(1, 2, {0}, 6)},
                  .ProbesSent = 18,
                  .Reached = true}});
  // Even flows cross node 1 and odd flows node 2, and both meet again at node 3.
  out.push_back({"two-way split rejoining",
                 {.Nodes = {N(1, "10.0.1.1", 0.3, 12, 12), N(2, "10.0.2.1", 0.6, 6, 6),
                            N(2, "10.0.2.2", 0.7, 6, 6), N(3, "10.0.3.1", 1.0, 12, 12),
                            N(4, "10.0.4.2", 1.2, 12, 12, true)},
                  .Links = {L(0, 1, {0, 2, 4}, 3), L(0, 2, {1, 3, 5}, 3), L(1, 3, {0, 2, 4}, 3),
                            L(2, 3, {1, 3, 5}, 3), L(3, 4, {0, 1}, 2)},
                  .Branches = {per(0, Balancing::kPerFlow, 2)},
                  .ProbesSent = 54,
                  .Reached = true}});
  out.push_back({"three-way split, one branch longer",
                 {.Nodes = {N(1, "10.0.1.1", 0.3, 16, 16), N(2, "10.0.2.1", 0.6, 6, 6),
                            N(2, "10.0.2.2", 0.6, 5, 5), N(2, "10.0.2.3", 0.6, 5, 5),
                            N(3, "10.0.3.3", 0.9, 5, 5), N(3, "10.0.4.1", 0.9, 11, 11),
                            N(4, "10.0.4.1", 1.2, 5, 5), N(4, "10.0.5.2", 1.2, 6, 6, true),
                            N(5, "10.0.5.2", 1.5, 5, 5, true)},
                  .Links = {L(0, 1, {0, 3}, 2), L(0, 2, {1, 4}, 2), L(0, 3, {2, 5}, 2),
                            L(1, 5, {0, 3}, 2), L(2, 5, {1, 4}, 2), L(3, 4, {2, 5}, 2),
                            L(5, 7, {0, 1}, 2), L(4, 6, {2, 5}, 2), L(6, 8, {2}, 1)},
                  .Branches = {per(0, Balancing::kPerFlow, 3)},
                  .ProbesSent = 70,
                  .Reached = true}});
  // Ends in two nodes at TTL 3 with no destination, so Reached stays false while BudgetExhausted
  // is set. Node 3 answered 3 of 6 probes, a 50% loss.
  out.push_back(
      {"split that never rejoins",
       {.Nodes = {N(1, "10.0.1.1", 0.3, 12, 12), N(2, "10.0.2.1", 0.6, 6, 6),
                  N(2, "10.0.2.2", 0.6, 6, 6), N(3, "10.0.3.1", 0.9, 6, 3),
                  N(3, "10.0.3.2", 0.9, 6, 6)},
        .Links = {L(0, 1, {0, 2}, 2), L(0, 2, {1, 3}, 2), L(1, 3, {0, 2}, 1), L(2, 4, {1, 3}, 2)},
        .Branches = {per(0, Balancing::kPerFlow, 2)},
        .ProbesSent = 36,
        .BudgetExhausted = true}});
  // Flows 0 and 1 both appear on both links out of node 0: one flow meeting several next hops is
  // what makes the split per-packet.
  out.push_back(
      {"per-packet split",
       {.Nodes = {N(1, "10.0.1.1", 0.3, 8, 8), N(2, "10.0.2.1", 0.6, 4, 4),
                  N(2, "10.0.2.2", 0.6, 4, 4), N(3, "10.0.3.2", 0.9, 8, 8, true)},
        .Links = {L(0, 1, {0, 1}, 2), L(0, 2, {0, 1}, 2), L(1, 3, {0, 1}, 2), L(2, 3, {0, 1}, 2)},
        .Branches = {per(0, Balancing::kPerPacket, 2)},
        .ProbesSent = 24,
        .Reached = true}});
  // Node 4 is silent: the link into it has no answers, yet the link out of it has two, because the
  // destination answered flows that passed through it. The golden dot text is written from this
  // graph, so a change here must be made there too.
  out.push_back({"silent node in a branch",
                 {.Nodes = {N(1, "10.0.1.1", 0.3, 12, 12), N(2, "10.0.2.1", 0.6, 6, 6),
                            N(2, "10.0.2.2", 0.6, 6, 6), N(3, "10.0.3.1", 0.9, 6, 6),
                            N(3, "", 0, 6, 0), N(4, "10.0.4.2", 1.2, 12, 12, true)},
                  .Links = {L(0, 1, {0, 2}, 2), L(0, 2, {1, 3}, 2), L(1, 3, {0, 2}, 2),
                            L(2, 4, {1, 3}, 0), L(3, 5, {0, 2}, 2), L(4, 5, {1, 3}, 2)},
                  .Branches = {per(0, Balancing::kPerFlow, 2)},
                  .ProbesSent = 48,
                  .Reached = true}});
  // Flows 0 and 1 share node 1 and part there, while flow 2 goes through node 2. Node 2 has a
  // single next hop and therefore no branching point; node 1 has the uncertain one.
  out.push_back({"split inside a branch",
                 {.Nodes = {N(1, "10.0.1.1", 0.3, 12, 12), N(2, "10.0.2.1", 0.6, 8, 8),
                            N(2, "10.0.2.2", 0.6, 4, 4), N(3, "10.0.3.1", 0.9, 4, 4),
                            N(3, "10.0.3.2", 0.9, 4, 4), N(3, "10.0.3.3", 0.9, 4, 4),
                            N(4, "10.0.4.2", 1.2, 12, 12, true)},
                  .Links = {L(0, 1, {0, 1}, 2), L(0, 2, {2}, 1), L(1, 3, {0}, 1), L(1, 4, {1}, 1),
                            L(2, 5, {2}, 1), L(3, 6, {0}, 1), L(4, 6, {1}, 1), L(5, 6, {2}, 1)},
                  .Branches = {per(0, Balancing::kPerFlow, 2), per(1, Balancing::kUncertain, 2)},
                  .ProbesSent = 40,
                  .Reached = true}});
  // Each flow takes its own way through the mesh: 0 by nodes 1 and 3, 2 by 1 and 4, 1 by 2 and 3,
  // 3 by 2 and 4. That makes three branching points, and no node is the destination.
  out.push_back({"two routers meshed with two",
                 {.Nodes = {N(1, "10.0.1.1", 0.3, 8, 8), N(2, "10.0.2.1", 0.6, 4, 4),
                            N(2, "10.0.2.2", 0.6, 4, 4), N(3, "10.0.3.1", 0.9, 4, 4),
                            N(3, "10.0.3.2", 0.9, 4, 4)},
                  .Links = {L(0, 1, {0, 2}, 2), L(0, 2, {1, 3}, 2), L(1, 3, {0}, 1),
                            L(1, 4, {2}, 1), L(2, 3, {1}, 1), L(2, 4, {3}, 1)},
                  .Branches = {per(0, Balancing::kPerFlow, 2), per(1, Balancing::kPerFlow, 2),
                               per(2, Balancing::kPerFlow, 2)},
                  .ProbesSent = 24}});
  {
    Graph wide{.ProbesSent = 60, .Reached = true};
    wide.Nodes.push_back(N(1, "10.0.1.1", 0.3, 20, 20));
    // The first node holds index 0, so the i-th next hop lands at index i and the link can use i
    // directly. Flow i - 1 crosses it, giving flows 0 to 4.
    for (int i = 1; i <= 5; ++i) {
      wide.Nodes.push_back(N(2, "10.0.2." + std::to_string(i), 0.6, 4, 4));
      wide.Links.push_back(L(0, static_cast<size_t>(i), {static_cast<FlowID>(i - 1)}, 1));
    }
    // Pushed after the five next hops, so its index is 6, the number the links below rely on. With
    // 19 answers to 20 probes it shows a 5% loss.
    wide.Nodes.push_back(N(3, "10.0.3.2", 0.9, 20, 19, true));
    for (size_t i = 1; i <= 5; ++i) wide.Links.push_back(L(i, 6, {static_cast<FlowID>(i - 1)}, 1));
    wide.Branches.push_back(per(0, Balancing::kPerFlow, 5));
    out.push_back({"five-way split", std::move(wide)});
  }
  return out;
}

}  // namespace trelvik::multipath::testing
