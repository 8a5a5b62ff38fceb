// The multipath discovery against the lab's per-flow split (netlab's ecmp switch: r2
// sends each flow either to r3 or to a detour router that rejoins at r3, one TTL later).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "multipath/graph.h"
#include "multipath/graph_testing.h"
#include "testsupport/lab.h"
#include "traceroute/discovery.h"
#include "traceroute/traceroute.h"

namespace trelvik::multipath {
namespace {

using traceroute::MultipathMethod;

using testing::LinkSet;
using testing::NodeSet;

// The nodes and links of a way through the lab, hop addresses in TTL order (the last the
// target's).
void addPath(const std::vector<std::string>& hops, NodeSet& nodes, LinkSet& links) {
  for (size_t i = 0; i < hops.size(); ++i) {
    nodes.insert({int(i) + 1, hops[i], i + 1 == hops.size()});
    if (i > 0) links.insert({int(i), hops[i - 1], hops[i]});
  }
}

class MultipathLab : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = testsupport::ReadLabVars();
    if (vars_.empty() || !std::getenv("TRV_LAB_TARGET4")) {
      GTEST_SKIP() << "the lab is not up or this is not its client namespace";
    }
    routers_ = std::stoi(vars_["TRV_LAB_ROUTERS"]);
    if (routers_ < 3) GTEST_SKIP() << "needs at least 3 routers";
    previous_ = vars_.contains("TRV_LAB_ECMP") ? vars_["TRV_LAB_ECMP"] : "0";
  }

  // The direct way (the chain) and the detour: alt at TTL kSplit + 1, r(kSplit+1) from
  // its detour address, then the rest of the chain one TTL later.
  std::vector<std::string> direct(const std::string& fam) {
    std::vector<std::string> hops;
    for (int k = 1; k <= routers_ + 1; ++k)
      hops.push_back(vars_[fmt::format("TRV_LAB_HOP{}_{}", k, fam)]);
    return hops;
  }
  std::vector<std::string> detour(const std::string& fam) {
    const auto d = direct(fam);
    std::vector<std::string> hops(d.begin(), d.begin() + kSplit);
    hops.push_back(vars_["TRV_LAB_ECMP_ALT_" + fam]);
    hops.push_back(vars_["TRV_LAB_ECMP_JOIN_" + fam]);
    hops.insert(hops.end(), d.begin() + kSplit + 1, d.end());
    return hops;
  }

  static constexpr int kSplit = 2;
  std::map<std::string, std::string> vars_;
  int routers_ = 0;
  std::string previous_;
};

