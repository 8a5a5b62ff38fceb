#include "result/graph_of_runs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace trelvik::result {

using namespace multipath;  // the graph's types, by their short names

namespace {

// A run from its answers by TTL from 1: an address, "" for no answer, "-" for a slot never
// probed; "!" after an address marks the destination. RTTs are TTL + run/10 ms.
result::TracerouteRun run(int index, std::vector<std::string> hops) {
  result::TracerouteRun r;
  r.Index = index;
  r.Hops.emplace();
  for (size_t i = 0; i < hops.size(); ++i) {
    std::string a = hops[i];
    if (a == "-") {
      r.Hops->push_back(nullptr);
      continue;
    }
    auto h = std::make_shared<result::TracerouteHop>();
    h->TTL = static_cast<int>(i) + 1;
    h->IsDest = a.ends_with("!");
    if (h->IsDest) a.pop_back();
    if (!a.empty()) {
      h->IPAddress = *IPAddr::Parse(a);
      h->RTT = h->TTL + index / 10.0;
    }
    r.Hops->push_back(h);
  }
  return r;
}

// The graph, one line per node ("TTL address sent/received min/avg/max", "!" for the
// destination, "*" for silent) and per link and branching point, by node positions.
std::string describe(const Graph& g) {
  std::string s = fmt::format("probes {} reached {}\n", g.ProbesSent, g.Reached);
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    const Node& n = g.Nodes[i];
    s += fmt::format("{}: {} {}{} {}/{}", i, n.TTL, n.Addr.IsValid() ? n.Addr.String() : "*",
                     n.IsDest ? "!" : "", n.RTT.Sent, n.RTT.Received);
    if (n.RTT.Received > 0)
      s += fmt::format(" {:.2f}/{:.2f}/{:.2f}", n.RTT.Min, n.RTT.Avg, n.RTT.Max);
    s += "\n";
  }
  for (const Link& l : g.Links) {
    s += fmt::format("{}->{} flows {} {}/{}\n", l.From, l.To, l.Flows, l.Sent, l.Received);
  }
  for (const BranchPoint& b : g.Branches) {
    s += fmt::format("branch {} {} {}\n", b.Node, b.NextHops, BalancingName(b.Kind));
  }
  return s;
}

TEST(GraphOfRuns, Shapes) {
  struct testCase {
    std::string name;
    std::vector<result::TracerouteRun> runs;
    std::string want;
  };
  const std::vector<testCase> cases = {
      {"a split at TTL 3, a silent hop inside each branch, the destination at two TTLs",
       {run(0, {"198.18.1.2", "198.18.2.2", "198.18.3.2", "198.18.5.2!"}),
        run(1, {"198.18.1.2", "", "198.18.3.9", "198.18.5.2!"}),
        run(2, {"198.18.1.2", "198.18.2.2", "198.18.3.2", "198.18.5.2!"}),
        run(3, {"198.18.1.2", "198.18.2.2", "198.18.3.9", "", "198.18.5.2!"})},
       "probes 17 reached true\n"
       "0: 1 198.18.1.2 4/4 1.00/1.15/1.30\n"
       "1: 2 198.18.2.2 3/3 2.00/2.17/2.30\n"
       "2: 2 * 1/0\n"
       "3: 3 198.18.3.2 2/2 3.00/3.10/3.20\n"
       "4: 3 198.18.3.9 2/2 3.10/3.20/3.30\n"
       "5: 4 198.18.5.2! 3/3 4.00/4.10/4.20\n"
       "6: 4 * 1/0\n"
       "7: 5 198.18.5.2! 1/1 5.30/5.30/5.30\n"
       "0->1 flows [0, 2, 3] 3/3\n"
       "0->2 flows [1] 1/0\n"
       "1->3 flows [0, 2] 2/2\n"
       "1->4 flows [3] 1/1\n"
       "2->4 flows [1] 1/1\n"
       "3->5 flows [0, 2] 2/2\n"
       "4->5 flows [1] 1/1\n"
       "4->6 flows [3] 1/0\n"
       "6->7 flows [3] 1/1\n"
       "branch 1 2 uncertain\n"},
      // Silence after one node is one silent node however long it lasts; after another node
      // it is another.
      {"silent hops shared by the runs that came the same way",
       {run(0, {"10.0.1.1", "", "", "10.0.4.1"}), run(1, {"10.0.1.1", "", "", "10.0.4.1"}),
        run(2, {"10.0.1.2", "", "", "10.0.4.1"})},
       "probes 12 reached false\n"
       "0: 1 10.0.1.1 2/2 1.00/1.05/1.10\n"
       "1: 1 10.0.1.2 1/1 1.20/1.20/1.20\n"
       "2: 2 * 2/0\n"
       "3: 2 * 1/0\n"
       "4: 3 * 2/0\n"
       "5: 3 * 1/0\n"
       "6: 4 10.0.4.1 3/3 4.00/4.10/4.20\n"
       "0->2 flows [0, 1] 2/0\n"
       "1->3 flows [2] 1/0\n"
       "2->4 flows [0, 1] 2/0\n"
       "3->5 flows [2] 1/0\n"
       "4->6 flows [0, 1] 2/2\n"
       "5->6 flows [2] 1/1\n"},
      // Flows follow the order the runs were started in, not the order they finished in; a
      // slot never probed ends a chain, and the run's next answer starts a new one.
      {"flows by run index, a missing slot breaks the chain",
       {run(1, {"10.0.1.1", "10.0.2.2"}), run(0, {"10.0.1.1", "-", "10.0.3.1"})},
       "probes 4 reached false\n"
       "0: 1 10.0.1.1 2/2 1.00/1.05/1.10\n"
       "1: 2 10.0.2.2 1/1 2.10/2.10/2.10\n"
       "2: 3 10.0.3.1 1/1 3.00/3.00/3.00\n"
       "0->1 flows [1] 1/1\n"},
  };
  for (const testCase& c : cases) {
    result::Results r;
    r.Traceroute.Runs = c.runs;
    EXPECT_EQ(describe(GraphOfRuns(r)), c.want) << c.name;
    EXPECT_EQ(describe(GraphOf(r)), c.want) << c.name;
  }
}

// A document that carries a discovery's graph is drawn from it, whatever its runs say.
TEST(GraphOfRuns, TheDiscoveredGraphComesFirst) {
  result::Results r;
  r.Traceroute.Runs = {run(0, {"10.0.1.1", "10.0.2.2"})};
  EXPECT_EQ(DocumentGraph(r), nullptr);
  Graph found;
  found.Nodes.push_back(Node{.TTL = 1, .Addr = *IPAddr::Parse("10.9.9.9")});
  found.ProbesSent = 7;
  r.Multipath = found;
  ASSERT_NE(DocumentGraph(r), nullptr);
  EXPECT_EQ(describe(GraphOf(r)), describe(found));
  EXPECT_NE(describe(GraphOf(r)), describe(GraphOfRuns(r)));
}

TEST(GraphOfRuns, EmptyWithoutRuns) {
  const Graph g = GraphOfRuns(result::Results{});
  EXPECT_TRUE(g.Nodes.empty());
  EXPECT_EQ(g.ProbesSent, 0);
}

}  // namespace
}  // namespace trelvik::result
