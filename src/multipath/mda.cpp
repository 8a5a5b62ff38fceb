#include "multipath/mda.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace trelvik::multipath {

int ProbesToRuleOut(int k, double failure) {
  if (k < 1) k = 1;
  const int hops = k + 1;
  // Binomial coefficients C(hops, j), as doubles (hops stays small).
  std::vector<double> choose(static_cast<size_t>(hops) + 1, 1.0);
  for (int j = 1; j <= hops; ++j) choose[j] = choose[j - 1] * (hops - j + 1) / j;
  for (int n = 1;; ++n) {
    double missed = 0;
    for (int j = 1; j < hops; ++j) {
      const double term = choose[j] * std::pow(double(hops - j) / hops, n);
      missed += (j % 2 == 1) ? term : -term;
    }
    if (missed <= failure) return n;
  }
}

namespace {

constexpr int kNone = -1;
constexpr int kRoot = 0;  // the source: every new flow starts there
// A node whose flows are too few is given at most this many times its stopping number
// of new flows to find more through it.
constexpr int kSearchFactor = 4;

struct INode {
  int TTL = 0;
  IPAddr Addr{};
  bool IsDest = false;
  int SilentPred = kNone;  // a silent node: the node before it (kNone: not known)
  int SilentRun = 0;       // silent nodes in a row ending here
  int Sent = 0;
  int Received = 0;
  double Min = 0, Max = 0, Sum = 0;

  // As the node before TTL + 1:
  std::vector<FlowID> Flows;  // flows whose first answer at TTL came from here
  size_t NextUnprobed = 0;    // Flows[NextUnprobed..] not yet sent at TTL + 1
  int Probed = 0;             // flows of this node answered (or silent) at TTL + 1
  int Searched = 0;           // new flows sent at TTL to find more flows through here
  std::set<int> Next;
  bool PerPacket = false;
  bool Checked = false;  // the per-packet check was sent
  bool Done = false;     // nothing more to send at TTL + 1
  bool Decided = false;  // the stopping rule was met
};

class Run {
 public:
  Run(Prober& prober, const Options& options) : prober_(prober), opt_(options) {
    INode root;
    root.TTL = int(options.MinTTL) - 1;
    nodes_.push_back(root);
  }

  Result<Graph> Go() {
    for (int t = std::max<int>(opt_.MinTTL, 1); t <= opt_.MaxTTL && !exhausted_; ++t) {
      if (auto ok = probeTTL(t); !ok) return Fail(ok.error());
      bool more = false;
      for (const INode& n : nodes_) {
        if (n.TTL == t && viableParent(n)) more = true;
      }
      if (!more) break;
    }
    return graph();
  }

 private:
  bool viableParent(const INode& n) const { return !n.IsDest && n.SilentRun < opt_.SilentTTLs; }

  // The nodes before TTL t whose next hops are looked for.
  std::vector<int> parents(int t) const {
    if (t == opt_.MinTTL) return {kRoot};
    std::vector<int> out;
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (nodes_[i].TTL == t - 1 && viableParent(nodes_[i])) out.push_back(int(i));
    }
    return out;
  }

  int predOf(FlowID f, int t) const {
    if (t == opt_.MinTTL) return kRoot;
    auto it = flowAt_.find(f);
    if (it == flowAt_.end()) return kNone;
    auto at = it->second.find(t - 1);
    return at == it->second.end() ? kNone : at->second;
  }

  std::optional<FlowID> newFlow() {
    if (nextFlow_ >= opt_.Flows || nextFlow_ > std::numeric_limits<FlowID>::max()) {
      return std::nullopt;
    }
    return static_cast<FlowID>(nextFlow_++);
  }

  Result<void> probeTTL(int t) {
    for (;;) {
      std::vector<ProbeSpec> batch;
      for (int p : parents(t)) plan(p, t, batch);
      if (batch.empty()) return {};
      auto sent = send(std::move(batch));
      if (!sent) return Fail(sent.error());
      if (!*sent) return {};
    }
  }

