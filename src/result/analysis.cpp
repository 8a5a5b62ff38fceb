/*
 * Turns the hops and end-to-end probes of a finished trace into sentences that explain them.
 * Analyze groups the samples by TTL, works out the destination's distance and the last TTL worth
 * reading, and passes these to one detector per kind of finding. Each detector builds its own text
 * with the counts behind it and yields nothing when it sees nothing unusual. The detectors do not
 * depend on each other's output, but their order fixes the order of the findings. FormatFindings
 * and WriteFindings then render the list as text or JSON.
 */
#include "result/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "result/samples.h"

namespace trelvik::result {
namespace {

using internal::Sample;
using SampleMap = std::map<int, std::vector<Sample>>;

// A return path this many hops longer or shorter than the forward one is named; smaller
// differences are within what routers' own TTL habits explain.
constexpr int kAsymmetryHops = 3;

// Unmap() makes an IPv4 address held in 16-byte form print as dotted text.
std::string addrText(const IPAddr& a) { return a.IsValid() ? a.Unmap().String() : "?"; }

// Sent and lost probes at a place on the path (a TTL, or end to end).
struct Tally {
  std::string Where;  // "TTL 4", "end to end"
  int Sent = 0;
  int Lost = 0;
  // With nothing sent the rate is 0 instead of a division by zero, so callers check Sent before
  // reading it as "no loss".
  double Rate() const { return Sent == 0 ? 0 : static_cast<double>(Lost) / Sent; }
  std::string Text() const { return fmt::format("{} {}/{} lost", Where, Lost, Sent); }
};

// The TTL at which each run met the destination (0 for none), in run order.
std::vector<int> destinationTTLs(const Results& r) {
  std::vector<int> out;
  if (!r.Traceroute.Runs) return out;
  for (const TracerouteRun& run : *r.Traceroute.Runs) {
    HopPtr d = run.GetDestinationHop();
    // Runs that never met the destination keep their place as 0, because callers index this vector
    // by run number.
    out.push_back(d ? d->TTL : 0);
  }
  return out;
}

// Compares the TTL at which each run met the destination with the true distance and lists the runs
// that met it later. With distance 5, a run that met it at TTL 6 is listed and the runs at TTL 5
// only add to the counts. No late run means no finding.
std::optional<Finding> trueDistance(const Results& r, const SampleMap& byTTL, int distance) {
  const std::vector<int> met = destinationTTLs(r);
  int quoting = 0, answers = 0;
  std::vector<std::string> late;
  for (size_t i = 0; i < met.size(); ++i) {
    if (met[i] == 0) continue;
    ++answers;
    const HopPtr d = (*r.Traceroute.Runs)[i].GetDestinationHop();
    // Counted before the late runs are picked out, so the basis covers the answers of all runs.
    if (d->QuotedTTL > 0) ++quoting;
    if (met[i] <= distance) continue;
    std::string at = "unanswered";
    // Looks up what the late run's own probe at the true distance got. A missing sample reads as
    // unanswered too.
    if (auto it = byTTL.find(distance); it != byTTL.end()) {
      for (const Sample& s : it->second) {
        if (s.Run == i && s.Answered()) at = "answered by " + addrText(s.Hop->IPAddress);
      }
    }
    late.push_back(
        fmt::format("run {} met it at TTL {} (its TTL-{} probe {})", i + 1, met[i], distance, at));
  }
  if (late.empty()) return std::nullopt;
  std::string basis =
      quoting > 0 ? fmt::format("the quoted TTL of {} of {} destination answers", quoting, answers)
                  : fmt::format("the lowest TTL of {} destination answers", answers);
  return Finding{
      .Kind = FindingKind::kTrueDistance,
      .TTL = distance,
      .Text = fmt::format("the destination is {} hops away ({}); {}: a lost probe, not a "
                          "longer path",
                          distance, basis, fmt::join(late, "; ")),
  };
}

// Probes lost end to end (an RTT of 0), when any were sent.
std::optional<Tally> endToEnd(const Results& r) {
  // No probes is not the same as no loss: nullopt keeps an absent measurement from counting as a
  // place that lost nothing.
  if (!r.E2eProbe.RTTs || r.E2eProbe.RTTs->empty()) return std::nullopt;
  Tally t{.Where = "end to end"};
  for (double rtt : *r.E2eProbe.RTTs) {
    ++t.Sent;
    if (rtt <= 0) ++t.Lost;
  }
  return t;
}

// Loss findings over TTLs first..last. At the destination's TTL, the probes of runs that
// met it beyond that TTL are left out: the distance finding already names them.
void lossFindings(const Results& r, const SampleMap& byTTL, int last, std::optional<int> distance,
                  std::vector<Finding>& findings) {
  // Also guards the begin() calls below against an empty map.
  if (byTTL.empty() || last < byTTL.begin()->first) return;
  const std::vector<int> met = destinationTTLs(r);
  std::vector<Tally> tallies;
  // A TTL without samples still gets a tally, with Sent 0, so that index k always stands for TTL
  // first + k.
  for (int ttl = byTTL.begin()->first; ttl <= last; ++ttl) {
    Tally t{.Where = fmt::format("TTL {}", ttl)};
    if (auto it = byTTL.find(ttl); it != byTTL.end()) {
      for (const Sample& s : it->second) {
        // With distance 5 and one of ten runs meeting the target at TTL 6, that run's silent TTL-5
        // probe is dropped and the tally reads 0/9, not 1/10. A run that never met the destination
        // has 0 here, so its lost probe still counts.
        const bool lateRun = distance && ttl == *distance && met[s.Run] > *distance;
        if (lateRun && !s.Answered()) continue;
        ++t.Sent;
        if (!s.Answered()) ++t.Lost;
      }
    }
    tallies.push_back(std::move(t));
  }
  const std::optional<Tally> e2e = endToEnd(r);
  const int first = byTTL.begin()->first;

  bool pathLossNamed = false;
  std::vector<Finding> out;
  for (size_t k = 0; k < tallies.size(); ++k) {
    const Tally& here = tallies[k];
    if (here.Sent == 0 || here.Lost == 0) continue;
    // These point into tallies and e2e, neither of which may change from here on.
    std::vector<const Tally*> after;
    for (size_t j = k + 1; j < tallies.size(); ++j) {
      if (tallies[j].Sent > 0) after.push_back(&tallies[j]);
    }
    // End to end stands as the farthest place, which gives even the last hop something to be
    // compared with.
    if (e2e) after.push_back(&*e2e);
    if (after.empty()) continue;  // nothing beyond to tell the two readings apart

    // The lowest rate decides: if even one later place loses nothing, probes do get through this
    // hop. If the lowest is above 0, every later place loses.
    const Tally* least = *std::min_element(after.begin(), after.end(),
                                           [](auto* a, auto* b) { return a->Rate() < b->Rate(); });
    const int ttl = first + static_cast<int>(k);
    std::string addr;
    // at() cannot throw, since a tally with Sent above 0 came from samples at this TTL. If none
    // was answered, the address is left out of the text.
    for (const Sample& s : byTTL.at(ttl)) {
      if (s.Answered()) {
        addr = fmt::format(" ({})", addrText(s.Hop->IPAddress));
        break;
      }
    }
    // Named once, at the first hop where it holds. With 2/10 lost at TTLs 3, 4, 5 and end to end,
    // the finding is for hop 3, and hops 4 and 5 add none.
    if (!pathLossNamed && least->Rate() > 0) {
      pathLossNamed = true;
      std::vector<std::string> parts;
      for (const Tally* t : after) parts.push_back(t->Text());
      out.push_back(Finding{
          .Kind = FindingKind::kPathLoss,
          .TTL = ttl,
          .Text = fmt::format("loss from hop {}{} on: {}/{} lost there and at every place after "
                              "it ({})",
                              ttl, addr, here.Lost, here.Sent, fmt::join(parts, ", ")),
      });
    }
    // Answers lost beyond what the hops after this one lose. With nothing lost after it,
    // one is enough; otherwise two or more, and over twice the rate after it. Once loss
    // persists from this hop or an earlier one on, the places after it lose by chance as
    // much as by the path, so a difference between them names no limiting router.
    const double afterRate = least->Rate();
    const int excess = here.Lost - static_cast<int>(afterRate * here.Sent + 0.5);
    const bool limiting =
        !pathLossNamed &&
        (afterRate == 0 ? excess >= 1 : excess >= 2 && here.Rate() > 2 * afterRate);
    if (limiting) {
      out.push_back(Finding{
          .Kind = FindingKind::kAnswerLimit,
          .TTL = ttl,
          .Text = fmt::format("hop {}{} left {}/{} probes unanswered while {}: the router limits "
                              "its ICMP answers, this is not loss on the path",
                              ttl, addr, here.Lost, here.Sent, least->Text()),
      });
    }
  }
  findings.insert(findings.end(), out.begin(), out.end());
}

// An ICMP error quotes the probe as it reached the router, so routers past a NAT quote the
// rewritten source and those before it quote ours. The lowest TTL with a rewritten quote therefore
// places the NAT just before that hop.
std::optional<Finding> nat(const Results& r, int last) {
  if (!r.Traceroute.Runs) return std::nullopt;
  // TTL -> answers quoting the probe, and those quoting another source than the run's.
  std::map<int, std::pair<int, int>> byTTL;
  // Taken from the first rewritten answer in run order, as an example for the text. Later answers
  // may show other ports.
  std::string seen, sent;
  for (const TracerouteRun& run : *r.Traceroute.Runs) {
    if (!run.Hops || !run.Source.IPAddress.IsValid()) continue;
    const IPAddr ours = run.Source.IPAddress.Unmap();
    for (const HopPtr& h : *run.Hops) {
      if (!h || !h->QuotedSrcAddr.IsValid() || h->TTL > last) continue;
      // Both sides are unmapped, so the 4-byte and 16-byte forms of one IPv4 address do not pass
      // for a rewrite.
      const bool addrDiffers = !(h->QuotedSrcAddr.Unmap() == ours);
      // A port of 0 on either side means there is nothing to compare, not a difference.
      const bool portDiffers =
          run.Source.Port != 0 && h->QuotedSrcPort != 0 && h->QuotedSrcPort != run.Source.Port;
      auto& [quoting, rewritten] = byTTL[h->TTL];
      ++quoting;
      if (!addrDiffers && !portDiffers) continue;
      ++rewritten;
      if (seen.empty()) {
        seen = fmt::format("{}:{}", addrText(h->QuotedSrcAddr), h->QuotedSrcPort);
        sent = fmt::format("{}:{}", addrText(ours), run.Source.Port);
      }
    }
  }
  // The map is ordered by TTL, so the first match is the nearest hop.
  auto firstRewritten =
      std::find_if(byTTL.begin(), byTTL.end(), [](const auto& e) { return e.second.second > 0; });
  if (firstRewritten == byTTL.end()) return std::nullopt;
  int quoting = 0, rewritten = 0, faithful = 0;
  // Ten runs over five hops with rewriting from hop 3 on give 30 of 30 rewritten answers and 20
  // faithful ones before it.
  for (const auto& [ttl, counts] : byTTL) {
    if (ttl < firstRewritten->first) {
      faithful += counts.first - counts.second;
    } else {
      quoting += counts.first;
      rewritten += counts.second;
    }
  }
  const int ttl = firstRewritten->first;
  return Finding{
      .Kind = FindingKind::kNAT,
      .TTL = ttl,
      .Text = fmt::format("a NAT between hop {} and hop {}: {}/{} answers from TTL {} on quote "
                          "the probe from {}, sent from {}; {} answers before TTL {} quote it "
                          "unchanged",
                          ttl - 1, ttl, rewritten, quoting, ttl, seen, sent, faithful, ttl),
  };
}

// Picks the smallest common starting TTL that is not below the reply's: 57 gives 64, 120 gives
// 128, 200 gives 255.
int initialTTLGuess(int replyTTL) {
  for (int initial : {64, 128, 255}) {
    if (replyTTL <= initial) return initial;
  }
  return 255;
}

// Estimates the return length of each answer, takes the most common one per TTL and compares it
// with the forward distance. All hops that differ enough go into a single finding, filed under the
// first.
std::optional<Finding> asymmetricReturn(const SampleMap& byTTL, int last) {
  std::vector<std::string> parts;
  int firstTTL = 0;
  for (const auto& [ttl, samples] : byTTL) {
    if (ttl > last) break;
    // The most common return length at this TTL, and how many answers gave it.
    std::map<int, int> returns;
    int answered = 0;
    uint8_t replyTTL = 0;
    IPAddr addr;
    for (const Sample& s : samples) {
      // A reply TTL of 0 is taken as not recorded.
      if (!s.Answered() || s.Hop->ReplyTTL == 0) continue;
      ++answered;
      // A reply TTL of 57 gives 64 - 57 + 1 = 8 hops back. On a symmetric path hop 4 answers with
      // 61, which gives 4.
      ++returns[initialTTLGuess(s.Hop->ReplyTTL) - s.Hop->ReplyTTL + 1];
    }
    if (returns.empty()) continue;
    // On a tie max_element keeps the first, which is the shorter return.
    auto mode = std::max_element(returns.begin(), returns.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (std::abs(mode->first - ttl) < kAsymmetryHops) continue;
    // Finds an answer to cite for that length. Different reply TTLs can share one: 57 and 121 both
    // mean 8 hops.
    for (const Sample& s : samples) {
      if (s.Answered() && s.Hop->ReplyTTL != 0 &&
          initialTTLGuess(s.Hop->ReplyTTL) - s.Hop->ReplyTTL + 1 == mode->first) {
        replyTTL = s.Hop->ReplyTTL;
        addr = s.Hop->IPAddress;
        break;
      }
    }
    if (firstTTL == 0) firstTTL = ttl;
    parts.push_back(
        fmt::format("hop {} ({}) answers with reply TTL {} in {}/{} answers, {} "
                    "hops back from an initial TTL of {}, against {} forward",
                    ttl, addrText(addr), replyTTL, mode->second, answered, mode->first,
                    initialTTLGuess(replyTTL), ttl));
  }
  if (parts.empty()) return std::nullopt;
  return Finding{
      .Kind = FindingKind::kAsymmetricReturn,
      .TTL = firstTTL,
      .Text = fmt::format("an asymmetric return: {}", fmt::join(parts, "; ")),
  };
}

}  // namespace

namespace internal {

// The bound for the loss, NAT and return checks. Without a distance it is the highest TTL that got
// an answer, as silence after that cannot be told from the end of the path, or 0 if none did.
int LastTTL(const Results& r, const std::map<int, std::vector<Sample>>& byTTL) {
  if (std::optional<int> d = DestinationDistance(r)) return *d;
  int last = 0;
  for (const auto& [ttl, samples] : byTTL) {
    for (const Sample& s : samples) {
      if (s.Answered()) last = ttl;
    }
  }
  return last;
}

}  // namespace internal

std::optional<int> DestinationDistance(const Results& r) {
  if (!r.Traceroute.Runs) return std::nullopt;
  std::optional<int> quoted, lowest;
  for (const TracerouteRun& run : *r.Traceroute.Runs) {
    const HopPtr d = run.GetDestinationHop();
    if (!d) continue;
    if (!lowest || d->TTL < *lowest) lowest = d->TTL;
    // The quote shows the TTL left on arrival, which is 1 for a probe that just reaches the
    // target. Sent with 6 and quoted with 2, the distance is 6 - 2 + 1 = 5.
    const int distance = d->TTL - d->QuotedTTL + 1;
    // A quote claiming more TTL left than the probe was sent with says nothing.
    if (d->QuotedTTL > 0 && distance >= 1 && (!quoted || distance < *quoted)) quoted = distance;
  }
  // Any usable quote wins over the lowest TTL, which is too high when every run lost its probe at
  // the true distance.
  return quoted ? quoted : lowest;
}

std::vector<Finding> Analyze(const Results& r) {
  std::vector<Finding> out;
  const SampleMap byTTL = internal::SamplesByTTL(r);
  const std::optional<int> distance = DestinationDistance(r);
  const int last = internal::LastTTL(r, byTTL);
  // No distance means that no run met the destination, so there is nothing to be late for.
  if (distance) {
    if (auto f = trueDistance(r, byTTL, *distance)) out.push_back(std::move(*f));
  }
  // Appends by itself, since loss can give several findings where the others give at most one.
  lossFindings(r, byTTL, last, distance, out);
  if (auto f = nat(r, last)) out.push_back(std::move(*f));
  if (auto f = asymmetricReturn(byTTL, last)) out.push_back(std::move(*f));
  return out;
}

// The names go into the JSON output, so changing one changes what readers of that output must
// match.
std::string_view FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kTrueDistance:
      return "true_distance";
    case FindingKind::kAnswerLimit:
      return "answer_limit";
    case FindingKind::kPathLoss:
      return "path_loss";
    case FindingKind::kNAT:
      return "nat";
    case FindingKind::kAsymmetricReturn:
      return "asymmetric_return";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is not handled.
  return "unknown";
}

// No findings gives no heading either, so the result can be appended to a report unconditionally.
std::string FormatFindings(const std::vector<Finding>& findings) {
  if (findings.empty()) return "";
  std::string out = "analysis:\n";
  for (const Finding& f : findings) out += fmt::format("  hop {}: {}\n", f.TTL, f.Text);
  return out;
}

// Writes only the value, so the caller must have written the key. An empty list still gives an
// array, [].
void WriteFindings(JsonWriter& w, const std::vector<Finding>& findings) {
  w.BeginArray();
  for (const Finding& f : findings) {
    w.BeginObject();
    w.Key("kind");
    w.String(FindingKindName(f.Kind));
    w.Key("ttl");
    w.Int(f.TTL);
    w.Key("text");
    w.String(f.Text);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace trelvik::result
