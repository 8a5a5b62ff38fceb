// How the runs divided at a TTL where they met several addresses, in the words the text
// and report forms share. Internal to result/; pure and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "result/result.h"

namespace trelvik::result::internal {

// The document's runs in the order they were started (by Index, ties in document order),
// as indices into Traceroute.Runs: the views number runs by this order, from 1.
std::vector<size_t> RunColumns(const Results& results);

// Where the runs met several addresses at one TTL (a load balancer sending them down
// different branches, or a route that changed), which run met which: "2 addresses:
// 198.18.3.2 (runs 1, 3), 198.18.3.9 (run 2)", `hops[i]` being the hop of run i + 1
// (null where that run did not probe the TTL), addresses in the order first met. Empty
// for one address or none.
std::string SplitText(const std::vector<const TracerouteHop*>& hops);

}  // namespace trelvik::result::internal
