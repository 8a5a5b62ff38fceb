/*
 * Turns the outcome and measurements of one probe into Prometheus text. Each exposition is built
 * in a registry local to the call: the add helpers register gauge families in it and set their
 * series, then serialize collects the whole registry into a string. Path figures take a detour
 * through perTTL, which folds the runs into a table by TTL and address that both the hop series
 * and the extension series read. Labelled families are registered after a check that there is
 * something to write in them. Round-trip times stay in milliseconds until the moment they are
 * written as seconds.
 */
#include "metrics/probe_exposition.h"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result/graph_of_runs.h"

namespace trelvik::metrics {
namespace {

using prometheus::Gauge;
using prometheus::Labels;
using prometheus::Registry;

// Keeps the fraction, since the target representation is double: 2500 ms becomes 2.5.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double msToSeconds(double ms) { return ms / 1000.0; }

// The family belongs to the registry, so the returned reference may be used only while reg lives.
// Registering alone writes no series; the caller adds those.
prometheus::Family<Gauge>& gauge(Registry& reg, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
}

// For a metric with a single series: the empty label set gives a sample line without braces.
void setGauge(Registry& reg, const std::string& name, const std::string& help, double value) {
  gauge(reg, name, help).Add({}).Set(value);
}

// Shared by the finished and the failed exposition, so both carry the same three families. Success
// is written as passed in, which is why ProbeFailureExposition clears it beforehand.
void addOutcome(Registry& reg, const ProbeOutcome& outcome) {
  setGauge(reg, "trelvik_probe_success", "Whether the traceroute finished (1) or failed (0).",
           outcome.Success ? 1 : 0);
  setGauge(reg, "trelvik_probe_duration_seconds", "How long the probe took.",
           seconds(outcome.Elapsed));
  setGauge(reg, "trelvik_probe_shortened",
           "Whether the scrape deadline shortened the probe's timeouts, spacing or counts (1).",
           outcome.Shortened ? 1 : 0);
}

// One responding address at one TTL, over the runs it answered in.
struct AddressStats {
  // The minimum and maximum mean nothing while this is 0; perTTL seeds them from the first answer.
  // It is also the divisor of the mean, and an entry gets its first answer in the same step that
  // creates it.
  int answers = 0;
  double sumMs = 0;
  double minMs = 0;
  double maxMs = 0;
  // The first of its answers here that carried an extension structure; null for none.
  const result::ICMPExtensions* extensions = nullptr;
  // Its origin AS, when the request looked it up and found it.
  std::optional<uint32_t> as;
};

// For each entry, probed equals unanswered plus the answers of all addresses, and is at least 1
// because perTTL counts a slot as soon as it creates the entry.
struct TTLStats {
  int probed = 0;      // runs whose hop list covers this TTL
  int unanswered = 0;  // of those, runs without an address at this TTL
  std::map<std::string, AddressStats> addresses;
};

// The TTL of every slot of a run's hop list: hops carry their own, and an empty slot takes
// the one its position gives, counted from any hop that is there.
std::optional<int> firstTTL(const std::vector<result::HopPtr>& hops) {
  // Yields the TTL of slot 0, not of the hop found: a first hop with TTL 3 at index 2 gives 1, so
  // an empty slot at index 1 stands for TTL 2.
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i]) return hops[i]->TTL - static_cast<int>(i);
  }
  // The list is empty or has only empty slots, so no position can be tied to a TTL.
  return std::nullopt;
}

std::map<int, TTLStats> perTTL(const std::vector<result::TracerouteRun>& runs) {
  std::map<int, TTLStats> table;
  for (const auto& run : runs) {
    if (!run.Hops) continue;
    const auto& hops = *run.Hops;
    const std::optional<int> base = firstTTL(hops);
    // Such a run adds nothing to the table, but addPath still counts it among the runs.
    if (!base) continue;  // no slot says which TTL it is
    for (size_t i = 0; i < hops.size(); ++i) {
      const result::HopPtr& hop = hops[i];
      // A hop's own TTL wins over its position; the position is used for empty slots alone.
      TTLStats& at = table[hop ? hop->TTL : *base + static_cast<int>(i)];
      ++at.probed;
      if (!hop || !hop->IPAddress.IsValid()) {
        ++at.unanswered;
        continue;
      }
      AddressStats& a = at.addresses[hop->IPAddress.Unmap().String()];
      // Without this seeding, the initial 0 would win every minimum.
      if (a.answers == 0) {
        a.minMs = a.maxMs = hop->RTT;
      } else {
        a.minMs = std::min(a.minMs, hop->RTT);
        a.maxMs = std::max(a.maxMs, hop->RTT);
      }
      ++a.answers;
      a.sumMs += hop->RTT;
      // The first structure found is kept, so the order of the runs decides which one is exported.
      // This is a pointer into the hop, not a copy.
      if (a.extensions == nullptr && hop->Extensions.Present) a.extensions = &hop->Extensions;
      if (!a.as && hop->AS) a.as = hop->AS->Number;
    }
  }
  return table;
}

