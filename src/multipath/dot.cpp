/*
 * Turns a finished graph into dot text in two passes. The first gives each node its identifier and
 * groups node indices by TTL; the second writes one same-rank subgraph per TTL and then the links.
 * Node statements and link statements read their names from one vector indexed like Graph::Nodes,
 * so the ends of a link match the declared nodes. Labels are built with plain line breaks and
 * escaped once, when they are quoted.
 */
#include "multipath/dot.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace trelvik::multipath {
namespace {

// A dot quoted string: backslashes and quotes escaped, control characters dropped except
// the line breaks, which become dot's centred line break.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Label text must carry real line breaks: a ready-made backslash and n would have its
      // backslash doubled above and show up literally.
      out += "\\n";
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string Dot(const Graph& g, std::string_view title) {
  std::vector<std::string> ids(g.Nodes.size());
  std::map<int, int> silentAt;  // TTL -> silent nodes named so far
  std::map<int, std::vector<size_t>> byTTL;
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    const Node& n = g.Nodes[i];
    // A missing counter starts at 0, so the first silent node at TTL 3 becomes t3_silent0 and the
    // next t3_silent1.
    ids[i] = n.Addr.IsValid() ? fmt::format("t{}_{}", n.TTL, n.Addr.Unmap().String())
                              : fmt::format("t{}_silent{}", n.TTL, silentAt[n.TTL]++);
    byTTL[n.TTL].push_back(i);
  }
  std::map<size_t, const BranchPoint*> branch;
  // The pointers refer into g.Branches, which outlives this map. If two entries name the same
  // node, the later one wins.
  for (const BranchPoint& b : g.Branches) branch[b.Node] = &b;

  std::string out = "digraph multipath {\n";
  out += fmt::format("  label={};\n  labelloc=t;\n  rankdir=TB;\n", quoted(title));
  out += "  node [shape=box, fontname=\"monospace\"];\n  edge [fontname=\"monospace\"];\n";
  for (const auto& [ttl, nodes] : byTTL) {
    out += fmt::format("  subgraph {} {{\n    rank=same;\n", quoted(fmt::format("ttl{}", ttl)));
    for (size_t i : nodes) {
      const Node& n = g.Nodes[i];
      std::string label;
      std::vector<std::string> attrs;
      if (!n.Addr.IsValid()) {
        label = fmt::format("TTL {}\n*", ttl);
        attrs.push_back("style=dashed");
      } else {
        label = fmt::format("TTL {}\n{}\n{:.3f} ms", ttl, n.Addr.Unmap().String(), n.RTT.Avg);
        // Guards the division. Starting from 100.0 keeps it in floating point: 6 sent and 5
        // received give 16.67, printed as 17%.
        if (n.RTT.Sent > 0) {
          label +=
              fmt::format(", {:.0f}% loss", 100.0 * (n.RTT.Sent - n.RTT.Received) / n.RTT.Sent);
        }
      }
      if (n.IsDest) attrs.push_back("peripheries=2");
      // Keyed by index into Graph::Nodes, not by address, since one address can appear at several
      // TTLs.
      if (auto b = branch.find(i); b != branch.end()) {
        label +=
            fmt::format("\n{} next hops, {}", b->second->NextHops, BalancingName(b->second->Kind));
        if (b->second->Kind == Balancing::kPerPacket) {
          attrs.push_back("shape=diamond");
          attrs.push_back("color=red");
        } else if (b->second->Kind == Balancing::kUncertain) {
          attrs.push_back("color=orange");
        }
      }
      std::string a = fmt::format("label={}", quoted(label));
      for (const std::string& x : attrs) a += ", " + x;
      out += fmt::format("    {} [{}];\n", quoted(ids[i]), a);
    }
    out += "  }\n";
  }
  for (const Link& l : g.Links) {
    // Must come before the lookups below, which index the vectors without a bounds check.
    if (l.From >= ids.size() || l.To >= ids.size()) continue;
    const size_t flows = l.Flows.size();
    std::string attrs =
        fmt::format("label={}", quoted(fmt::format("{} flow{}", flows, flows == 1 ? "" : "s")));
    if (!g.Nodes[l.To].Addr.IsValid()) attrs += ", style=dashed";
    out += fmt::format("  {} -> {} [{}];\n", quoted(ids[l.From]), quoted(ids[l.To]), attrs);
  }
  return out + "}\n";
}

}  // namespace trelvik::multipath
