/*
 * Renders a discovered graph as plain text: a heading line, then a drawing with the nodes of each
 * TTL side by side, or a plain list when that drawing is not possible. TextGraph indexes the graph
 * by TTL once and hands that index to both forms. The drawing gives every node a lane, row by row,
 * and asks for the connecting lines between each pair of rows. Any step that finds no clear way to
 * draw returns nothing, which drops the whole drawing in favour of the list. All working state is
 * local to a call.
 */
#include "multipath/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace trelvik::multipath {
namespace {

constexpr size_t kColumns = 80;
// Also stands for "no predecessor" when a row is ordered, so it must stay above every lane number
// in use (0 to 3).
constexpr size_t kMaxLanes = 4;
constexpr size_t kIndent = 5;  // "%3d  "

std::string addrText(const Node& n) { return n.Addr.IsValid() ? n.Addr.Unmap().String() : "*"; }

// Average RTT and loss share; empty for a silent node.
std::string statsText(const Node& n) {
  if (!n.Addr.IsValid()) return "";
  std::string s = fmt::format("{:.3f} ms", n.RTT.Avg);
  // Guards the division. With 8 sent and 6 received the share is 100.0 * 2 / 8, "25% loss"; the
  // 100.0 keeps the arithmetic out of integers.
  if (n.RTT.Sent > 0) {
    s += fmt::format(" {:.0f}% loss", 100.0 * (n.RTT.Sent - n.RTT.Received) / n.RTT.Sent);
  }
  return s;
}

std::string branchText(const BranchPoint& b) {
  return fmt::format("{} next hops, {}", b.NextHops, BalancingName(b.Kind));
}

std::string heading(const Graph& g) {
  std::string s =
      fmt::format("multipath: {} probe{}, ", g.ProbesSent, g.ProbesSent == 1 ? "" : "s");
  // A destination met at several TTLs, as when ways differ in length, is reported at the first
  // such node in Nodes order.
  const auto dest =
      std::find_if(g.Nodes.begin(), g.Nodes.end(), [](const Node& n) { return n.IsDest; });
  if (g.Reached && dest != g.Nodes.end()) {
    s += fmt::format("reached {} at TTL {}", addrText(*dest), dest->TTL);
  } else {
    s += g.Reached ? "reached the destination" : "destination not reached";
  }
  if (g.BudgetExhausted) s += ", probe budget exhausted";
  return s + "\n";
}

// The graph by TTL: node indices per TTL, predecessors and successors per node.
struct layers {
  std::map<int, std::vector<size_t>> byTTL;
  std::vector<std::vector<size_t>> preds, succs;
  bool adjacent = true;  // every link joins consecutive TTLs and stays in range
};

layers layersOf(const Graph& g) {
  layers l;
  l.preds.resize(g.Nodes.size());
  l.succs.resize(g.Nodes.size());
  for (size_t i = 0; i < g.Nodes.size(); ++i) l.byTTL[g.Nodes[i].TTL].push_back(i);
  for (const Link& k : g.Links) {
    // The range tests come first because the TTL test indexes Nodes with both ends. A link that
    // fails is kept out of preds and succs, and the cleared flag rules out the drawing; the list
    // reads g.Links itself.
    if (k.From >= g.Nodes.size() || k.To >= g.Nodes.size() ||
        g.Nodes[k.To].TTL != g.Nodes[k.From].TTL + 1) {
      l.adjacent = false;
      continue;
    }
    l.preds[k.To].push_back(k.From);
    l.succs[k.From].push_back(k.To);
  }
  return l;
}

// The pointers refer into g.Branches, so they hold only while the graph lives unchanged.
std::vector<const BranchPoint*> branchesOf(const Graph& g, size_t node) {
  std::vector<const BranchPoint*> out;
  for (const BranchPoint& b : g.Branches) {
    if (b.Node == node) out.push_back(&b);
  }
  return out;
}

// A line of fixed positions.
struct canvas {
  std::string text;
  // Pads with blanks up to the end of `s`, then overwrites in place. A later Put wins over an
  // earlier one, which is how "+" replaces "-" on a bar.
  void Put(size_t at, std::string_view s) {
    if (text.size() < at + s.size()) text.resize(at + s.size(), ' ');
    text.replace(at, s.size(), s);
  }
  std::string Line() const {
    // A canvas with nothing visible on it comes out as a bare newline; lanes() relies on that to
    // leave out an empty statistics row.
    std::string t = text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t + "\n";
  }
};

// The links between two consecutive TTLs fall apart into groups (connected through shared
// nodes); a group is drawn as one bar when it fans out from one node or into one.
struct group {
  std::set<size_t> from, to;  // lanes at t and at t+1
  // Both sets must be non-empty here and in hi(); section() fills them together, one link at a
  // time.
  size_t lo() const { return std::min(*from.begin(), *to.begin()); }
  size_t hi() const { return std::max(*from.rbegin(), *to.rbegin()); }
  bool straight() const {
    return from.size() == 1 && to.size() == 1 && *from.begin() == *to.begin();
  }
};

// Draws the section between the rows of two TTLs, or returns nothing when it cannot be
// drawn without ambiguity.
std::optional<std::string> section(const std::vector<size_t>& upper,
                                   const std::vector<size_t>& lane, const layers& l, size_t width) {
  // Union-find over the nodes of both rows.
  std::map<size_t, size_t> parent;
  // A node not yet in the map is its own root. Each lookup also points the nodes it passed
  // straight at the root.
  std::function<size_t(size_t)> root = [&](size_t x) {
    auto it = parent.find(x);
    if (it == parent.end() || it->second == x) return x;
    return it->second = root(it->second);
  };
  for (size_t n : upper) {
    for (size_t m : l.succs[n]) {
      parent.try_emplace(n, n);
      parent.try_emplace(m, m);
      parent[root(m)] = root(n);
    }
  }
  // A second pass, since roots are final only once every link has been merged.
  std::map<size_t, group> byRoot;
  for (size_t n : upper) {
    for (size_t m : l.succs[n]) {
      group& gr = byRoot[root(n)];
      gr.from.insert(lane[n]);
      gr.to.insert(lane[m]);
    }
  }
  std::vector<group> groups;
  for (auto& [r, gr] : byRoot) {
    // One bar cannot tell which upper node leads to which lower one: with links 0-0, 0-1 and 1-1
    // it would also suggest 1-0.
    if (gr.from.size() > 1 && gr.to.size() > 1) return std::nullopt;
    groups.push_back(std::move(gr));
  }
  std::sort(groups.begin(), groups.end(),
            [](const group& a, const group& b) { return a.lo() < b.lo(); });
  auto pos = [&](size_t ln) { return kIndent + ln * width; };
  std::vector<bool> drawn(groups.size(), false);
  // A straight group needs no bar, only its vertical line, so it counts as drawn from the start.
  for (size_t i = 0; i < groups.size(); ++i) drawn[i] = groups[i].straight();
  // The lanes a group's lines pass through now: its upper lanes until it is drawn, then its
  // lower ones.
  auto current = [&](size_t i) -> const std::set<size_t>& {
    return drawn[i] ? groups[i].to : groups[i].from;
  };
  auto verticals = [&] {
    canvas c;
    for (size_t i = 0; i < groups.size(); ++i) {
      for (size_t ln : current(i)) c.Put(pos(ln), "|");
    }
    return c.Line();
  };
  std::string out = verticals();
  // Each pass adds one row of bars and draws at least one group, or gives up. Say group A goes
  // from lane 0 to 0 and 1, and B from 1 to 2. B's line at lane 1 blocks A, so B is drawn first;
  // its line then runs at lane 2 and A is clear.
  while (std::find(drawn.begin(), drawn.end(), false) != drawn.end()) {
    std::vector<size_t> row;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (drawn[i]) continue;
      bool clear = true;
      for (size_t j = 0; j < groups.size() && clear; ++j) {
        if (j == i) continue;
        for (size_t ln : current(j)) clear = clear && (ln < groups[i].lo() || ln > groups[i].hi());
      }
      // Current lanes alone do not show a clash of bars: 0 to 2 and 3 to 1 keep clear of each
      // other's upper lanes, yet both bars would cover lanes 1 to 2.
      for (size_t j : row)
        clear = clear && (groups[j].hi() < groups[i].lo() || groups[j].lo() > groups[i].hi());
      if (clear) row.push_back(i);
    }
    // The remaining groups block one another, as two links that swap lanes 0 and 1 do.
    if (row.empty()) return std::nullopt;
    canvas c;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (std::find(row.begin(), row.end(), i) != row.end()) {
        const group& gr = groups[i];
        c.Put(pos(gr.lo()), std::string(pos(gr.hi()) - pos(gr.lo()) + 1, '-'));
        for (size_t ln : gr.from) c.Put(pos(ln), "+");
        for (size_t ln : gr.to) c.Put(pos(ln), "+");
      } else {
        for (size_t ln : current(i)) c.Put(pos(ln), "|");
      }
    }
    out += c.Line();
    for (size_t i : row) drawn[i] = true;
    out += verticals();
  }
  return out;
}

