#include "multipath/mda.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "multipath/graph_testing.h"

namespace trelvik::multipath {
namespace {

// A simulated network of routers, as routers behave: a probe is forwarded hop by hop; the
// router where its TTL runs out answers with its address (a silent one answers nothing);
// the destination answers whatever TTL is left. A per-flow balancer picks a next hop by a
// hash of the flow identity (and its own seed, as routers differ), a per-packet one at
// random for every packet.
struct Router {
  std::string Addr;  // empty: silent
  std::vector<std::string> Next{};
  bool PerPacket = false;
};

class SimNetwork : public Prober {
 public:
  // `first` is the router one hop from the source; `dest` the destination's address.
  SimNetwork(std::map<std::string, Router> routers, std::string first, std::string dest,
             uint64_t seed = 1)
      : routers_(std::move(routers)),
        first_(std::move(first)),
        dest_(std::move(dest)),
        rng_(seed) {}

  Result<std::vector<ProbeAnswer>> Send(std::span<const ProbeSpec> batch) override {
    std::vector<ProbeAnswer> out;
    for (const ProbeSpec& s : batch) {
      ++sent_;
      out.push_back(answer(s));
    }
    return out;
  }

  // The router a probe of flow `f` meets at `ttl` along a per-flow network (the
  // destination when it got there first), for checking the flows a link names.
  std::string PathAt(FlowID f, int ttl) {
    std::string at = first_;
    for (int d = 1; d < ttl && at != dest_; ++d) at = next(at, f);
    return at;
  }

  int Sent() const { return sent_; }

 private:
  std::string next(const std::string& name, FlowID f) {
    const Router& r = routers_.at(name);
    if (r.Next.size() == 1) return r.Next[0];
    if (r.PerPacket) return r.Next[rng_() % r.Next.size()];
    // A per-flow hash, as a router mixes the 5-tuple with its own seed.
    uint64_t h = (uint64_t(f) + 1) * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>()(name);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return r.Next[h % r.Next.size()];
  }

  ProbeAnswer answer(const ProbeSpec& s) {
    std::string at = first_;
    for (int d = 1;; ++d) {
      if (at == dest_) {
        return {.Answered = true, .From = *IPAddr::Parse(dest_), .IsDest = true, .RTTMs = 1.0 * d};
      }
      if (d == s.TTL) {
        const Router& r = routers_.at(at);
        if (r.Addr.empty()) return {};
        return {.Answered = true, .From = *IPAddr::Parse(r.Addr), .RTTMs = 1.0 * d};
      }
      at = next(at, s.Flow);
    }
  }

