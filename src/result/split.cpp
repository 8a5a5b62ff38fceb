/*
 * Words how the runs divided at one TTL, and fixes the order in which runs are numbered. SplitText
 * numbers a hop by its place in the vector alone, so the caller must lay the hops out in the order
 * RunColumns gives, or the text names the wrong runs.
 */
#include "result/split.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace trelvik::result::internal {

std::vector<size_t> RunColumns(const Results& r) {
  std::vector<size_t> order;
  if (!r.Traceroute.Runs) return order;
  const auto& runs = *r.Traceroute.Runs;
  for (size_t i = 0; i < runs.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return runs[a].Index < runs[b].Index; });
  return order;
}

std::string SplitText(const std::vector<const TracerouteHop*>& hops) {
  std::vector<std::pair<IPAddr, std::vector<size_t>>> seen;  // in the order first met
  for (size_t i = 0; i < hops.size(); ++i) {
    // A run that is null or silent here is skipped but still takes its number: {A, null, B}
    // reports runs 1 and 3.
    if (hops[i] == nullptr || !hops[i]->IPAddress.IsValid()) continue;
    auto at = std::find_if(seen.begin(), seen.end(),
                           [&](const auto& s) { return s.first == hops[i]->IPAddress; });
    if (at == seen.end()) {
      seen.push_back({hops[i]->IPAddress, {}});
      at = seen.end() - 1;
    }
    at->second.push_back(i + 1);
  }
  if (seen.size() < 2) return {};
  std::string s = fmt::format("{} addresses:", seen.size());
  for (size_t k = 0; k < seen.size(); ++k) {
    const auto& [addr, runs] = seen[k];
    s += fmt::format("{} {} (run{} {})", k == 0 ? "" : ",", addr.Unmap().String(),
                     runs.size() == 1 ? "" : "s", fmt::join(runs, ", "));
  }
  return s;
}

}  // namespace trelvik::result::internal
