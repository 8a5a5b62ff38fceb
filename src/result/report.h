// The report form of a results document, as mtr's report lays it out: one row per TTL
// up to the destination's true distance, with statistics over every probe of every run at
// that TTL, the other addresses a TTL answered from on lines under it followed by which
// run met which (as the text form says it), and an end-to-end row. Pure formatting of a
// finished document; thread-safe.
#pragma once

#include <string>

#include "result/result.h"

namespace trelvik::result {

struct ReportOptions {
  // Append the findings of Analyze (FormatFindings) after the table.
  bool Analysis = false;
  // Each address's ICMP extensions (ExtensionsText) after it in the Host column, as the
  // first of its answers at that TTL that carried a structure said them.
  bool ICMPExtensions = false;
};

// Columns per row, over the samples at that TTL in the runs' order:
//   Loss%  share of the probes sent that got no answer, to one decimal
//   Snt    probes sent (one per run that probed the TTL)
//   Last   round-trip time of the latest answer (mtr keeps the last reply's time)
//   Avg Best Wrst  mean, least and greatest round-trip time of the answers
//   StDev  sample standard deviation of the answers (divided by n - 1, as mtr's), 0 for
//          fewer than two
//   Jitter mean absolute difference of consecutive answers' round-trip times
// Times in milliseconds to three decimals; "-" where no answer came. Columns are as wide
// as their widest cell, so a thousand runs still line up. Rows run from the lowest TTL to
// the destination's distance (DestinationDistance), or, when no run met the destination,
// to the highest TTL with an answer and one silent TTL after it. Under a TTL whose runs met
// several addresses, a line outside the columns, from the Host column on: "2 addresses:
// 198.18.3.2 (runs 1, 3), 198.18.3.9 (runs 2, 4)", runs numbered as the text form numbers
// them (in the order they were started, from 1). The end-to-end row uses
// the end-to-end probes (an RTT of 0 is a lost probe). Every line ends in a newline.
std::string ToReport(const Results& results, const ReportOptions& options);

}  // namespace trelvik::result