  std::map<std::string, Router> routers_;
  std::string first_;
  std::string dest_;
  std::mt19937_64 rng_;
  int sent_ = 0;
};

using testing::BranchSet;
using testing::LinkSet;
using testing::NodeSet;

constexpr const char* kDest = "10.9.9.9";

struct TopologyCase {
  std::string Name;
  std::map<std::string, Router> Routers;
  int Budget = kDefaultBudget;
  NodeSet Nodes;
  LinkSet Links;
  BranchSet Branches;
  bool Exhausted = false;
  bool PerFlow = true;  // every link's flows can be checked against the flows' paths
};

std::vector<TopologyCase> topologies() {
  const std::string D = kDest;
  return {
      {.Name = "no split",
       .Routers = {{"a", {"10.0.0.1", {"b"}}}, {"b", {"10.0.0.2", {D}}}},
       .Nodes = {{1, "10.0.0.1", false}, {2, "10.0.0.2", false}, {3, D, true}},
       .Links = {{1, "10.0.0.1", "10.0.0.2"}, {2, "10.0.0.2", D}},
       .Branches = {}},
      {.Name = "two-way per-flow split that rejoins",
       .Routers = {{"a", {"10.0.0.1", {"b1", "b2"}}},
                   {"b1", {"10.0.1.1", {"c"}}},
                   {"b2", {"10.0.1.2", {"c"}}},
                   {"c", {"10.0.2.1", {D}}}},
       .Nodes = {{1, "10.0.0.1", false},
                 {2, "10.0.1.1", false},
                 {2, "10.0.1.2", false},
                 {3, "10.0.2.1", false},
                 {4, D, true}},
       .Links = {{1, "10.0.0.1", "10.0.1.1"},
                 {1, "10.0.0.1", "10.0.1.2"},
                 {2, "10.0.1.1", "10.0.2.1"},
                 {2, "10.0.1.2", "10.0.2.1"},
                 {3, "10.0.2.1", D}},
       .Branches = {{"10.0.0.1", Balancing::kPerFlow, 2}}},
      {.Name = "three-way split, one branch a router longer",
       .Routers = {{"a", {"10.0.0.1", {"b1", "b2", "b3"}}},
                   {"b1", {"10.0.1.1", {"c"}}},
                   {"b2", {"10.0.1.2", {"c"}}},
                   {"b3", {"10.0.1.3", {"x"}}},
                   {"x", {"10.0.3.1", {"c"}}},
                   {"c", {"10.0.2.1", {D}}}},
       .Nodes = {{1, "10.0.0.1", false},
                 {2, "10.0.1.1", false},
                 {2, "10.0.1.2", false},
                 {2, "10.0.1.3", false},
                 {3, "10.0.2.1", false},
                 {3, "10.0.3.1", false},
                 {4, "10.0.2.1", false},
                 {4, D, true},
                 {5, D, true}},
       .Links = {{1, "10.0.0.1", "10.0.1.1"},
                 {1, "10.0.0.1", "10.0.1.2"},
                 {1, "10.0.0.1", "10.0.1.3"},
                 {2, "10.0.1.1", "10.0.2.1"},
                 {2, "10.0.1.2", "10.0.2.1"},
                 {2, "10.0.1.3", "10.0.3.1"},
                 {3, "10.0.2.1", D},
                 {3, "10.0.3.1", "10.0.2.1"},
                 {4, "10.0.2.1", D}},
       .Branches = {{"10.0.0.1", Balancing::kPerFlow, 3}}},
      {.Name = "per-packet split",
       .Routers = {{"a", {"10.0.0.1", {"b1", "b2"}, true}},
                   {"b1", {"10.0.1.1", {"c"}}},
                   {"b2", {"10.0.1.2", {"c"}}},
                   {"c", {"10.0.2.1", {D}}}},
       .Nodes = {{1, "10.0.0.1", false},
                 {2, "10.0.1.1", false},
                 {2, "10.0.1.2", false},
                 {3, "10.0.2.1", false},
                 {4, D, true}},
       .Links = {{1, "10.0.0.1", "10.0.1.1"},
                 {1, "10.0.0.1", "10.0.1.2"},
                 {2, "10.0.1.1", "10.0.2.1"},
                 {2, "10.0.1.2", "10.0.2.1"},
                 {3, "10.0.2.1", D}},
       .Branches = {{"10.0.0.1", Balancing::kPerPacket, 2}},
       .PerFlow = false},
      {.Name = "silent router inside a branch",
       .Routers = {{"a", {"10.0.0.1", {"b1", "b2"}}},
                   {"b1", {"10.0.1.1", {"c"}}},
                   {"b2", {"", {"c"}}},
                   {"c", {"10.0.2.1", {D}}}},
       .Nodes = {{1, "10.0.0.1", false},
                 {2, "10.0.1.1", false},
                 {2, "*", false},
                 {3, "10.0.2.1", false},
                 {4, D, true}},
       .Links = {{1, "10.0.0.1", "10.0.1.1"},
                 {1, "10.0.0.1", "*"},
                 {2, "10.0.1.1", "10.0.2.1"},
                 {2, "*", "10.0.2.1"},
                 {3, "10.0.2.1", D}},
       .Branches = {{"10.0.0.1", Balancing::kPerFlow, 2}}},
      // 6 probes find the first hop, 6 more both next hops of the split; ruling out a
      // third needs 11, which the budget does not leave.
      {.Name = "budget too small",
       .Routers = {{"a", {"10.0.0.1", {"b1", "b2"}}},
                   {"b1", {"10.0.1.1", {"c"}}},
                   {"b2", {"10.0.1.2", {"c"}}},
                   {"c", {"10.0.2.1", {D}}}},
       .Budget = 14,
       .Nodes = {{1, "10.0.0.1", false}, {2, "10.0.1.1", false}, {2, "10.0.1.2", false}},
       .Links = {{1, "10.0.0.1", "10.0.1.1"}, {1, "10.0.0.1", "10.0.1.2"}},
       .Branches = {{"10.0.0.1", Balancing::kUncertain, 2}},
       .Exhausted = true},
  };
}

TEST(DiscoverTest, FindsEveryNodeAndLinkOfTheTopology) {
  for (const TopologyCase& c : topologies()) {
    SCOPED_TRACE(c.Name);
    SimNetwork net(c.Routers, "a", kDest);
    auto g = Discover(net, {.MinTTL = 1, .MaxTTL = 16, .Budget = c.Budget});
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(testing::NodesOf(*g), c.Nodes);
    EXPECT_EQ(testing::LinksOf(*g), c.Links);
    EXPECT_EQ(testing::BranchesOf(*g), c.Branches);
    EXPECT_EQ(g->BudgetExhausted, c.Exhausted);
    EXPECT_EQ(g->Reached, !c.Exhausted);
    EXPECT_EQ(g->ProbesSent, net.Sent());
    EXPECT_LE(g->ProbesSent, c.Budget);
    // Nodes come sorted by TTL; every node's counts are those of its probes.
    for (size_t i = 0; i < g->Nodes.size(); ++i) {
      const Node& n = g->Nodes[i];
      if (i > 0) {
        EXPECT_LE(g->Nodes[i - 1].TTL, n.TTL);
      }
      EXPECT_GE(n.RTT.Sent, n.RTT.Received);
      if (n.Addr.IsValid()) {
        EXPECT_GT(n.RTT.Received, 0);
        EXPECT_DOUBLE_EQ(n.RTT.Avg, n.TTL);  // the simulated RTT is the hop count
      } else {
        EXPECT_EQ(n.RTT.Received, 0);
      }
    }
    // A link's counts are its flows' probes at the far TTL: all answered by an answering
    // node (the simulated network loses nothing), none by a silent one.
    for (const Link& l : g->Links) {
      EXPECT_GE(l.Sent, static_cast<int>(l.Flows.size()));
      EXPECT_EQ(l.Received, g->Nodes[l.To].Addr.IsValid() ? l.Sent : 0);
    }
    if (!c.PerFlow) continue;
    // Each flow a link names went that way.
    for (const Link& l : g->Links) {
      const Node& from = g->Nodes[l.From];
      const Node& to = g->Nodes[l.To];
      ASSERT_EQ(from.TTL + 1, to.TTL);
      ASSERT_FALSE(l.Flows.empty());
      for (FlowID f : l.Flows) {
        for (int ttl : {int(from.TTL), int(to.TTL)}) {
          const std::string name = net.PathAt(f, ttl);
          const Node& want = ttl == from.TTL ? from : to;
          if (name == kDest) {
            EXPECT_EQ(testing::AddrText(want), kDest) << "flow " << f;
          } else {
            const std::string& addr = c.Routers.at(name).Addr;
            EXPECT_EQ(testing::AddrText(want), addr.empty() ? "*" : addr) << "flow " << f;
          }
        }
      }
    }
  }
}

// The stopping rule holds at its confidence: over many hash seeds of a 4-way split (each a
// different assignment of flows to next hops), every next hop is found in at least 95 % of
// the discoveries.
TEST(DiscoverTest, FindsEveryBranchAtTheStatedConfidence) {
  const std::string D = kDest;
  std::map<std::string, Router> routers = {{"a", {"10.0.0.1", {"b1", "b2", "b3", "b4"}}},
                                           {"b1", {"10.0.1.1", {D}}},
                                           {"b2", {"10.0.1.2", {D}}},
                                           {"b3", {"10.0.1.3", {D}}},
                                           {"b4", {"10.0.1.4", {D}}}};
  constexpr int kTrials = 200;
  int complete = 0;
  for (int seed = 0; seed < kTrials; ++seed) {
    // A per-packet balancer draws a fresh next hop for every probe: the flows the
    // discovery sends are independent draws, as the stopping rule assumes.
    routers["a"].PerPacket = true;
    SimNetwork net(routers, "a", D, uint64_t(seed) + 1);
    auto g = Discover(net, {.MinTTL = 1, .MaxTTL = 4});
    ASSERT_TRUE(g) << g.error().Message();
    int second = 0;
    for (const Node& n : g->Nodes) second += n.TTL == 2 ? 1 : 0;
    if (second == 4) ++complete;
  }
  EXPECT_GE(complete, kTrials * 95 / 100);
}

// Behind a per-packet balancer whose ways differ in length a flow's next probe may have
// gone either way, so the links out of its next hops are no flow's to name: they are left
// out, never guessed (over many seeds, none is false), and the balancer is named.
TEST(DiscoverTest, APerPacketSplitIntoUnequalWaysGivesNoFalseLink) {
  const std::string D = kDest;
  const std::map<std::string, Router> routers = {{"a", {"10.0.0.1", {"b1", "b2"}, true}},
                                                 {"b1", {"10.0.1.1", {"c"}}},
                                                 {"b2", {"10.0.1.2", {"x"}}},
                                                 {"x", {"10.0.3.1", {"c"}}},
                                                 {"c", {"10.0.2.1", {D}}}};
  const LinkSet truth = {{1, "10.0.0.1", "10.0.1.1"}, {1, "10.0.0.1", "10.0.1.2"},
                         {2, "10.0.1.1", "10.0.2.1"}, {2, "10.0.1.2", "10.0.3.1"},
                         {3, "10.0.3.1", "10.0.2.1"}, {3, "10.0.2.1", D},
                         {4, "10.0.2.1", D}};
  const NodeSet every = {{1, "10.0.0.1", false}, {2, "10.0.1.1", false},
                         {2, "10.0.1.2", false}, {3, "10.0.2.1", false},
                         {3, "10.0.3.1", false}, {4, "10.0.2.1", false},
                         {4, D, true},           {5, D, true}};
  int complete = 0;
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    SimNetwork net(routers, "a", D, seed);
    auto g = Discover(net, Options{.MaxTTL = 8});
    ASSERT_TRUE(g.has_value());
    // A discovery that missed a node (the stopping rule fails now and then; per-packet
    // balancing hides ways from it) cannot tell where the ways meet again.
    if (testing::NodesOf(*g) != every) continue;
    ++complete;
    for (const auto& link : testing::LinksOf(*g)) {
      if (std::get<1>(link) == "*" || std::get<2>(link) == "*") continue;
      EXPECT_TRUE(truth.contains(link)) << "seed " << seed << ": false link " << std::get<0>(link)
                                        << " " << std::get<1>(link) << " -> " << std::get<2>(link);
    }
    EXPECT_TRUE(testing::BranchesOf(*g).contains({"10.0.0.1", Balancing::kPerPacket, 2}))
        << "seed " << seed;
  }
  EXPECT_GE(complete, 45);
}

TEST(DiscoverTest, SilentTTLsInARowEndTheDiscovery) {
  // The way beyond the first router never answers (nor does the destination).
  std::map<std::string, Router> routers = {{"a", {"10.0.0.1", {"s1"}}}, {"s1", {"", {"s2"}}},
                                           {"s2", {"", {"s3"}}},        {"s3", {"", {"s4"}}},
                                           {"s4", {"", {"s5"}}},        {"s5", {"", {"s5"}}}};
  SimNetwork net(routers, "a", kDest);
  auto g = Discover(net, {.MinTTL = 1, .MaxTTL = 30, .SilentTTLs = 3});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(testing::NodesOf(*g),
            (NodeSet{{1, "10.0.0.1", false}, {2, "*", false}, {3, "*", false}, {4, "*", false}}));
  EXPECT_EQ(testing::LinksOf(*g), (LinkSet{{1, "10.0.0.1", "*"}, {2, "*", "*"}, {3, "*", "*"}}));
  EXPECT_FALSE(g->Reached);
  EXPECT_FALSE(g->BudgetExhausted);
}

TEST(DiscoverTest, AProberErrorEndsTheDiscoveryWithIt) {
  struct Failing : Prober {
    Result<std::vector<ProbeAnswer>> Send(std::span<const ProbeSpec>) override {
      return Fail(errors::New("context canceled"));
    }
  } prober;
  auto g = Discover(prober, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "context canceled");
}

TEST(ProbesToRuleOutTest, GivesTheStoppingTable) {
  const std::vector<int> want = {6, 11, 16, 21, 27, 33, 38, 44, 51, 57};
  for (size_t k = 1; k <= want.size(); ++k) {
    EXPECT_EQ(ProbesToRuleOut(int(k)), want[k - 1]) << "k=" << k;
  }
  // A stricter bound asks for more probes.
  EXPECT_EQ(ProbesToRuleOut(1, 0.01), 8);
}

}  // namespace
}  // namespace trelvik::multipath
