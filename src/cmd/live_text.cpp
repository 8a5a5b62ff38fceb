#include "cmd/live_text.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>

namespace trelvik::cmd {

LiveText::LiveText(Output& out, ProgressLine* line, const traceroute::TracerouteParams& params,
                   result::TextOptions options)
    : out_(out), line_(line), params_(params), options_(options) {}

void LiveText::OnEvent(const traceroute::ProgressEvent& ev) {
  if (ev.RunIndex < 0 || ev.RunIndex >= ev.RunsTotal) return;  // an end-to-end probe's
  if (runs_.empty()) runs_.resize(static_cast<size_t>(ev.RunsTotal));
  if (static_cast<size_t>(ev.RunIndex) >= runs_.size()) return;
  if (!destination_ && ev.Target.Addr().IsValid()) {
    // As the runs' documents name it: the port of the probes, none for ICMP.
    destination_ = result::TracerouteDestination{
        .IPAddress = ev.Target.Addr(),
        .Port = static_cast<uint16_t>(params_.Protocol == "icmp" ? 0 : ev.Target.Port()),
        .ReverseDns = {}};
  }
  runState& run = runs_[static_cast<size_t>(ev.RunIndex)];
  if (run.ended) return;
  if (ev.Reply != nullptr) {
    run.replies.insert_or_assign(ev.Reply->TTL, *ev.Reply);
    if (!ev.Fallback.empty()) run.fallback = ev.Fallback;
  } else {
    run.ended = true;
    if (ev.Run != nullptr) {
      // A copy sharing no hop with the orchestration's document, which goes on changing it.
      run.document = *ev.Run;
      if (run.document->Hops) {
        for (result::HopPtr& h : *run.document->Hops) {
          if (h) h = std::make_shared<result::TracerouteHop>(*h);
        }
      }
      if (!destination_) destination_ = run.document->Destination;
    }
  }
  printSettled();
}

void LiveText::PrintFinished() {
  for (runState& run : runs_) run.ended = true;
  printSettled();
}

int LiveText::knownThrough(const runState& run) const {
  if (run.ended) return INT_MAX;
  int through = params_.MinTTL - 1;
  for (int ttl = params_.MinTTL; ttl <= params_.MaxTTL; ++ttl) {
    auto it = run.replies.find(ttl);
    if (it == run.replies.end()) return through;
    if (it->second.IsDest) return INT_MAX;  // nothing beyond it
    through = ttl;
  }
  return INT_MAX;  // every TTL answered
}

std::vector<result::HopPtr> LiveText::knownHops(const runState& run, int through) const {
  std::vector<result::HopPtr> hops;
  if (run.document) {
    if (!run.document->Hops) return hops;
    for (const result::HopPtr& h : *run.document->Hops) {
      if (h && h->TTL <= through) hops.push_back(std::make_shared<result::TracerouteHop>(*h));
    }
    return hops;
  }
  // A run still going, or one that failed: the answers without a gap below them (a failed
  // run's document never comes; what it answered so far is what it has to show).
  for (int ttl = params_.MinTTL; ttl <= std::min(through, params_.MaxTTL); ++ttl) {
    auto it = run.replies.find(ttl);
    if (it == run.replies.end()) break;
    hops.push_back(std::make_shared<result::TracerouteHop>(it->second));
    if (it->second.IsDest) break;
  }
  return hops;
}

void LiveText::printSettled() {
  if (runs_.empty() || !destination_) return;
  int through = INT_MAX;
  for (const runState& run : runs_) through = std::min(through, knownThrough(run));
  if (through < params_.MinTTL || (headed_ && through <= settledThrough_)) return;
  settledThrough_ = through;

  // The document as the orchestration will hand it in, cut at the settled TTL: the runs by
  // their index (the text form orders them so), each naming the target.
  result::Results r;
  r.Protocol = params_.Protocol;
  r.Destination.Hostname = params_.Hostname;
  r.Destination.Port = params_.Port == 0 ? 33434 : params_.Port;
  r.Traceroute.Runs.emplace();
  bool anything = false;
  for (size_t i = 0; i < runs_.size(); ++i) {
    result::TracerouteRun run;
    run.Index = static_cast<int>(i);
    run.Destination = runs_[i].document ? runs_[i].document->Destination : *destination_;
    run.Fallback = runs_[i].document ? runs_[i].document->Fallback : runs_[i].fallback;
    run.Hops = knownHops(runs_[i], through);
    anything = anything || !run.Hops->empty();
    r.Traceroute.Runs->push_back(std::move(run));
  }
  if (!anything) return;
  if (params_.SkipPrivateHops) r.RemovePrivateHops();

  const std::string lines = result::TextHopLines(r, options_);
  std::string text = headed_ ? "" : result::TextHeading(r);
  size_t at = 0;
  for (size_t n = 0; n < linesPrinted_ && at < lines.size(); ++n) at = lines.find('\n', at) + 1;
  for (size_t i = at; i < lines.size(); ++i) {
    if (lines[i] == '\n') ++linesPrinted_;
  }
  text += lines.substr(at);
  headed_ = true;
  if (text.empty()) return;
  if (line_ != nullptr) {
    line_->Print(text);
  } else {
    out_ << text;
    out_.Flush();
  }
}

}  // namespace trelvik::cmd
