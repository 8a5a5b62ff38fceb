/*
 * Reads frames for a probing run and shuts its two ends down. Receive sets a deadline on the
 * source, then reads into the one buffer and parser that all reads share. Close runs its body once
 * and keeps the outcome.
 */
#include "packets/probe_io.h"

#include <chrono>

#include "packets/read_and_parse.h"

namespace trelvik::packets {

ProbeIO::ProbeIO(std::string driverName, std::shared_ptr<Sink> sink, std::shared_ptr<Source> source,
                 size_t bufferSize, CloseOrder order)
    : driverName_(std::move(driverName)),
      order_(order),
      sink_(std::move(sink)),
      source_(std::move(source)),
      buffer_(bufferSize),
      parser_(NewFrameParser()) {}

Result<SteadyTime> ProbeIO::Receive(Duration timeout) {
  if (auto d = SetDeadline(std::chrono::steady_clock::now() + timeout); !d) return Fail(d.error());
  return ReadAndParse();
}

Result<void> ProbeIO::SetDeadline(SteadyTime deadline) {
  if (auto d = source_->SetReadDeadline(deadline); !d) {
    return Fail(
        errors::Wrapf(d.error(), "{} failed to SetReadDeadline: {}", driverName_, d.error()));
  }
  return {};
}

Result<SteadyTime> ProbeIO::ReadAndParse() {
  return packets::ReadAndParse(*source_, buffer_, *parser_);
}

Result<void> ProbeIO::Close() {
  // A concurrent caller waits here until the first close has finished, so closeResult_ is settled
  // when it is returned.
  std::call_once(closeOnce_, [this] {
    if (order_ == CloseOrder::kSourceFirst) {
      if (source_) (void)source_->Close();
      if (sink_) (void)sink_->Close();
      // Leaves only the lambda; closeResult_ keeps its initial success value.
      return;
    }
    std::vector<Error> errs;
    if (sink_) {
      if (auto r = sink_->Close(); !r) errs.push_back(r.error());
    }
    // Runs even when the sink failed to close, so one error never leaves the source open.
    if (source_) {
      if (auto r = source_->Close(); !r) errs.push_back(r.error());
    }
    if (auto joined = errors::Join(std::move(errs))) closeResult_ = Fail(*joined);
  });
  return closeResult_;
}

}  // namespace trelvik::packets