// The lane drawing, or nothing when the graph does not fit it.
std::optional<std::string> lanes(const Graph& g, const layers& l) {
  if (!l.adjacent) return std::nullopt;
  size_t cell = 1;
  // One cell size for the whole graph keeps a lane at the same column in every row.
  for (const Node& n : g.Nodes) cell = std::max({cell, addrText(n).size(), statsText(n).size()});
  const size_t width = cell + 2;
  std::vector<size_t> lane(g.Nodes.size(), 0);
  std::map<int, std::vector<size_t>> rows;  // TTL -> node indices in lane order
  int prevTTL = -1;
  for (const auto& [ttl, nodes] : l.byTTL) {
    // With cells of 17 characters four lanes end at 5 + 3 * 19 + 17 = 79 and fit; with 18 they
    // need 83 and do not.
    if (nodes.size() > kMaxLanes || kIndent + (nodes.size() - 1) * width + cell > kColumns) {
      return std::nullopt;
    }
    if (prevTTL >= 0 && ttl != prevTTL + 1) return std::nullopt;
    // Below the lowest lane it was reached from, so that a fan's ends stay together.
    std::vector<size_t> order = nodes;
    // Predecessors sit one TTL up, and rows are visited in rising TTL, so their lanes are already
    // set. A node without any sorts last, and ties keep their order in Nodes.
    auto from = [&](size_t n) {
      size_t best = kMaxLanes;
      for (size_t p : l.preds[n]) best = std::min(best, lane[p]);
      return best;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return from(a) < from(b); });
    for (size_t i = 0; i < order.size(); ++i) lane[order[i]] = i;
    rows[ttl] = std::move(order);
    prevTTL = ttl;
  }
  auto pos = [&](size_t ln) { return kIndent + ln * width; };
  std::string out;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    const auto& [ttl, nodes] = *it;
    canvas addrs, stats;
    addrs.Put(0, fmt::format("{:>3}", ttl));
    for (size_t n : nodes) {
      addrs.Put(pos(lane[n]), addrText(g.Nodes[n]));
      stats.Put(pos(lane[n]), statsText(g.Nodes[n]));
    }
    out += addrs.Line();
    if (std::string s = stats.Line(); s != "\n") out += s;
    for (size_t n : nodes) {
      for (const BranchPoint* b : branchesOf(g, n)) {
        const std::string note = branchText(*b);
        canvas c;
        // A note too long for its lane moves to the left edge, where the address has to say whose
        // it is.
        if (pos(lane[n]) + note.size() <= kColumns) {
          c.Put(pos(lane[n]), note);
        } else {
          c.Put(kIndent, addrText(g.Nodes[n]) + ": " + note);
        }
        out += c.Line();
      }
    }
    const auto next = std::next(it);
    if (next == rows.end()) break;
    std::optional<std::string> s = section(nodes, lane, l, width);
    if (!s) return std::nullopt;
    out += *s;
  }
  return out;
}

