// A scripted packet source and sink for driver tests: records every packet written,
// delivers queued frames to Read (waiting until the read deadline when none is queued)
// stamped with the time they were queued, as a kernel stamps a frame when it arrives,
// and can answer each written packet through a callback (e.g. with an ICMP error that
// quotes it). Thread-safe: one thread may write while another reads. Test use only.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "packets/packet_source.h"
#include "packets/receive_errors.h"

namespace trelvik::packets::testing {

class FakeSourceSink : public Source, public Sink {
 public:
  using Frame = std::vector<uint8_t>;
  // Called with each written packet; returns frames to make readable (may be none).
  using Responder = std::function<std::vector<Frame>(std::span<const uint8_t> packet)>;

  void SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  void Push(Frame f) {
    std::lock_guard lock(mu_);
    frames_.push_back({std::move(f), std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
  // The next WriteTo fails with this error.
  void FailNextWrite(Error err) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
  }
  void FailFilter(Error err) {
    std::lock_guard lock(mu_);
    filterError_ = std::move(err);
  }

  std::vector<Frame> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<AddrPort> WrittenTo() {
    std::lock_guard lock(mu_);
    return writtenTo_;
  }
  std::vector<PacketFilterSpec> Filters() {
    std::lock_guard lock(mu_);
    return filters_;
  }
  int SourceCloses() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // Source
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return {};
  }
  Result<packets::Frame> ReadFrame(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    const SteadyTime until =
        deadline_ == kNoDeadline ? std::chrono::steady_clock::now() + 1s : deadline_;
    if (!cv_.wait_until(lock, until, [this] { return !frames_.empty(); })) {
      return Fail(ReceiveProbeNoPktError::New(errors::New("read timeout")));
    }
    auto [f, arrived] = std::move(frames_.front());
    frames_.pop_front();
    if (f.size() > buf.size()) {
      return Fail(ReceiveProbeNoPktError::New(errors::New("frame larger than buffer")));
    }
    std::copy(f.begin(), f.end(), buf.begin());
    return packets::Frame{f.size(), arrived};
  }
  Result<void> SetPacketFilter(const PacketFilterSpec& spec) override {
    std::lock_guard lock(mu_);
    filters_.push_back(spec);
    if (filterError_) return Fail(*std::exchange(filterError_, std::nullopt));
    return {};
  }
  Result<void> SetReadDeadline(SteadyTime deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return {};
  }

  // Sink
  Result<SteadyTime> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) override {
    std::lock_guard lock(mu_);
    if (writeError_) return Fail(*std::exchange(writeError_, std::nullopt));
    const SteadyTime sent = std::chrono::steady_clock::now();
    written_.emplace_back(packet.begin(), packet.end());
    writtenTo_.push_back(addr);
    if (responder_) {
      for (auto& f : responder_(packet)) {
        frames_.push_back({std::move(f), std::chrono::steady_clock::now()});
      }
      cv_.notify_all();
    }
    return sent;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Frame, SteadyTime>> frames_;  // with the time each was queued
  std::vector<Frame> written_;
  std::vector<AddrPort> writtenTo_;
  std::vector<PacketFilterSpec> filters_;
  Responder responder_;
  std::optional<Error> writeError_;
  std::optional<Error> filterError_;
  SteadyTime deadline_ = kNoDeadline;
  int closes_ = 0;
};

}  // namespace trelvik::packets::testing