// Hashing the ports, UDP and TCP flows take both ways: the discovery finds every node and
// link of both and no other, and names r2 a per-flow branching point of two next hops.
// An echo request has no ports: every flow takes one way, which the discovery finds
// whole, with no branching point.
TEST_F(MultipathLab, FindsBothBranchesOfThePerFlowSplitAndNoFalseLink) {
  testsupport::LabSwitch ecmp("ecmp", fmt::format("{} ports", kSplit), previous_);
  ASSERT_TRUE(ecmp.ok()) << "netlab set ecmp failed";
  vars_ = testsupport::ReadLabVars();
  struct Case {
    MultipathMethod Method;
    std::string Name;
    uint16_t Port;
    bool Splits;
  };
  const uint16_t open = uint16_t(std::stoi(vars_["TRV_LAB_OPEN_TCP"]));
  const Case cases[] = {
      {MultipathMethod::kUDP, "udp", 33434, true},
      {MultipathMethod::kTCP, "tcp", open, true},
      {MultipathMethod::kICMP, "icmp", 0, false},
  };
  for (const std::string fam : {"4", "6"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + " IPv" + fam);
      NodeSet nodes;
      LinkSet links;
      addPath(direct(fam), nodes, links);
      addPath(detour(fam), nodes, links);
      traceroute::MultipathParams p{
          .Method = c.Method,
          .Target = *IPAddr::Parse(vars_["TRV_LAB_TARGET" + fam]),
          .Port = c.Port,
          .MinTTL = 1,
          .MaxTTL = 12,
          .Budget = 2000,
          .Timeout = 1s,
          .Pace = 1ms,
      };
      auto g = traceroute::DiscoverMultipath(Background(), p);
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_TRUE(g->Reached);
      EXPECT_FALSE(g->BudgetExhausted);
      if (c.Splits) {
        EXPECT_EQ(testing::NodesOf(*g), nodes);
        EXPECT_EQ(testing::LinksOf(*g), links);
        ASSERT_EQ(g->Branches.size(), 1u);
        EXPECT_EQ(testing::AddrText(g->Nodes[g->Branches[0].Node]), direct(fam)[kSplit - 1]);
        EXPECT_EQ(g->Branches[0].Kind, Balancing::kPerFlow);
        EXPECT_EQ(g->Branches[0].NextHops, 2);
      } else {
        NodeSet oneNodes;
        LinkSet oneLinks;
        addPath(direct(fam), oneNodes, oneLinks);
        NodeSet otherNodes;
        LinkSet otherLinks;
        addPath(detour(fam), otherNodes, otherLinks);
        const NodeSet got = testing::NodesOf(*g);
        EXPECT_TRUE(got == oneNodes || got == otherNodes) << "nodes of neither way";
        EXPECT_TRUE(testing::LinksOf(*g) == oneLinks || testing::LinksOf(*g) == otherLinks);
        EXPECT_TRUE(g->Branches.empty());
      }
      // Every node answered every probe expected of it (the lab loses nothing).
      for (const Node& n : g->Nodes) EXPECT_EQ(n.RTT.Sent, n.RTT.Received) << testing::AddrText(n);
      std::printf("[multipath lab] %s IPv%s: %d probes, %zu nodes, %zu links\n", c.Name.c_str(),
                  fam.c_str(), g->ProbesSent, g->Nodes.size(), g->Links.size());
    }
  }
}

// A request with multipath does its runs and the discovery, and the document carries the
// graph; a budget too small for the split ends the discovery and says so.
TEST_F(MultipathLab, ARequestCarriesTheGraphWithinItsBudget) {
  testsupport::LabSwitch ecmp("ecmp", fmt::format("{} ports", kSplit), previous_);
  ASSERT_TRUE(ecmp.ok()) << "netlab set ecmp failed";
  vars_ = testsupport::ReadLabVars();
  auto tr = traceroute::NewTraceroute();
  for (int budget : {2000, 20}) {
    SCOPED_TRACE(fmt::format("budget {}", budget));
    traceroute::TracerouteParams params;
    params.Hostname = vars_["TRV_LAB_TARGET4"];
    params.Protocol = "udp";
    params.MinTTL = 1;
    params.MaxTTL = 12;
    params.Delay = 1;
    params.Timeout = 1s;
    params.TracerouteQueries = 1;
    params.E2eQueries = 0;
    params.Multipath = true;
    params.MultipathBudget = budget;
    auto res = tr->RunTraceroute(Background(), params);
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(res->Traceroute.Runs);
    EXPECT_EQ(res->Traceroute.Runs->size(), 1u);
    ASSERT_TRUE(res->Multipath);
    EXPECT_LE(res->Multipath->ProbesSent, budget);
    EXPECT_EQ(res->Multipath->BudgetExhausted, budget < 100);
    EXPECT_EQ(res->Multipath->Reached, budget >= 100);
    auto json = result::ToJSON(*res, false);
    ASSERT_TRUE(json);
    EXPECT_NE(
        json->find(fmt::format("\"multipath\":{{\"probes_sent\":{},", res->Multipath->ProbesSent)),
        std::string::npos);
  }
}

}  // namespace
}  // namespace trelvik::multipath