  // Adds to `batch` what node p still needs at TTL t.
  void plan(int p, int t, std::vector<ProbeSpec>& batch) {
    INode& v = nodes_[p];
    if (v.Done) return;
    const int k = int(v.Next.size());
    const int goal = ProbesToRuleOut(std::max(k, 1));
    int need = goal - v.Probed;
    if (need > 0) {
      if (p == kRoot) {
        // Every new flow leaves the source.
        for (; need > 0; --need) {
          auto f = newFlow();
          if (!f) break;
          batch.push_back({*f, uint8_t(t)});
        }
        if (need > 0 && batch.empty()) v.Done = true;
        return;
      }
      while (need > 0 && v.NextUnprobed < v.Flows.size()) {
        batch.push_back({v.Flows[v.NextUnprobed++], uint8_t(t)});
        --need;
      }
      if (need > 0) {
        // Too few flows are known to cross this node: new flows at its TTL find more.
        if (v.Searched >= kSearchFactor * goal) {
          v.Done = true;
          return;
        }
        for (; need > 0; --need) {
          auto f = newFlow();
          if (!f) {
            v.Done = true;
            break;
          }
          batch.push_back({*f, uint8_t(t - 1)});
          ++v.Searched;
        }
      }
      return;
    }
    if (k >= 2 && !v.Checked && p != kRoot) {
      // Several next hops: the same flows again tell per-packet from per-flow.
      v.Checked = true;
      int flows = 0;
      for (FlowID f : v.Flows) {
        if (flows >= opt_.PerPacketFlows) break;
        auto at = flowAt_[f].find(t);
        if (at == flowAt_[f].end() || !nodes_[at->second].Addr.IsValid()) continue;
        for (int r = 0; r < opt_.PerPacketResends; ++r) batch.push_back({f, uint8_t(t)});
        ++flows;
      }
      if (flows > 0) return;
    }
    v.Decided = true;
    v.Done = true;
  }

