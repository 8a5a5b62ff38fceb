// tcpDriver: the probe driver of one TCP SYN traceroute run, the probe engine over
// tcpCodec. The codec writes the SYN probes of its TCPv4 and matches what the source
// reads: ICMP time exceeded and destination unreachable by the quoted flow, IPv4
// identification and sequence number; the target's SYN-ACK or RST by the flow and the
// acknowledgement number, to the newest probe. The driver owns the source and sink for the
// run and closes them once. Runs under the serial scheduler (one thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/probe_engine.h"
#include "common/traceroute_types.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "tcp/tcpv4.h"

namespace trelvik::tcp {

// What identifies a probe: the IPv4 identification and the TCP sequence number sent.
struct probeKey {
  uint16_t packetID = 0;
  uint32_t seqNum = 0;
  bool operator==(const probeKey&) const = default;
};

// The probes of one run. Normal mode: packet ID basePacketID + TTL and one sequence
// number for the run; Paris mode: the constant kParisPacketID and a sequence number drawn
// per probe, so that keys may repeat (the table then matches the first probe with one).
class tcpCodec : public common::ProbeCodec<probeKey> {
 public:
  // `config` must outlive the codec; its srcIP and srcPort must be set. `random` draws the
  // Paris mode's sequence numbers (randomUint32 when empty).
  tcpCodec(TCPv4& config, uint16_t basePacketID, uint32_t seqNum, std::function<uint32_t()> random);

  Result<probeKey> KeyFor(uint8_t ttl) override;
  Result<layers::Bytes> Encode(uint8_t ttl, const probeKey& key) override;
  void LogProbe(uint8_t ttl, const probeKey& key, layers::Bytes packet) const override;
  // ICMPv4 time exceeded in transit and destination unreachable quoting a probe to the
  // target's port from our address and port (the source is not checked with
  // LoosenICMPSrc), by its ID and sequence number; an unreachable from the target itself
  // ends the path. A SYN-ACK or RST from the target's port to ours answers the newest
  // probe; one with ACK only when it acknowledges that probe's sequence number.
  Result<std::optional<common::CodecReply<probeKey>>> Classify(const packets::FrameParser& p,
                                                               std::string* why) const override;
  // Acknowledgements are compared by sequence number alone: the target echoes no IP ID.
  bool SameProbe(const probeKey& sent, const probeKey& reply) const override;
  std::string Unmatched(const common::CodecReply<probeKey>& reply) const override;

  // The outer address pair a direct answer from the target carries: source Target,
  // destination srcIP, both unmapped.
  packets::IPPair ExpectedIPPair() const { return packets::IPPair{target_, srcIP_}; }

 private:
  TCPv4& config_;
  // Unmapped forms of the run's addresses, computed once.
  const IPAddr target_;
  const IPAddr srcIP_;
  const uint16_t basePacketID_;
  const uint32_t seqNum_;
  std::function<uint32_t()> random_;
};

class tcpDriver : public common::CodecDriver<tcpCodec> {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // `config` must outlive the driver; its srcIP and srcPort must be set. basePacketID
  // and seqNum are the normal mode's identifiers (ignored in Paris mode); `random` draws
  // the Paris mode's sequence numbers (randomUint32 when empty). Close (and the
  // destructor) closes the sink, then the source, and returns their errors joined.
  // SupportsParallel is false: direct answers are matched to the newest probe.
  tcpDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
            std::shared_ptr<packets::Source> source, uint16_t basePacketID, uint32_t seqNum,
            std::function<uint32_t()> random);

  packets::IPPair ExpectedIPPair() const { return codec().ExpectedIPPair(); }
};

// The driver of a run with its identifiers chosen: normal mode takes a block of MaxTTL
// packet IDs from the process-wide allocator and one random sequence number; Paris mode
// uses neither and draws a sequence number per probe.
std::unique_ptr<tcpDriver> newTCPDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                                        std::shared_ptr<packets::Source> source);

}  // namespace trelvik::tcp
