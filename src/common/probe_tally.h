// Process-wide counts of probes sent and of probes answered, by protocol, kept where the
// probes go out and their answers are taken: the schedulers and the socket-based TCP
// method. The server's /metrics reads them. Lock-free; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace trelvik::common {

// The protocol a probe travels over. SACK probes are TCP.
enum class ProbeProtocol { kUDP, kTCP, kICMP };

// "udp", "tcp", "icmp".
std::string_view ProbeProtocolName(ProbeProtocol protocol);

// One probe handed to the network (a SendProbe that succeeded, a connection attempt whose
// TTL was set).
void CountProbeSent(ProbeProtocol protocol);
// The first answer accepted for one probe; later answers to the same probe are not
// counted again.
void CountProbeAnswered(ProbeProtocol protocol);

struct ProbeTally {
  uint64_t Sent = 0;
  uint64_t Answered = 0;
};
// The counts since the process started. Answered never exceeds Sent, and neither value
// ever goes down from one call to the next.
ProbeTally ProbeCounts(ProbeProtocol protocol);

}  // namespace trelvik::common
