// tcpDriver: the probe driver of one TCP SYN traceroute run. It writes the SYN probes of
// its TCPv4 to a packet sink and matches what it reads from the packet source: ICMP time
// exceeded by the quoted flow, IPv4 identification and sequence number; the target's
// SYN-ACK or RST by the flow and the acknowledgement number. It owns the source and sink
// for the run and closes them once. Runs under the serial scheduler (one thread); the
// probe list still has its own mutex, held only while the list is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "common/probe_table.h"
#include "common/traceroute_types.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "packets/probe_io.h"
#include "tcp/tcpv4.h"

namespace trelvik::tcp {

// What identifies a probe: the IPv4 identification and the TCP sequence number sent.
struct probeKey {
  uint16_t packetID = 0;
  uint32_t seqNum = 0;
  bool operator==(const probeKey&) const = default;
};

class tcpDriver : public common::TracerouteDriver {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // `config` must outlive the driver; its srcIP and srcPort must be set. basePacketID
  // and seqNum are the normal mode's identifiers (ignored in Paris mode); `random` draws
  // the Paris mode's sequence numbers (randomUint32 when empty).
  tcpDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
            std::shared_ptr<packets::Source> source, uint16_t basePacketID, uint32_t seqNum,
            std::function<uint32_t()> random);
  // Closes the sink and the source if Close has not.
  ~tcpDriver() override;
  tcpDriver(const tcpDriver&) = delete;
  tcpDriver& operator=(const tcpDriver&) = delete;

  // SupportsParallel false: direct answers are matched to the newest probe.
  common::TracerouteDriverInfo GetDriverInfo() override;
  // Sends the probe for `ttl` (no range check) and records it.
  Result<void> SendProbe(uint8_t ttl) override;
  // Reads one frame until now + timeout and classifies it with handleProbeLayers.
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  bool WakeOn(int fd) override { return io_.WakeOn(fd); }
  bool ArmWake(bool on) override { return io_.ArmWake(on); }
  void Wake() override { io_.Wake(); }
  // Closes the sink, then the source, once; returns their errors joined (nothing when
  // both succeed). Later calls return the first call's outcome.
  Result<void> Close();

  // The outer address pair a direct answer from the target carries: source Target,
  // destination srcIP, both unmapped.
  packets::IPPair ExpectedIPPair() const;

  // The newest probe with its key, or an error when nothing was sent yet.
  Result<std::pair<probeKey, common::ProbeTable<probeKey>::Probe>> getLastSentProbe();
  // Classifies the frame the parser holds, received at `received`: a reply to one of this
  // run's probes, the shared no-match error, a retryable BadPacketError, or an error that
  // ends the run.
  Result<common::ProbeResponsePtr> handleProbeLayers(SteadyTime received);

  // The parser ReceiveProbe decodes into (tests parse frames into it directly).
  packets::FrameParser& parser() { return io_.parser(); }

 private:
  TCPv4& config_;
  // Unmapped forms of the run's addresses, computed once.
  const IPAddr target_;
  const IPAddr srcIP_;
  const uint16_t basePacketID_;
  const uint32_t seqNum_;
  std::function<uint32_t()> random_;

  // In send order, duplicates kept (a match takes the first with its key).
  common::ProbeTable<probeKey> sentProbes_;

  packets::ProbeIO io_;
};

// The driver of a run with its identifiers chosen: normal mode takes a block of MaxTTL
// packet IDs from the process-wide allocator and one random sequence number; Paris mode
// uses neither and draws a sequence number per probe.
std::unique_ptr<tcpDriver> newTCPDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                                        std::shared_ptr<packets::Source> source);

}  // namespace trelvik::tcp
