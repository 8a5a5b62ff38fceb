/*
 * Lays a results document out as an aligned text table. ToReport gets the samples by TTL, has
 * ttlRows append the rows of each TTL, adds the end-to-end row and only then measures the columns,
 * since a width depends on all rows. The lines saying which run met which address stay out of the
 * table, in a map keyed by row index, and are printed under their row. Rows may therefore be
 * appended but not inserted or reordered once such a line refers to them.
 */
#include "result/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "result/analysis.h"
#include "result/samples.h"
#include "result/split.h"
#include "result/text.h"

namespace trelvik::result {
namespace {

using internal::Sample;

// Cells are filled by number throughout, so a new or moved column means changing kHeader,
// fillStats and the row code together.
constexpr size_t kColumns = 10;
using Cells = std::array<std::string, kColumns>;
const Cells kHeader = {"TTL", "Host", "Loss%", "Snt",   "Last",
                       "Avg", "Best", "Wrst",  "StDev", "Jitter"};

std::string ms(double v) { return fmt::format("{:.3f}", v); }

// The statistics columns (Loss% .. Jitter) over `sent` probes and the round-trip times of
// the answers among them, in order.
void fillStats(Cells& c, int sent, const std::vector<double>& rtts) {
  // With 4 probes sent and 3 answers, lost is 1 and the loss 25.0%. The guard on the next line
  // covers a TTL with no samples, which would divide by zero.
  const int lost = sent - static_cast<int>(rtts.size());
  c[2] = fmt::format("{:.1f}%", sent == 0 ? 0.0 : 100.0 * lost / sent);
  c[3] = fmt::format("{}", sent);
  if (rtts.empty()) {
    for (size_t i = 4; i < kColumns; ++i) c[i] = "-";
    return;
  }
  const double n = static_cast<double>(rtts.size());
  double sum = 0, best = rtts[0], worst = rtts[0];
  for (double v : rtts) {
    sum += v;
    best = std::min(best, v);
    worst = std::max(worst, v);
  }
  const double avg = sum / n;
  double ssd = 0, diffs = 0;
  for (size_t i = 0; i < rtts.size(); ++i) {
    // Needs the finished mean, hence a second pass.
    ssd += (rtts[i] - avg) * (rtts[i] - avg);
    if (i > 0) diffs += std::abs(rtts[i] - rtts[i - 1]);
  }
  c[4] = ms(rtts.back());
  c[5] = ms(avg);
  c[6] = ms(best);
  c[7] = ms(worst);
  // Answers of 10, 14 and 12 ms have mean 12 and squared deviations summing to 8, so StDev is
  // sqrt(8 / 2) = 2.000 and Jitter is (4 + 2) / 2 = 3.000. A single answer would divide by zero,
  // so it gets 0.
  c[8] = ms(rtts.size() > 1 ? std::sqrt(ssd / (n - 1)) : 0);
  c[9] = ms(rtts.size() > 1 ? diffs / (n - 1) : 0);
}

std::string hostText(const IPAddr& addr, const std::vector<std::string>& names) {
  // Further names are dropped; the first one stands for the address.
  if (names.empty()) return addr.Unmap().String();
  return fmt::format("{} ({})", names.front(), addr.Unmap().String());
}

// One address a TTL answered from: its names, extensions and AS from its first answers
// that had them.
struct host {
  IPAddr addr;
  // This and `extensions` point into the document's hops, so a host must not outlive the results.
  // Neither is null, as both are set from an answered hop.
  const std::vector<std::string>* names;
  const ICMPExtensions* extensions;
  std::optional<ASInfo> as;

