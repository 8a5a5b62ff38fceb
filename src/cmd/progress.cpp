/*
 * Keeps one status line redrawn in place while work runs. The constructor, Update, Print and the
 * ticker thread draw under one mutex, so their output cannot interleave. Finish sets finished_,
 * which stops further drawing, and then joins the ticker.
 */
#include "cmd/progress.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "base/task_group.h"

namespace trelvik::cmd {
namespace {

// Erases the terminal line the cursor is on and returns to its start.
constexpr std::string_view kEraseLine = "\r\033[K";

}  // namespace

std::string renderProgress(const traceroute::ProgressEvent& ev, Duration elapsed) {
  std::string line = "tracing:";
  if (ev.RunsTotal > 0) line += fmt::format(" runs {}/{},", ev.RunsDone, ev.RunsTotal);
  if (ev.E2eTotal > 0) line += fmt::format(" e2e probes {}/{},", ev.E2eDone, ev.E2eTotal);
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Rounds down to tenths, so 4.29 seconds shows as 4.2 rather than 4.3.
  line += fmt::format(" {:.1f}s", std::floor(seconds * 10) / 10);
  return line;
}

ProgressLine::ProgressLine(Output& out, traceroute::ProgressEvent initial,
                           std::chrono::milliseconds tick)
    : out_(out), start_(std::chrono::steady_clock::now()), ev_(initial) {
  {
    std::lock_guard lock(mu_);
    drawLocked();
  }
  // Without a ticker the line still moves with every finished task.
  Result<std::jthread> ticker = StartThread([this, tick] {
    std::unique_lock lock(mu_);
    while (!finished_) {
      // The wait releases the mutex. It returns true only when finished_ is set, so a timeout
      // leads to a redraw.
      if (cv_.wait_for(lock, tick, [this] { return finished_; })) break;
      drawLocked();
    }
  });
  if (ticker) ticker_ = std::move(*ticker);
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(const traceroute::ProgressEvent& ev) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  ev_ = ev;
  drawLocked();
}

void ProgressLine::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  if (finished_) {
    out_ << text;
    out_.Flush();
    return;
  }
  out_ << kEraseLine << text;
  drawLocked();
}

void ProgressLine::Finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    out_ << kEraseLine;
    out_.Flush();
  }
  cv_.notify_all();
  // Joined after the lock is released, because the ticker must take mu_ again to leave its wait;
  // joining under the lock would deadlock.
  if (ticker_.joinable()) ticker_.join();
}

void ProgressLine::drawLocked() {
  out_ << kEraseLine << renderProgress(ev_, std::chrono::steady_clock::now() - start_);
  out_.Flush();
}

}  // namespace trelvik::cmd