// There is no default case, so a compiler can warn when a new enumerator has no label. The empty
// string after the switch covers values outside the enumerators.
std::string_view roleLabel(result::InterfaceRole role) {
  switch (role) {
    case result::InterfaceRole::kIncoming:
      return "incoming";
    case result::InterfaceRole::kSubIP:
      return "sub_ip";
    case result::InterfaceRole::kOutgoing:
      return "outgoing";
    case result::InterfaceRole::kNextHop:
      return "next_hop";
  }
  return "";
}

// What the hops' extension structures said: the MTU of each interface a router named, and
// each MPLS label stack entry by its depth (0: the top).
void addExtensions(Registry& reg, const std::map<int, TTLStats>& table) {
  // Both families are registered at their first series, so a path whose routers named no MTU or
  // label does not produce an empty family.
  prometheus::Family<Gauge>* mtu = nullptr;
  prometheus::Family<Gauge>* label = nullptr;
  for (const auto& [ttl, at] : table) {
    for (const auto& [address, a] : at.addresses) {
      if (a.extensions == nullptr) continue;
      const std::string ttlText = std::to_string(ttl);
      for (const result::InterfaceInfo& i : a.extensions->Interfaces) {
        if (!i.MTU) continue;
        if (mtu == nullptr) {
          mtu = &gauge(reg, "trelvik_hop_interface_mtu_bytes",
                       "MTU of an interface the router at this TTL named in its answer.");
        }
        // The interface label falls back from the name to the ifindex and then to an empty string:
        // an unnamed interface with ifindex 5 is labelled "5".
        mtu->Add({{"ttl", ttlText},
                  {"address", address},
                  {"role", std::string(roleLabel(i.Role))},
                  {"interface", i.Name.value_or(i.IfIndex ? std::to_string(*i.IfIndex) : "")}})
            .Set(*i.MTU);
      }
      // The position in the stack is the depth: labels 16005 and 24001 become depth 0 and depth 1.
      for (size_t d = 0; d < a.extensions->MPLS.size(); ++d) {
        if (label == nullptr) {
          label = &gauge(reg, "trelvik_hop_mpls_label",
                         "MPLS label the router at this TTL received the probe with, by depth "
                         "in the stack (0: top).");
        }
        label->Add({{"ttl", ttlText}, {"address", address}, {"depth", std::to_string(d)}})
            .Set(a.extensions->MPLS[d].Label);
      }
    }
  }
}

void addPath(Registry& reg, const result::Traceroute& traceroute,
             const ExpositionOptions& options) {
  // Static and const so that the reference below can bind to it when the document has no runs,
  // without copying the runs when it has them.
  static const std::vector<result::TracerouteRun> kNoRuns;
  const auto& runs = traceroute.Runs ? *traceroute.Runs : kNoRuns;
  setGauge(reg, "trelvik_traceroute_runs", "Traceroute runs in the probe.",
           static_cast<double>(runs.size()));

  const std::map<int, TTLStats> table = perTTL(runs);
  if (options.ICMPExtensions) addExtensions(reg, table);
  if (!table.empty()) {
    // Looks ahead for an address at any TTL. When every hop was silent, the four per-address
    // families are not registered, while the unanswered ratio still is.
    bool anyAnswer = false;
    for (const auto& [ttl, at] : table) anyAnswer = anyAnswer || !at.addresses.empty();
    if (anyAnswer) {
      auto& mean = gauge(reg, "trelvik_hop_rtt_seconds",
                         "Mean round-trip time at this TTL of the runs this address answered in.");
      auto& low = gauge(reg, "trelvik_hop_rtt_min_seconds",
                        "Lowest round-trip time at this TTL of the runs this address answered in.");
      auto& high =
          gauge(reg, "trelvik_hop_rtt_max_seconds",
                "Highest round-trip time at this TTL of the runs this address answered in.");
      auto& answers =
          gauge(reg, "trelvik_hop_answers", "Runs in which this address answered at this TTL.");
      for (const auto& [ttl, at] : table) {
        for (const auto& [address, a] : at.addresses) {
          Labels labels{{"ttl", std::to_string(ttl)}, {"address", address}};
          // The label set is shared by the four series, so they all gain asn together and can
          // still be joined on equal labels.
          if (a.as) labels.emplace("asn", std::to_string(*a.as));
          // Answers of 1 ms and 3 ms give 4 / 2 = 2 ms, written as 0.002.
          mean.Add(labels).Set(msToSeconds(a.sumMs / a.answers));
          low.Add(labels).Set(msToSeconds(a.minMs));
          high.Add(labels).Set(msToSeconds(a.maxMs));
          answers.Add(labels).Set(a.answers);
        }
      }
    }
    auto& unanswered = gauge(reg, "trelvik_hop_unanswered_ratio",
                             "Fraction of the runs that probed this TTL and got no answer.");
    // The divisor is never 0, as each table entry has been probed at least once.
    for (const auto& [ttl, at] : table) {
      unanswered.Add({{"ttl", std::to_string(ttl)}})
          .Set(static_cast<double>(at.unanswered) / at.probed);
    }
  }

  int reached = 0;
  std::optional<int> hopCount;
  for (const auto& run : runs) {
    const result::HopPtr dest = run.GetDestinationHop();
    if (!dest) continue;
    ++reached;
    // The first destination hop is compared with itself and so seeds the value; TTLs 7 and then 5
    // give 7, then 5.
    hopCount = std::min(hopCount.value_or(dest->TTL), dest->TTL);
  }
  setGauge(reg, "trelvik_destination_reached", "Whether any run reached the destination.",
           reached > 0 ? 1 : 0);
  // With no runs there is no ratio to form, though the reached gauge above is still written as 0.
  if (!runs.empty()) {
    setGauge(reg, "trelvik_destination_reached_ratio",
             "Fraction of the runs that reached the destination.",
             static_cast<double>(reached) / static_cast<double>(runs.size()));
  }
  if (hopCount) {
    setGauge(reg, "trelvik_destination_hops", "Lowest TTL at which the destination answered.",
             *hopCount);
  }
}