  std::string Text(bool withExtensions) const {
    std::string s = hostText(addr, *names);
    if (as) s += fmt::format(" [AS{}]", as->Number);
    if (!withExtensions) return s;
    if (std::string ext = ExtensionsText(*extensions); !ext.empty()) s += " " + ext;
    return s;
  }
};

// The row of one TTL and a line of its own for each further address it answered from;
// where the runs met several addresses, the line saying which run met which (SplitText,
// runs numbered by `column`, a document run index -> its column) goes in `splits`,
// under the row it follows.
void ttlRows(int ttl, const std::vector<Sample>& samples, bool withExtensions,
             const std::vector<size_t>& column, std::vector<Cells>& rows,
             std::map<size_t, std::string>& splits) {
  std::vector<double> rtts;
  std::vector<host> hosts;
  for (const Sample& s : samples) {
    // A silent sample adds no time but still counts as sent, through samples.size() below.
    if (!s.Answered()) continue;
    rtts.push_back(s.Hop->RTT);
    // A linear search in a vector keeps the addresses in the order first met, which puts the first
    // one on the TTL's main row.
    auto it = std::find_if(hosts.begin(), hosts.end(),
                           [&](const host& h) { return h.addr == s.Hop->IPAddress; });
    if (it == hosts.end()) {
      hosts.push_back({s.Hop->IPAddress, &s.Hop->ReverseDns, &s.Hop->Extensions, s.Hop->AS});
      continue;
    }
    // Fills just what earlier answers lacked; details already found are not replaced by later
    // ones.
    if (it->names->empty()) it->names = &s.Hop->ReverseDns;
    if (!it->extensions->Present) it->extensions = &s.Hop->Extensions;
    if (!it->as) it->as = s.Hop->AS;
  }
  Cells row;
  row[0] = fmt::format("{}", ttl);
  row[1] = hosts.empty() ? "???" : hosts[0].Text(withExtensions);
  // The figures cover the answers of all addresses at this TTL together, so the extra rows below
  // leave these cells empty.
  fillStats(row, static_cast<int>(samples.size()), rtts);
  rows.push_back(std::move(row));
  for (size_t i = 1; i < hosts.size(); ++i) {
    Cells extra;
    extra[1] = hosts[i].Text(withExtensions);
    rows.push_back(std::move(extra));
  }
  if (hosts.size() < 2) return;
  // One slot per run of the document; a run without a sample at this TTL stays null.
  std::vector<const TracerouteHop*> byColumn(column.size(), nullptr);
  for (const Sample& s : samples) byColumn[column[s.Run]] = s.Hop;
  // The last row pushed, so the line comes after all the addresses of this TTL.
  splits[rows.size() - 1] = internal::SplitText(byColumn);
}

IPAddr destinationAddr(const Results& r) {
  if (!r.Traceroute.Runs) return {};
  for (const TracerouteRun& run : *r.Traceroute.Runs) {
    if (run.Destination.IPAddress.IsValid()) return run.Destination.IPAddress.Unmap();
  }
  return {};
}

// The first non-zero port among the runs, or the document's own when none has one.
uint16_t probedPort(const Results& r) {
  if (r.Traceroute.Runs) {
    for (const TracerouteRun& run : *r.Traceroute.Runs) {
      if (run.Destination.Port != 0) return run.Destination.Port;
    }
  }
  return static_cast<uint16_t>(r.Destination.Port);
}

std::string heading(const Results& r, std::optional<int> distance) {
  const size_t runs = r.Traceroute.Runs ? r.Traceroute.Runs->size() : 0;
  std::string s = fmt::format("report to {}", r.Destination.Hostname);
  if (IPAddr d = destinationAddr(r); d.IsValid()) s += fmt::format(" ({})", d.String());
  s += fmt::format(", {}", r.Protocol);
  // ICMP has no ports, so the heading names none.
  if (r.Protocol != "icmp") s += fmt::format(" port {}", probedPort(r));
  s += fmt::format(", {} run{}, ", runs, runs == 1 ? "" : "s");
  s += distance ? fmt::format("destination at hop {}\n", *distance) : "destination not reached\n";
  return s;
}

}  // namespace

std::string ToReport(const Results& results, const ReportOptions& options) {
  const auto byTTL = internal::SamplesByTTL(results);
  const std::optional<int> distance = DestinationDistance(results);
  int last = internal::LastTTL(results, byTTL);
  // Not met: one silent TTL after the last answer says the silence goes on.
  if (!distance && !byTTL.empty() && byTTL.rbegin()->first > last) ++last;

  std::vector<Cells> rows{kHeader};
  std::map<size_t, std::string> splits;  // row -> the line under it
  if (!byTTL.empty()) {
    const std::vector<size_t> order = internal::RunColumns(results);
    std::vector<size_t> column(order.size());
    // `order` gives the run in each column; this inverts it, so {2, 0, 1} becomes {1, 2, 0} and
    // run 2 is in column 0.
    for (size_t c = 0; c < order.size(); ++c) column[order[c]] = c;
    static const std::vector<Sample> kNone;
    for (int ttl = byTTL.begin()->first; ttl <= last; ++ttl) {
      auto it = byTTL.find(ttl);
      ttlRows(ttl, it == byTTL.end() ? kNone : it->second, options.ICMPExtensions, column, rows,
              splits);
    }
  }
  if (results.E2eProbe.RTTs && !results.E2eProbe.RTTs->empty()) {
    std::vector<double> rtts;
    for (double v : *results.E2eProbe.RTTs) {
      // Lost probes leave the times but stay in the sent count: {10, 0, 12} gives 3 sent, 33.3%
      // loss and a jitter of 2.000 between the two answers.
      if (v > 0) rtts.push_back(v);
    }
    Cells row;
    row[0] = "e2e";
    const IPAddr d = destinationAddr(results);
    row[1] = d.IsValid() ? d.String() : results.Destination.Hostname;
    fillStats(row, static_cast<int>(results.E2eProbe.RTTs->size()), rtts);
    rows.push_back(std::move(row));
  }

  // The braces zero the widths, which the max below relies on. The header is row 0, so no column
  // is narrower than its title.
  std::array<size_t, kColumns> width{};
  for (const Cells& row : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out = heading(results, distance);
  for (size_t r = 0; r < rows.size(); ++r) {
    const Cells& row = rows[r];
    // TTL is aligned right and Host left; the remaining columns are aligned right.
    std::string line = fmt::format("{:>{}}  {:<{}}", row[0], width[0], row[1], width[1]);
    for (size_t i = 2; i < kColumns; ++i) line += fmt::format("  {:>{}}", row[i], width[i]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
    // Beside the table rather than in it: the line does not widen the Host column.
    if (auto split = splits.find(r); split != splits.end()) {
      // The TTL column plus its two-space gap, which is where the Host column begins.
      out += std::string(width[0] + 2, ' ') + split->second + '\n';
    }
  }
  if (options.Analysis) out += FormatFindings(Analyze(results));
  return out;
}

}  // namespace trelvik::result
