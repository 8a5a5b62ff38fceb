// The /probe exposition: per-TTL path metrics from several runs that saw different
// routers, destination and end-to-end statistics, what is left out when there is nothing
// to measure, and the text format itself (HELP and TYPE for every family, promtool's check).
#include "metrics/probe_exposition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/exposition_testing.h"
#include "multipath/graph_testing.h"

namespace trelvik::metrics {
namespace {

using testing::Exposition;
using testing::ParseExposition;

result::HopPtr hop(int ttl, std::string_view address, double rttMs, bool dest = false) {
  auto h = std::make_shared<result::TracerouteHop>();
  h->TTL = ttl;
  if (!address.empty()) h->IPAddress = *IPAddr::Parse(address);
  h->RTT = rttMs;
  h->IsDest = dest;
  return h;
}

result::TracerouteRun run(std::vector<result::HopPtr> hops) {
  result::TracerouteRun r;
  r.Hops = std::move(hops);
  return r;
}

// Three runs to 198.18.0.9 over a path whose first hop is load-balanced:
//   A: 10.0.0.1 (1 ms), -, 198.18.0.9 (5 ms, destination)
//   B: 10.0.0.1 (3 ms), 10.0.1.1 (2 ms), 198.18.0.9 (7 ms, destination)
//   C: ::ffff:10.0.0.2 (2 ms), an empty slot, -, - (never reached)
// and four end-to-end probes of 10, lost, 12 and 14 ms.
result::Results pathDocument() {
  result::Results r;
  r.Protocol = "udp";
  r.Traceroute.Runs.emplace();
  r.Traceroute.Runs->push_back(
      run({hop(1, "10.0.0.1", 1.0), hop(2, "", 0), hop(3, "198.18.0.9", 5.0, true)}));
  r.Traceroute.Runs->push_back(
      run({hop(1, "10.0.0.1", 3.0), hop(2, "10.0.1.1", 2.0), hop(3, "198.18.0.9", 7.0, true)}));
  r.Traceroute.Runs->push_back(
      run({hop(1, "::ffff:10.0.0.2", 2.0), nullptr, hop(3, "", 0), hop(4, "", 0)}));
  r.E2eProbe.RTTs = std::vector<double>{10, 0, 12, 14};
  r.Normalize();
  return r;
}

TEST(ProbeExposition, PathAndEndToEndFromSeveralRuns) {
  const ProbeOutcome outcome{.Success = true, .Elapsed = 2500ms, .Shortened = true};
  const Exposition e = ParseExposition(ProbeExposition(pathDocument(), outcome));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();

  struct Want {
    std::string key;
    double value;
  };
  const std::vector<Want> wants = {
      {"trelvik_probe_success", 1},
      {"trelvik_probe_duration_seconds", 2.5},
      {"trelvik_probe_shortened", 1},
      {"trelvik_traceroute_runs", 3},
      // TTL 1: two addresses, one series each; the mapped address written as IPv4.
      {R"(trelvik_hop_rtt_seconds{address="10.0.0.1",ttl="1"})", 0.002},
      {R"(trelvik_hop_rtt_min_seconds{address="10.0.0.1",ttl="1"})", 0.001},
      {R"(trelvik_hop_rtt_max_seconds{address="10.0.0.1",ttl="1"})", 0.003},
      {R"(trelvik_hop_answers{address="10.0.0.1",ttl="1"})", 2},
      {R"(trelvik_hop_rtt_seconds{address="10.0.0.2",ttl="1"})", 0.002},
      {R"(trelvik_hop_answers{address="10.0.0.2",ttl="1"})", 1},
      {R"(trelvik_hop_rtt_seconds{address="10.0.1.1",ttl="2"})", 0.002},
      {R"(trelvik_hop_rtt_seconds{address="198.18.0.9",ttl="3"})", 0.006},
      {R"(trelvik_hop_rtt_min_seconds{address="198.18.0.9",ttl="3"})", 0.005},
      {R"(trelvik_hop_rtt_max_seconds{address="198.18.0.9",ttl="3"})", 0.007},
      // Unanswered: of the runs whose hop list reaches the TTL; C's empty slot counts.
      {R"(trelvik_hop_unanswered_ratio{ttl="1"})", 0},
      {R"(trelvik_hop_unanswered_ratio{ttl="2"})", 2.0 / 3},
      {R"(trelvik_hop_unanswered_ratio{ttl="3"})", 1.0 / 3},
      {R"(trelvik_hop_unanswered_ratio{ttl="4"})", 1},
      {"trelvik_destination_reached", 1},
      {"trelvik_destination_reached_ratio", 2.0 / 3},
      {"trelvik_destination_hops", 3},
      {"trelvik_e2e_packets_sent", 4},
      {"trelvik_e2e_packets_received", 3},
      {"trelvik_e2e_loss_ratio", 0.25},
      {"trelvik_e2e_rtt_avg_seconds", 0.012},
      {"trelvik_e2e_rtt_min_seconds", 0.010},
      {"trelvik_e2e_rtt_max_seconds", 0.014},
      {"trelvik_e2e_jitter_seconds", 0.002},
  };
  for (const auto& w : wants) {
    auto got = e.Value(w.key);
    ASSERT_TRUE(got.has_value()) << w.key;
    EXPECT_NEAR(*got, w.value, 1e-12) << w.key;
  }
  // One series per (ttl, address) seen, one unanswered ratio per TTL, nothing else.
  EXPECT_EQ(e.Count("trelvik_hop_rtt_seconds"), 4);
  EXPECT_EQ(e.Count("trelvik_hop_unanswered_ratio"), 4);
  // Every family has HELP and TYPE, every one a gauge (per-probe values, not counters).
  for (const auto& [key, value] : e.samples) {
    const std::string family = key.substr(0, key.find('{'));
    EXPECT_TRUE(e.help.contains(family)) << family;
    EXPECT_EQ(e.type.count(family) ? e.type.at(family) : "", "gauge") << family;
    EXPECT_TRUE(family.starts_with("trelvik_")) << family;
  }
}

// pathDocument with what two routers' answers said: interface information at TTL 1 (the
// second run's answer, the first said nothing) and a label stack at TTL 2.
result::Results extensionsDocument() {
  result::Results r = pathDocument();
  auto& runs = *r.Traceroute.Runs;
  (*runs[1].Hops)[0]->Extensions = {
      .Present = true,
      .Interfaces = {
          {result::InterfaceRole::kIncoming, 2, *IPAddr::Parse("10.0.0.1"), "lk1", 1500},
          {result::InterfaceRole::kOutgoing, 5, {}, std::nullopt, 9000},
          {result::InterfaceRole::kNextHop, std::nullopt, {}, std::nullopt, std::nullopt}}};
  (*runs[1].Hops)[1]->Extensions = {.Present = true,
                                    .MPLS = {{16005, 0, false, 1}, {24001, 5, true, 255}}};
  return r;
}

TEST(ProbeExposition, ExtensionsOnlyWhenAsked) {
  const ProbeOutcome outcome{.Success = true, .Elapsed = 1s, .Shortened = false};
  EXPECT_EQ(ProbeExposition(extensionsDocument(), outcome),
            ProbeExposition(pathDocument(), outcome));
  const Exposition e =
      ParseExposition(ProbeExposition(extensionsDocument(), outcome, {.ICMPExtensions = true}));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();
  const std::pair<std::string, double> wants[] = {
      {R"(trelvik_hop_interface_mtu_bytes{address="10.0.0.1",interface="lk1",role="incoming",ttl="1"})",
       1500},
      {R"(trelvik_hop_interface_mtu_bytes{address="10.0.0.1",interface="5",role="outgoing",ttl="1"})",
       9000},
      {R"(trelvik_hop_mpls_label{address="10.0.1.1",depth="0",ttl="2"})", 16005},
      {R"(trelvik_hop_mpls_label{address="10.0.1.1",depth="1",ttl="2"})", 24001},
  };
  for (const auto& [key, value] : wants) {
    auto got = e.Value(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, value) << key;
  }
  // An interface without an MTU has no series.
  EXPECT_EQ(e.Count("trelvik_hop_interface_mtu_bytes"), 2);
  EXPECT_EQ(e.Count("trelvik_hop_mpls_label"), 2);
  EXPECT_TRUE(e.help.contains("trelvik_hop_mpls_label"));
  EXPECT_EQ(e.type.at("trelvik_hop_interface_mtu_bytes"), "gauge");
}

// Hops whose AS was found carry it as a label on their series; the others do not.
TEST(ProbeExposition, ASNLabelWhenFound) {
  result::Results r = pathDocument();
  (*(*r.Traceroute.Runs)[1].Hops)[2]->AS = result::ASInfo{64509, "TRV"};
  const Exposition e = ParseExposition(ProbeExposition(r, ProbeOutcome{.Success = true}));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();
  for (const char* family : {"trelvik_hop_rtt_seconds", "trelvik_hop_rtt_min_seconds",
                             "trelvik_hop_rtt_max_seconds", "trelvik_hop_answers"}) {
    EXPECT_TRUE(e.Value(fmt::format(R"({}{{address="198.18.0.9",asn="64509",ttl="3"}})", family))
                    .has_value())
        << family;
    EXPECT_TRUE(e.Value(fmt::format(R"({}{{address="10.0.0.1",ttl="1"}})", family)).has_value())
        << family;
  }
}

TEST(ProbeExposition, NothingMeasuredIsLeftOutNotWrittenAsZero) {
  result::Results r;
  r.Traceroute.Runs.emplace();
  r.Traceroute.Runs->push_back(run({hop(1, "", 0), hop(2, "", 0)}));
  r.E2eProbe.RTTs = std::vector<double>{0, 0};
  r.Normalize();
  const Exposition e =
      ParseExposition(ProbeExposition(r, ProbeOutcome{.Success = true, .Elapsed = 1s}));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();
  EXPECT_EQ(e.Value("trelvik_destination_reached"), 0);
  EXPECT_EQ(e.Value("trelvik_destination_reached_ratio"), 0);
  EXPECT_EQ(e.Value(R"(trelvik_hop_unanswered_ratio{ttl="2"})"), 1);
  EXPECT_EQ(e.Value("trelvik_e2e_packets_sent"), 2);
  EXPECT_EQ(e.Value("trelvik_e2e_packets_received"), 0);
  EXPECT_EQ(e.Value("trelvik_e2e_loss_ratio"), 1);
  for (const char* absent :
       {"trelvik_hop_rtt_seconds", "trelvik_hop_answers", "trelvik_destination_hops",
        "trelvik_e2e_rtt_avg_seconds", "trelvik_e2e_rtt_min_seconds", "trelvik_e2e_rtt_max_seconds",
        "trelvik_e2e_jitter_seconds"}) {
    EXPECT_EQ(e.Count(absent), 0) << absent;
    EXPECT_FALSE(e.HasFamily(absent)) << absent;
  }

  // No runs and no end-to-end probes at all: no ratio can be formed.
  const Exposition bare =
      ParseExposition(ProbeExposition(result::Results{}, ProbeOutcome{.Success = true}));
  EXPECT_EQ(bare.Value("trelvik_traceroute_runs"), 0);
  EXPECT_EQ(bare.Count("trelvik_destination_reached_ratio"), 0);
  EXPECT_EQ(bare.Count("trelvik_e2e_loss_ratio"), 0);
  EXPECT_EQ(bare.Count("trelvik_hop_unanswered_ratio"), 0);
}

TEST(ProbeExposition, FailureHasOnlyTheOutcome) {
  const Exposition e = ParseExposition(
      ProbeFailureExposition(ProbeOutcome{.Success = true, .Elapsed = 750ms, .Shortened = false}));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();
  EXPECT_EQ(e.samples, (std::map<std::string, double>{{"trelvik_probe_success", 0},
                                                      {"trelvik_probe_duration_seconds", 0.75},
                                                      {"trelvik_probe_shortened", 0}}));
  EXPECT_EQ(e.type.at("trelvik_probe_success"), "gauge");
}

// A multipath graph: a split at TTL 1 (per-flow), a silent router in one branch, the
// rejoin at the destination (multipath::testing::SampleGraphs, "silent node in a branch").
TEST(ProbeExposition, MultipathGraphPerLinkNodeAndBranch) {
  const multipath::Graph g = multipath::testing::SampleGraphs()[5].graph;
  const ProbeOutcome ok{.Success = true, .Elapsed = 1s};
  const Exposition e = ParseExposition(ProbeExpositionWithGraph(pathDocument(), &g, ok));
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();
  const std::pair<std::string, double> wants[] = {
      {"trelvik_multipath_probes_sent", 48},
      {"trelvik_multipath_budget_exhausted", 0},
      {"trelvik_multipath_reached", 1},
      {R"(trelvik_multipath_link_probes{from="10.0.1.1",to="10.0.2.2",ttl="1"})", 2},
      {R"(trelvik_multipath_link_answers{from="10.0.1.1",to="10.0.2.2",ttl="1"})", 2},
      {R"(trelvik_multipath_link_flows{from="10.0.1.1",to="10.0.2.2",ttl="1"})", 2},
      // Into the silent router: sent, never answered; out of it: answered by the next.
      {R"(trelvik_multipath_link_probes{from="10.0.2.2",to="*",ttl="2"})", 2},
      {R"(trelvik_multipath_link_answers{from="10.0.2.2",to="*",ttl="2"})", 0},
      {R"(trelvik_multipath_link_answers{from="*",to="10.0.4.2",ttl="3"})", 2},
      {R"(trelvik_multipath_node_probes{address="10.0.3.1",ttl="3"})", 6},
      {R"(trelvik_multipath_node_answers{address="10.0.3.1",ttl="3"})", 6},
      {R"(trelvik_multipath_node_rtt_seconds{address="10.0.4.2",ttl="4"})", 0.0012},
      {R"(trelvik_multipath_node_rtt_min_seconds{address="10.0.4.2",ttl="4"})", 0.00108},
      {R"(trelvik_multipath_node_rtt_max_seconds{address="10.0.4.2",ttl="4"})", 0.00132},
      {R"(trelvik_multipath_branch_next_hops{address="10.0.1.1",balancing="per-flow",ttl="1"})", 2},
  };
  for (const auto& [key, value] : wants) {
    auto got = e.Value(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_NEAR(*got, value, 1e-12) << key;
  }
  // One link series per link, node series for answering nodes only, one branching point.
  EXPECT_EQ(e.Count("trelvik_multipath_link_probes"), 6);
  EXPECT_EQ(e.Count("trelvik_multipath_node_rtt_seconds"), 5);
  EXPECT_EQ(e.Count("trelvik_multipath_branch_next_hops"), 1);
  for (const auto& [key, value] : e.samples) {
    const std::string family = key.substr(0, key.find('{'));
    EXPECT_TRUE(e.help.contains(family)) << family;
    EXPECT_EQ(e.type.count(family) ? e.type.at(family) : "", "gauge") << family;
  }
  // Without a graph the exposition is the document's alone.
  const std::string plain = ProbeExposition(pathDocument(), ok);
  EXPECT_EQ(ProbeExpositionWithGraph(pathDocument(), nullptr, ok), plain);
  EXPECT_EQ(plain.find("trelvik_multipath_"), std::string::npos);
}

TEST(ProbeExposition, PassesPromtool) {
  const auto promtool = testing::FindPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed";
  const ProbeOutcome ok{.Success = true, .Elapsed = 2500ms, .Shortened = true};
  for (const std::string& text :
       {ProbeExposition(pathDocument(), ok), ProbeExposition(result::Results{}, ok),
        ProbeExposition(extensionsDocument(), ok, {.ICMPExtensions = true}),
        ProbeFailureExposition(ProbeOutcome{.Elapsed = 1s})}) {
    const auto [status, out] = testing::RunPromtool(*promtool, "check metrics", text);
    EXPECT_EQ(status, 0) << out << "\n" << text;
  }
  for (const multipath::testing::Sample& s : multipath::testing::SampleGraphs()) {
    const std::string text = ProbeExpositionWithGraph(pathDocument(), &s.graph, ok);
    const auto [status, out] = testing::RunPromtool(*promtool, "check metrics", text);
    EXPECT_EQ(status, 0) << s.name << ": " << out << "\n" << text;
    EXPECT_EQ(out, "") << s.name;
  }
}

}  // namespace
}  // namespace trelvik::metrics
