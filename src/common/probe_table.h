// The probes one run has sent, keyed by what identifies a probe on the wire (its IP ID, its
// echo sequence, its TCP sequence number...). The sending thread stores a probe before it
// writes it, so that an answer arriving at once finds it, then records the send time the
// sink reported; the receiving thread looks probes up by the key an answer quotes.
// RTT = the answer's receive time (Frame::Received) - the probe's send time, both on the
// steady clock. Thread-safe: one sender and one receiver at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace trelvik::common {

template <typename Key>
class ProbeTable {
 public:
  struct Probe {
    uint8_t TTL = 0;
    // Until the sink reports when the probe left: the clock read before the write.
    SteadyTime Sent{};
  };

  // A run sends at most one probe per TTL.
  ProbeTable() { probes_.reserve(256); }

  // False, storing nothing, when a probe with this key is stored already.
  bool Store(const Key& key, uint8_t ttl, SteadyTime sent) {
    std::lock_guard lock(mu_);
    for (const auto& [k, p] : probes_) {
      if (k == key) return false;
    }
    probes_.emplace_back(key, Probe{ttl, sent});
    return true;
  }

  // Stores the probe even when its key is stored already: Find keeps returning the first
  // such probe, Last returns this one.
  void Append(const Key& key, uint8_t ttl, SteadyTime sent) {
    std::lock_guard lock(mu_);
    probes_.emplace_back(key, Probe{ttl, sent});
  }

  // Records when the newest probe with this key left (the sink's send time).
  void SetSent(const Key& key, SteadyTime sent) {
    std::lock_guard lock(mu_);
    for (auto it = probes_.rbegin(); it != probes_.rend(); ++it) {
      if (it->first == key) {
        it->second.Sent = sent;
        return;
      }
    }
  }

  std::optional<Probe> Find(const Key& key) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, p] : probes_) {
      if (k == key) return p;
    }
    return std::nullopt;
  }

  // The probe stored last, with its key.
  std::optional<std::pair<Key, Probe>> Last() const {
    std::lock_guard lock(mu_);
    if (probes_.empty()) return std::nullopt;
    return probes_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Key, Probe>> probes_;
};

}  // namespace trelvik::common
