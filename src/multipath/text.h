// The multipath graph drawn for a terminal, in plain ASCII: one row per TTL with its nodes
// side by side in lanes, the splits and joins between them drawn as bars, each node with
// its address (a silent hop as "*"), average RTT and loss, and each branching point with
// its number of next hops and how it balances. A pure function of the graph; thread-safe.
#pragma once

#include <string>

#include "multipath/graph.h"

namespace trelvik::multipath {

// The lane drawing fits 80 columns for up to four nodes per TTL with IPv4 addresses; a
// wider graph, or one whose links cannot be drawn without crossings (a TTL whose links
// meet several nodes on both sides), is written as a list instead: one line per node,
// each naming the nodes it was reached from. Both start with one line on the discovery
// (probes sent, whether and where the destination was reached, whether the probe budget
// ran out) and end every line in a newline. Empty for a graph without nodes.
std::string TextGraph(const Graph& graph);

}  // namespace trelvik::multipath
