// A reading of a finished results document as a network engineer would give it: the
// destination's true distance, loss on the path told apart from routers that limit their
// answers, a NAT on the way, and return paths unlike the forward one. Each finding names
// what it rests on (counts, TTLs). Pure functions of the document; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "result/result.h"

namespace trelvik::result {

enum class FindingKind {
  // Some run met the target beyond its true distance, after a lost probe: not a longer
  // path. Only when a run's destination TTL differs from the distance.
  kTrueDistance,
  // A hop loses answers the hops after it do not: the router limits its ICMP answers.
  kAnswerLimit,
  // Loss that starts at a hop and persists at every hop after it (and end to end).
  kPathLoss,
  // The probes an ICMP error quotes carry another source address or port than we sent.
  kNAT,
  // A reply TTL implies a return path much longer or shorter than the forward one.
  kAsymmetricReturn,
};

struct Finding {
  FindingKind Kind = FindingKind::kTrueDistance;
  int TTL = 0;       // the hop the finding is about (the first one, for a range)
  std::string Text;  // one sentence, with the counts and TTLs it rests on
};

// The destination's distance in hops from the quoted TTL of its answers: probe TTL -
// QuotedTTL + 1 for each destination answer quoting the probe (QuotedTTL > 0), the
// smallest such value. Without such an answer, the lowest TTL at which any run met the
// destination; nullopt when no run met it.
std::optional<int> DestinationDistance(const Results& results);

// The findings in a fixed order: distance, loss (by TTL), NAT, asymmetric return. A clean
// path has none.
std::vector<Finding> Analyze(const Results& results);

// The short name of a kind, as written to JSON: "true_distance", "answer_limit",
// "path_loss", "nat", "asymmetric_return".
std::string_view FindingKindName(FindingKind kind);

// The findings for the text and report forms: a heading line, then one line per finding
// ("  hop 3: ..."), every line ending in a newline; empty for no findings.
std::string FormatFindings(const std::vector<Finding>& findings);

// The findings as a JSON array of {"kind", "ttl", "text"} objects, written as the value
// after a key the caller wrote.
void WriteFindings(JsonWriter& w, const std::vector<Finding>& findings);

// The document of ToJSON with one more member at its end, "analysis": the findings. The
// members before it are byte for byte those of ToJSON.
Result<std::string> ToJSONWithAnalysis(const Results& results, bool indent,
                                       const std::vector<Finding>& findings);
// The same over the members JSONOptions adds.
Result<std::string> ToJSONWithAnalysis(const Results& results, const JSONOptions& options,
                                       const std::vector<Finding>& findings);

}  // namespace trelvik::result
