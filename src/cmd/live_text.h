// The text form printed while the request runs: the heading and each TTL's hop line as soon
// as no run can change that line any more, byte for byte the line the text form of the
// finished document has. Fed from the orchestration's progress events, whose calls never
// overlap; asked by the command after the request has returned. Not for concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/output.h"
#include "cmd/progress.h"
#include "result/result.h"
#include "result/text.h"
#include "traceroute/traceroute.h"

namespace trelvik::cmd {

// A TTL's line is settled when every run has answered that TTL and every one below it, or
// has passed it: met the destination below it, or ended. One run's answers cannot change
// then: its reply table keeps the first answer of a TTL, except that a destination's answer
// displaces a router's, which cannot come for a TTL a router answered (its probe expired
// there), so no answer can still move its end below that TTL either (the schedulers end a
// run early on the same ground). A line is made of its TTL's hops alone, so the lines before
// it do not wait for the ones after.
class LiveText {
 public:
  // `line`, when set, is a progress line drawn on `out`: the text goes above it. `params` is
  // the request as the command made it (not yet resolved).
  LiveText(Output& out, ProgressLine* line, const traceroute::TracerouteParams& params,
           result::TextOptions options);

  void OnEvent(const traceroute::ProgressEvent& ev);

  // On an interrupted request, once every task has ended: what the runs had answered is
  // all there will be; the lines it settles are printed.
  void PrintFinished();

  // The heading is out, and with it every hop line once every run has ended.
  bool Printed() const { return headed_; }

 private:
  // What one run has said so far: the replies it recorded (TTL -> the hop as its document
  // will hold it) and, once it ended, whether it handed in its document.
  struct runState {
    std::map<int, result::TracerouteHop> replies;
    bool ended = false;
    std::optional<result::TracerouteRun> document;
    std::string fallback;  // the method the run fell back to, from its replies
  };
  // The highest TTL up to which the run's document is known (INT_MAX: all of it).
  int knownThrough(const runState& run) const;
  // The run's hops at the TTLs up to `through`, which it knows.
  std::vector<result::HopPtr> knownHops(const runState& run, int through) const;
  // Prints the lines settled since the last call.
  void printSettled();

  Output& out_;
  ProgressLine* line_;
  const traceroute::TracerouteParams params_;
  const result::TextOptions options_;
  std::vector<runState> runs_;  // by RunIndex, RunsTotal of them
  std::optional<result::TracerouteDestination> destination_;
  int settledThrough_ = 0;  // the highest TTL every run has settled so far
  size_t linesPrinted_ = 0;
  bool headed_ = false;
};

}  // namespace trelvik::cmd
