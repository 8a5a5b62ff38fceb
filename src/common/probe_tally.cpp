#include "common/probe_tally.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace trelvik::common {
namespace {

struct counters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> answered{0};
};

constexpr size_t kProtocols = 3;

counters& of(ProbeProtocol protocol) {
  static std::array<counters, kProtocols> tally;
  return tally[static_cast<size_t>(protocol) % kProtocols];
}

}  // namespace

std::string_view ProbeProtocolName(ProbeProtocol protocol) {
  switch (protocol) {
    case ProbeProtocol::kUDP:
      return "udp";
    case ProbeProtocol::kTCP:
      return "tcp";
    case ProbeProtocol::kICMP:
      return "icmp";
  }
  return "udp";
}

void CountProbeSent(ProbeProtocol protocol) { of(protocol).sent.fetch_add(1); }

void CountProbeAnswered(ProbeProtocol protocol) { of(protocol).answered.fetch_add(1); }

ProbeTally ProbeCounts(ProbeProtocol protocol) {
  const counters& c = of(protocol);
  // An answer can be counted a moment before its probe (the parallel scheduler's receiver
  // may take the reply before the sender has returned from SendProbe). Reading the answers
  // first and capping them at the sends read afterwards keeps Answered <= Sent; both stay
  // monotonic because each read value only grows.
  const uint64_t answered = c.answered.load();
  const uint64_t sent = c.sent.load();
  return ProbeTally{.Sent = sent, .Answered = std::min(answered, sent)};
}

}  // namespace trelvik::common