void addE2e(Registry& reg, const result::E2eProbe& e2e) {
  setGauge(reg, "trelvik_e2e_packets_sent", "End-to-end probes sent by this probe.",
           e2e.PacketsSent);
  setGauge(reg, "trelvik_e2e_packets_received", "End-to-end probes answered by the destination.",
           e2e.PacketsReceived);
  // Despite the field's name the value is written unscaled, as a fraction: one probe lost out of
  // four appears as 0.25.
  if (e2e.PacketsSent > 0) {
    setGauge(reg, "trelvik_e2e_loss_ratio", "Fraction of the end-to-end probes without an answer.",
             static_cast<double>(e2e.PacketLossPercentage));
  }
  if (e2e.PacketsReceived > 0) {
    setGauge(reg, "trelvik_e2e_rtt_avg_seconds",
             "Mean round-trip time of the answered end-to-end probes.", msToSeconds(e2e.RTT.Avg));
    setGauge(reg, "trelvik_e2e_rtt_min_seconds",
             "Lowest round-trip time of the answered end-to-end probes.", msToSeconds(e2e.RTT.Min));
    setGauge(reg, "trelvik_e2e_rtt_max_seconds",
             "Highest round-trip time of the answered end-to-end probes.",
             msToSeconds(e2e.RTT.Max));
    setGauge(reg, "trelvik_e2e_jitter_seconds",
             "Mean change of round-trip time between consecutive answered end-to-end probes.",
             msToSeconds(e2e.Jitter));
  }
}

std::string nodeLabel(const multipath::Node& n) {
  return n.Addr.IsValid() ? n.Addr.Unmap().String() : "*";
}

