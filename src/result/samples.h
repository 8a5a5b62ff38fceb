// The samples of a results document grouped by TTL, for the report and the analysis: at
// each TTL, the hop every run holds there, in the runs' order. Internal to result/; the
// views point into the document, which must outlive them. Pure; thread-safe.
#pragma once

#include <map>
#include <vector>

#include "result/result.h"

namespace trelvik::result::internal {

struct Sample {
  size_t Run = 0;  // index of the run in the document
  const TracerouteHop* Hop = nullptr;

  bool Answered() const { return Hop->IPAddress.IsValid(); }
};

// TTL -> the samples at that TTL; runs without a hop at a TTL hold none there.
inline std::map<int, std::vector<Sample>> SamplesByTTL(const Results& r) {
  std::map<int, std::vector<Sample>> out;
  if (!r.Traceroute.Runs) return out;
  for (size_t i = 0; i < r.Traceroute.Runs->size(); ++i) {
    const auto& hops = (*r.Traceroute.Runs)[i].Hops;
    if (!hops) continue;
    for (const HopPtr& h : *hops) {
      if (h) out[h->TTL].push_back({i, h.get()});
    }
  }
  return out;
}

// The last TTL worth showing and reading: the destination's distance when a run met it,
// else the highest TTL any run had an answer at (0 when none).
int LastTTL(const Results& r, const std::map<int, std::vector<Sample>>& byTTL);

}  // namespace trelvik::result::internal
