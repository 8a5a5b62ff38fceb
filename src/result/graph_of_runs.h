// The multipath graph of a results document: the one a multipath discovery put in it, or
// one built from the document's runs, each run a flow, so that the graph renderings work
// for every request. Pure functions of a finished document; thread-safe.
#pragma once

#include "multipath/graph.h"
#include "result/result.h"

namespace trelvik::result {

// The graph the discovery put in the document, or null when the request did not ask for
// one.
const multipath::Graph* DocumentGraph(const Results& results);

// The paths of the document's runs as one graph. Runs are taken in the order of their
// Index and run k is flow k. At each TTL a run's answer is the node of that address
// (runs meeting one address at one TTL share it); an unanswered hop is a silent node
// shared only by the runs that reached it through the same node, so that a silent
// router inside one branch stays in that branch. A link joins the nodes of one run at
// consecutive TTLs (an empty slot in a run's hop list breaks its chain). Every hop is
// one probe: a node's Sent counts the runs that reached it, Received those it answered,
// and RTT statistics are over those answers. A node with several answering next hops is
// a branching point of uncertain balancing, since one probe per flow and TTL cannot tell
// per-flow from per-packet. ProbesSent counts the hops; Reached is set when a run met the
// destination.
multipath::Graph GraphOfRuns(const Results& results);

// DocumentGraph when the document has one, else GraphOfRuns.
multipath::Graph GraphOf(const Results& results);

}  // namespace trelvik::result