  // Sends a batch, each unanswered probe again up to Retries times, and records what
  // came back. False when the budget left nothing to send.
  Result<bool> send(std::vector<ProbeSpec> batch) {
    std::vector<ProbeAnswer> answers;
    std::vector<int> attempts(batch.size(), 0);
    std::vector<size_t> todo(batch.size());
    for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
    answers.resize(batch.size());
    for (int round = 0; round <= opt_.Retries && !todo.empty(); ++round) {
      const int left = opt_.Budget - sent_;
      if (left <= 0) {
        exhausted_ = true;
        break;
      }
      if (todo.size() > size_t(left)) {
        exhausted_ = true;
        todo.resize(size_t(left));
      }
      std::vector<ProbeSpec> specs;
      specs.reserve(todo.size());
      for (size_t i : todo) specs.push_back(batch[i]);
      auto got = prober_.Send(specs);
      if (!got) return Fail(got.error());
      sent_ += int(specs.size());
      std::vector<size_t> again;
      for (size_t j = 0; j < todo.size(); ++j) {
        const size_t i = todo[j];
        ++attempts[i];
        if (j < got->size() && (*got)[j].Answered) {
          answers[i] = (*got)[j];
        } else {
          again.push_back(i);
        }
      }
      todo = std::move(again);
    }
    bool any = false;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (attempts[i] == 0) continue;
      any = true;
      record(batch[i], answers[i], attempts[i]);
    }
    return any;
  }

  int answeredNode(int t, const IPAddr& addr, bool isDest) {
    auto key = std::make_pair(t, addr.Unmap().String());
    auto it = byAddr_.find(key);
    if (it != byAddr_.end()) {
      if (isDest) nodes_[it->second].IsDest = true;
      return it->second;
    }
    INode n;
    n.TTL = t;
    n.Addr = addr.Unmap();
    n.IsDest = isDest;
    nodes_.push_back(n);
    byAddr_[key] = int(nodes_.size() - 1);
    return int(nodes_.size() - 1);
  }

  // The silent node at TTL t after `pred`. A flow whose way there is not known (a new
  // flow looking for another node's flows) belongs to the TTL's one silent node, if it
  // has just one; kNone when it has none or several.
  int silentNode(int t, int pred) {
    if (pred == kNone) {
      int found = kNone;
      for (size_t i = 1; i < nodes_.size(); ++i) {
        if (nodes_[i].TTL == t && !nodes_[i].Addr.IsValid()) {
          if (found != kNone) return kNone;
          found = int(i);
        }
      }
      return found;
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (nodes_[i].TTL == t && !nodes_[i].Addr.IsValid() && nodes_[i].SilentPred == pred) {
        return int(i);
      }
    }
    INode n;
    n.TTL = t;
    n.SilentPred = pred;
    const INode& before = nodes_[pred];
    n.SilentRun = (pred != kRoot && !before.Addr.IsValid()) ? before.SilentRun + 1 : 1;
    nodes_.push_back(n);
    return int(nodes_.size() - 1);
  }

  // One probe of flow `f` answered at `to` (or nobody answered: `to` is silent) on its way
  // through `from`, sent `attempts` times.
  void addLink(int from, int to, FlowID f, int attempts, bool answered) {
    nodes_[from].Next.insert(to);
    if (from == kRoot) return;
    linkStats& l = links_[{from, to}];
    if (std::find(l.Flows.begin(), l.Flows.end(), f) == l.Flows.end()) l.Flows.push_back(f);
    l.Sent += attempts;
    l.Received += answered ? 1 : 0;
  }

  void record(const ProbeSpec& s, const ProbeAnswer& a, int attempts) {
    const int t = s.TTL;
    const int pred = predOf(s.Flow, t);
    const int node = a.Answered ? answeredNode(t, a.From, a.IsDest) : silentNode(t, pred);
    if (node == kNone) return;
    INode& n = nodes_[node];
    n.Sent += attempts;
    if (a.Answered) {
      n.Min = n.Received == 0 ? a.RTTMs : std::min(n.Min, a.RTTMs);
      n.Max = n.Received == 0 ? a.RTTMs : std::max(n.Max, a.RTTMs);
      n.Sum += a.RTTMs;
      ++n.Received;
    }
    auto& at = flowAt_[s.Flow];
    if (auto it = at.find(t); it != at.end()) {
      // A flow sent again at a TTL it was seen at: the per-packet check.
      if (!a.Answered || pred == kNone) return;
      if (nodes_[it->second].Addr.IsValid() && it->second != node) nodes_[pred].PerPacket = true;
      addLink(pred, node, s.Flow, attempts, true);
      return;
    }
    at[t] = node;
    nodes_[node].Flows.push_back(s.Flow);
    if (pred != kNone) {
      ++nodes_[pred].Probed;
      addLink(pred, node, s.Flow, attempts, a.Answered);
    }
  }

  Graph graph() const {
    std::vector<int> order;
    for (size_t i = 1; i < nodes_.size(); ++i) order.push_back(int(i));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const INode& x = nodes_[a];
      const INode& y = nodes_[b];
      if (x.TTL != y.TTL) return x.TTL < y.TTL;
      if (x.Addr.IsValid() != y.Addr.IsValid()) return x.Addr.IsValid();
      if (!x.Addr.IsValid()) return false;
      if (x.Addr.Is4() != y.Addr.Is4()) return x.Addr.Is4();
      return x.Addr.As16() < y.Addr.As16();
    });
    std::vector<size_t> index(nodes_.size(), 0);
    Graph g;
    for (int i : order) {
      const INode& n = nodes_[i];
      index[i] = g.Nodes.size();
      Node out;
      out.TTL = uint8_t(n.TTL);
      out.Addr = n.Addr;
      out.IsDest = n.IsDest;
      out.RTT.Sent = n.Sent;
      out.RTT.Received = n.Received;
      out.RTT.Min = n.Min;
      out.RTT.Max = n.Max;
      out.RTT.Avg = n.Received > 0 ? n.Sum / n.Received : 0;
      g.Nodes.push_back(out);
      if (n.IsDest) g.Reached = true;
    }
    const std::set<std::pair<int, int>> unknown = unattributable();
    std::map<int, int> nextHops;  // node -> links kept out of it
    for (const auto& [ends, stats] : links_) {
      if (unknown.contains(ends)) continue;
      ++nextHops[ends.first];
      Link l;
      l.From = index[ends.first];
      l.To = index[ends.second];
      l.Flows = stats.Flows;
      l.Sent = stats.Sent;
      l.Received = stats.Received;
      std::sort(l.Flows.begin(), l.Flows.end());
      g.Links.push_back(std::move(l));
    }
    std::sort(g.Links.begin(), g.Links.end(), [](const Link& a, const Link& b) {
      return std::tie(a.From, a.To) < std::tie(b.From, b.To);
    });
    for (int i : order) {
      const INode& n = nodes_[i];
      const int next = n.Next.size() < 2 ? 0 : nextHops[i];
      if (next < 2) continue;
      BranchPoint b;
      b.Node = index[i];
      b.NextHops = next;
      b.Kind = n.PerPacket ? Balancing::kPerPacket
                           : (n.Decided ? Balancing::kPerFlow : Balancing::kUncertain);
      g.Branches.push_back(b);
    }
    g.ProbesSent = sent_;
    g.BudgetExhausted = exhausted_;
    return g;
  }

  // The links no flow can vouch for: behind a per-packet balancer a flow's probe one TTL
  // further may have gone any of its ways, so a link from one of its next hops to the node
  // that answered that probe is a guess, and so on down while the ways reach different
  // nodes at a TTL (they do for good once they differ in length). Where every way meets
  // one node the links are certain again. Guesses are left out: a link missing rather
  // than a false one.
  std::set<std::pair<int, int>> unattributable() const {
    std::set<std::pair<int, int>> out;
    for (const INode& x : nodes_) {
      if (!x.PerPacket || x.Next.size() < 2) continue;
      std::set<int> level(x.Next.begin(), x.Next.end());
      // Each round moves one TTL down; a TTL is at most 255.
      for (int round = 0; round < 256 && !level.empty(); ++round) {
        std::set<int> after;
        for (int c : level) after.insert(nodes_[c].Next.begin(), nodes_[c].Next.end());
        // Certain only where every way meets: one node at that TTL in the whole graph (the
        // next hops seen from here alone may have missed a way's node).
        if (after.empty()) break;
        const int ttl = nodes_[*after.begin()].TTL;
        const auto atTTL = std::count_if(nodes_.begin() + 1, nodes_.end(),
                                         [&](const INode& n) { return n.TTL == ttl; });
        if (atTTL < 2) break;
        for (int c : level) {
          for (int d : nodes_[c].Next) out.insert({c, d});
        }
        level = std::move(after);
      }
    }
    return out;
  }

  Prober& prober_;
  const Options& opt_;
  std::vector<INode> nodes_;
  std::map<std::pair<int, std::string>, int> byAddr_;
  struct linkStats {
    std::vector<FlowID> Flows;
    int Sent = 0;
    int Received = 0;
  };
  std::map<std::pair<int, int>, linkStats> links_;
  std::map<FlowID, std::map<int, int>> flowAt_;  // flow -> TTL -> its first answer's node
  int nextFlow_ = 0;
  int sent_ = 0;
  bool exhausted_ = false;
};

}  // namespace

Result<Graph> Discover(Prober& prober, const Options& options) {
  Run run(prober, options);
  return run.Go();
}

}  // namespace trelvik::multipath
