/*
 * Turns the hop lists of a document's runs into one multipath graph, unless the document already
 * carries a graph. A first pass over the runs finds or creates a node for each usable hop and a
 * link for each step to the next TTL, both held in building indices. A second phase sorts the
 * nodes, works out their RTT figures and rewrites the links to the sorted positions. Branching
 * points come last, since they are read off the finished nodes and links.
 */
#include "result/graph_of_runs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace trelvik::result {

using namespace multipath;  // the graph's types, by their short names

namespace {

// A node while the graph is built: answered nodes are keyed by (TTL, address), silent
// ones by (TTL, the node the run came from).
struct key {
  int ttl;
  bool silent;
  IPAddr addr;                 // answered nodes
  // A building index: silences at TTL 3 after nodes 1 and 2 are thus two different keys.
  std::optional<size_t> prev;  // silent nodes: the node before, none at a chain's start

  auto tie() const { return std::tuple(ttl, silent, addr, prev); }
  bool operator<(const key& o) const { return tie() < o.tie(); }
};

struct building {
  Node node;
  std::vector<double> rtts;
};

}  // namespace

const Graph* DocumentGraph(const Results& results) {
  // Points into `results`, so the caller must keep the document alive and its graph in place while
  // using it.
  return results.Multipath ? &*results.Multipath : nullptr;
}

Graph GraphOfRuns(const result::Results& results) {
  Graph g;
  if (!results.Traceroute.Runs) return g;
  std::vector<const result::TracerouteRun*> runs;
  for (const result::TracerouteRun& run : *results.Traceroute.Runs) runs.push_back(&run);
  // Sorts pointers, leaving the document's own order alone.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto* a, const auto* b) { return a->Index < b->Index; });

  // Built in the order first met, then sorted into the graph's order below.
  std::map<key, size_t> index;
  std::vector<building> nodes;
  // (from, to) -> link, in building indices.
  std::map<std::pair<size_t, size_t>, Link> links;
  for (size_t flow = 0; flow < runs.size(); ++flow) {
    // A run without hops still uses up its flow number.
    if (!runs[flow]->Hops) continue;
    std::optional<size_t> prev;
    int prevTTL = 0;
    for (const result::HopPtr& h : *runs[flow]->Hops) {
      // The TTL bound also keeps the cast to uint8_t below lossless.
      if (!h || h->TTL < 1 || h->TTL > 255) {
        prev.reset();
        continue;
      }
      if (prev && h->TTL != prevTTL + 1) prev.reset();
      const bool silent = !h->IPAddress.IsValid();
      // Unmap makes an IPv4 address and its IPv4-mapped form one node.
      const key k{h->TTL, silent, silent ? IPAddr{} : h->IPAddress.Unmap(),
                  silent ? prev : std::nullopt};
      // nodes.size() is the index a new node is about to get; for a known key emplace changes
      // nothing and `it` holds the old index.
      auto [it, added] = index.emplace(k, nodes.size());
      if (added) {
        building b;
        b.node.TTL = static_cast<uint8_t>(h->TTL);
        b.node.Addr = k.addr;
        nodes.push_back(std::move(b));
      }
      // Taken after the push_back, which may move the vector's elements.
      building& n = nodes[it->second];
      ++n.node.RTT.Sent;
      ++g.ProbesSent;
      if (!silent) {
        ++n.node.RTT.Received;
        n.rtts.push_back(h->RTT);
        if (h->IsDest) {
          n.node.IsDest = true;
          g.Reached = true;
        }
      }
      if (prev) {
        Link& l = links[{*prev, it->second}];
        l.Flows.push_back(static_cast<FlowID>(flow));
        ++l.Sent;
        if (!silent) ++l.Received;
      }
      prev = it->second;
      prevTTL = h->TTL;
    }
  }

  // The graph's order: by TTL, then address, silent nodes last in the order first met.
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Node& x = nodes[a].node;
    const Node& y = nodes[b].node;
    const bool xs = !x.Addr.IsValid(), ys = !y.Addr.IsValid();
    return std::tie(x.TTL, xs, x.Addr) < std::tie(y.TTL, ys, y.Addr);
  });
  // The inverse of `order`: {2, 0, 1} gives {1, 2, 0}, so building node 2 lands at position 0.
  std::vector<size_t> position(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  for (size_t i : order) {
    building& b = nodes[i];
    if (!b.rtts.empty()) {
      double sum = 0;
      b.node.RTT.Min = b.node.RTT.Max = b.rtts.front();
      for (double v : b.rtts) {
        sum += v;
        b.node.RTT.Min = std::min(b.node.RTT.Min, v);
        b.node.RTT.Max = std::max(b.node.RTT.Max, v);
      }
      b.node.RTT.Avg = sum / static_cast<double>(b.rtts.size());
    }
    g.Nodes.push_back(b.node);
  }
  for (auto& [ends, link] : links) {
    link.From = position[ends.first];
    link.To = position[ends.second];
    g.Links.push_back(std::move(link));
  }
  // The map was ordered by building indices, which the renumbering has just replaced.
  std::sort(g.Links.begin(), g.Links.end(), [](const Link& a, const Link& b) {
    return std::tie(a.From, a.To) < std::tie(b.From, b.To);
  });
  for (size_t n = 0; n < g.Nodes.size(); ++n) {
    std::set<size_t> next;
    for (const Link& l : g.Links) {
      // A silent next hop may be one of the answering routers, so it does not count towards a
      // branch.
      if (l.From == n && g.Nodes[l.To].Addr.IsValid()) next.insert(l.To);
    }
    if (next.size() > 1) {
      g.Branches.push_back(
          {.Node = n, .Kind = Balancing::kUncertain, .NextHops = static_cast<int>(next.size())});
    }
  }
  return g;
}

Graph GraphOf(const result::Results& results) {
  if (const Graph* g = DocumentGraph(results)) return *g;
  return GraphOfRuns(results);
}

}  // namespace trelvik::result