// Writes the discovery's totals, then the link, node and branch families, each after a scan that
// finds at least one entry to write. Links and branches refer to nodes by index into g.Nodes, so
// an index is checked before it is used.
void addMultipath(Registry& reg, const multipath::Graph& g) {
  setGauge(reg, "trelvik_multipath_probes_sent", "Probes the multipath discovery sent.",
           g.ProbesSent);
  setGauge(reg, "trelvik_multipath_budget_exhausted",
           "Whether the multipath discovery stopped at its probe budget (1).",
           g.BudgetExhausted ? 1 : 0);
  setGauge(reg, "trelvik_multipath_reached",
           "Whether some branch of the multipath graph reached the destination (1).",
           g.Reached ? 1 : 0);
  const size_t n = g.Nodes.size();
  bool anyLink = false;
  // The condition must match the skip in the loop below: a looser one here could register families
  // without series, and a looser one there would read past the end of the nodes.
  for (const multipath::Link& l : g.Links) anyLink = anyLink || (l.From < n && l.To < n);
  if (anyLink) {
    auto& probes = gauge(reg, "trelvik_multipath_link_probes",
                         "Probes sent over this link of the multipath graph.");
    auto& answers =
        gauge(reg, "trelvik_multipath_link_answers",
              "Probes over this link of the multipath graph that its far end answered.");
    auto& flows = gauge(reg, "trelvik_multipath_link_flows",
                        "Flows that crossed this link of the multipath graph.");
    for (const multipath::Link& l : g.Links) {
      if (l.From >= n || l.To >= n) continue;
      // The TTL is that of the near end, so a link between TTL 2 and TTL 3 is labelled 2.
      const Labels labels{{"ttl", std::to_string(g.Nodes[l.From].TTL)},
                          {"from", nodeLabel(g.Nodes[l.From])},
                          {"to", nodeLabel(g.Nodes[l.To])}};
      // Silent nodes of one TTL share the address "*": their links to one node add up.
      probes.Add(labels).Increment(l.Sent);
      // Adding equal labels again returns the gauge already there, so Increment sums where Set
      // would keep only the last link. Two silent nodes with 2 answers each towards the same node
      // give 4.
      answers.Add(labels).Increment(l.Received);
      flows.Add(labels).Increment(static_cast<double>(l.Flows.size()));
    }
  }
  bool anyAnswering = false;
  for (const multipath::Node& node : g.Nodes) anyAnswering = anyAnswering || node.Addr.IsValid();
  if (anyAnswering) {
    auto& probes = gauge(reg, "trelvik_multipath_node_probes",
                         "Probes whose answer was expected from this node of the multipath graph.");
    auto& answers = gauge(reg, "trelvik_multipath_node_answers",
                          "Answers of this node of the multipath graph.");
    auto& mean = gauge(reg, "trelvik_multipath_node_rtt_seconds",
                       "Mean round-trip time of this node's answers in the multipath discovery.");
    auto& low = gauge(reg, "trelvik_multipath_node_rtt_min_seconds",
                      "Lowest round-trip time of this node's answers in the multipath discovery.");
    auto& high =
        gauge(reg, "trelvik_multipath_node_rtt_max_seconds",
              "Highest round-trip time of this node's answers in the multipath discovery.");
    for (const multipath::Node& node : g.Nodes) {
      // A silent node has no address to label, so it shows up only as "*" in the link series.
      if (!node.Addr.IsValid()) continue;
      const Labels labels{{"ttl", std::to_string(node.TTL)}, {"address", nodeLabel(node)}};
      probes.Add(labels).Increment(node.RTT.Sent);
      answers.Add(labels).Increment(node.RTT.Received);
      // The counts are written before this point on purpose: a node without answers still shows
      // its probes and 0 answers, but no round-trip time.
      if (node.RTT.Received == 0) continue;
      mean.Add(labels).Set(msToSeconds(node.RTT.Avg));
      low.Add(labels).Set(msToSeconds(node.RTT.Min));
      high.Add(labels).Set(msToSeconds(node.RTT.Max));
    }
  }
  bool anyBranch = false;
  for (const multipath::BranchPoint& b : g.Branches) anyBranch = anyBranch || b.Node < n;
  if (anyBranch) {
    auto& next = gauge(reg, "trelvik_multipath_branch_next_hops",
                       "Next hops of this branching point of the multipath graph, by how it "
                       "balances (per-flow, per-packet or uncertain).");
    for (const multipath::BranchPoint& b : g.Branches) {
      // A branching point whose index is outside the node list is skipped, by the same test as in
      // the scan above.
      if (b.Node >= n) continue;
      next.Add({{"ttl", std::to_string(g.Nodes[b.Node].TTL)},
                {"address", nodeLabel(g.Nodes[b.Node])},
                {"balancing", std::string(multipath::BalancingName(b.Kind))}})
          .Set(b.NextHops);
    }
  }
}

std::string serialize(const Registry& reg) {
  return prometheus::TextSerializer().Serialize(reg.Collect());
}

}  // namespace

std::string ProbeExposition(const result::Results& results, const ProbeOutcome& outcome,
                            const ExpositionOptions& options) {
  // Delegates so that both entry points give the same text for the same graph.
  return ProbeExpositionWithGraph(results, result::DocumentGraph(results), outcome, options);
}

std::string ProbeExpositionWithGraph(const result::Results& results, const multipath::Graph* graph,
                                     const ProbeOutcome& outcome,
                                     const ExpositionOptions& options) {
  // Lives for this call alone, so no series of an earlier probe can appear in the answer. The
  // references the helpers take from it end before it does.
  Registry reg;
  addOutcome(reg, outcome);
  addPath(reg, results.Traceroute, options);
  addE2e(reg, results.E2eProbe);
  if (graph != nullptr) addMultipath(reg, *graph);
  return serialize(reg);
}

std::string ProbeFailureExposition(const ProbeOutcome& outcome) {
  // Works on a copy because the caller's outcome is const; even an outcome marked successful is
  // written as 0 here.
  ProbeOutcome failed = outcome;
  failed.Success = false;
  Registry reg;
  addOutcome(reg, failed);
  return serialize(reg);
}

}  // namespace trelvik::metrics
