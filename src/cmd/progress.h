// The command line's progress display: one line on a terminal's standard error showing
// the runs and end-to-end probes finished so far and the time elapsed, redrawn in place
// and erased before the results are printed. Used only when standard error is a
// terminal. Update may be called from any thread; the owner calls Finish once at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "cmd/output.h"
#include "traceroute/traceroute.h"

namespace trelvik::cmd {

// "runs 1/3, e2e probes 12/50, 4.2s": the text of one progress line. A total of 0 (not
// asked for) leaves its part out.
std::string renderProgress(const traceroute::ProgressEvent& ev, Duration elapsed);

class ProgressLine {
 public:
  // Draws the first line with `initial` (the totals, nothing done) at once and redraws
  // every `tick` so the elapsed time moves even while nothing finishes.
  explicit ProgressLine(Output& out, traceroute::ProgressEvent initial = {},
                        std::chrono::milliseconds tick = 200ms);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Finish, if the owner has not.
  ~ProgressLine();

  // New counts; redraws the line.
  void Update(const traceroute::ProgressEvent& ev);
  // Writes `text` (whole lines, ending in a newline) above the progress line: erases it,
  // writes the text and draws the line again below it, so log lines and the display
  // share the terminal. After Finish the text is written alone.
  void Print(std::string_view text);
  // Stops redrawing and erases the line, leaving the cursor at the start of an empty
  // line. Acts once.
  void Finish();

 private:
  // Redraws with the current counts and time. Caller holds mu_.
  void drawLocked();

  Output& out_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  traceroute::ProgressEvent ev_;  // guarded by mu_
  bool finished_ = false;         // guarded by mu_
  std::jthread ticker_;           // absent when no thread could be started
};

}  // namespace trelvik::cmd