// One line per node: TTL (on its first node), address, RTT and loss, the nodes it was
// reached from, and a line under each branching point.
std::string list(const Graph& g, const layers& l) {
  size_t addrWidth = 0, statsWidth = 0;
  for (const Node& n : g.Nodes) {
    addrWidth = std::max(addrWidth, addrText(n).size());
    statsWidth = std::max(statsWidth, statsText(n).size());
  }
  std::string out;
  std::optional<int> prevTTL;
  size_t prevCount = 0;
  for (const auto& [ttl, nodes] : l.byTTL) {
    // A lone node after a lone node one TTL earlier gets no "from" text, as the line above already
    // shows where it came from.
    const bool straight = prevTTL && *prevTTL == ttl - 1 && prevCount == 1 && nodes.size() == 1;
    for (size_t k = 0; k < nodes.size(); ++k) {
      const size_t n = nodes[k];
      std::string line = k == 0 ? fmt::format("{:>3}  ", ttl) : std::string(kIndent, ' ');
      line += fmt::format("{:<{}}  {:<{}}", addrText(g.Nodes[n]), addrWidth, statsText(g.Nodes[n]),
                          statsWidth);
      std::vector<std::string> from;
      // Reads the links rather than l.preds, which lacks those that skip TTLs; such a predecessor
      // is shown with its own TTL.
      for (const Link& lk : g.Links) {
        if (lk.To == n && lk.From < g.Nodes.size()) {
          const Node& p = g.Nodes[lk.From];
          from.push_back(p.TTL + 1 == g.Nodes[n].TTL
                             ? addrText(p)
                             : fmt::format("{} (TTL {})", addrText(p), p.TTL));
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!from.empty() && !straight) {
        std::string all = "from ";
        for (size_t i = 0; i < from.size(); ++i) all += (i == 0 ? "" : ", ") + from[i];
        if (line.size() + 2 + all.size() <= kColumns) {
          line += "  " + all;
        } else {
          // On lines of their own under the node, wrapped at the last column.
          out += line + "\n";
          line = std::string(kIndent + 2, ' ') + "from";
          for (size_t i = 0; i < from.size(); ++i) {
            // The comma is part of the measured piece, so it cannot spill past the last column.
            const std::string next = " " + from[i] + (i + 1 < from.size() ? "," : "");
            if (line.size() + next.size() > kColumns) {
              out += line + "\n";
              // Eleven blanks plus the leading blank of the next piece put it under the first
              // address after "from".
              line = std::string(kIndent + 6, ' ');
            }
            line += next;
          }
        }
      }
      out += line + "\n";
      for (const BranchPoint* b : branchesOf(g, n)) {
        out += std::string(kIndent + 2, ' ') + branchText(*b) + "\n";
      }
    }
    prevTTL = ttl;
    prevCount = nodes.size();
  }
  return out;
}

}  // namespace

// A graph without nodes gives an empty string, without even the heading.
std::string TextGraph(const Graph& graph) {
  if (graph.Nodes.empty()) return "";
  const layers l = layersOf(graph);
  if (std::optional<std::string> drawn = lanes(graph, l)) return heading(graph) + *drawn;
  return heading(graph) + list(graph, l);
}

}  // namespace trelvik::multipath
