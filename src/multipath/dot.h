// The multipath graph as a Graphviz digraph (dot's language), for `dot -Tsvg` and the
// like: one node per address and TTL, ranked by TTL, labelled with its address (a silent
// hop as "*"), average RTT and loss; each link labelled with the flows that crossed it;
// branching points marked with their next hops and balancing. A pure function of the
// graph; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "multipath/graph.h"

namespace trelvik::multipath {

// Node identifiers are stable for a graph: "t<TTL>_<address>" for an answering node,
// "t<TTL>_silent<k>" for the k-th silent node of its TTL (0-based, in the graph's order).
// Every string written (identifiers, labels, `title` as the graph's label) is quoted and
// escaped, so any title is safe. The text ends in a newline.
std::string Dot(const Graph& graph, std::string_view title);

}  // namespace trelvik::multipath
