// udpDriver: the probe driver of one UDP traceroute run, the probe engine over udpCodec.
// The codec writes the probes of its UDPv4 and matches the ICMP errors they provoke by
// the quoted destination, source and probe ID. The driver owns the source and sink for
// the run and closes them once. Under the parallel scheduler one thread may be in
// SendProbe while another is in ReceiveProbe: only the probe table is shared, under its
// own mutex; the codec's receiving half reads constants only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/probe_engine.h"
#include "common/traceroute_types.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "udp/udpv4.h"

namespace trelvik::udp {

// The probes of one run, keyed by the probe ID their answers quote (the IPv4
// identification, or the IPv6 payload length).
class udpCodec : public common::ProbeCodec<uint16_t> {
 public:
  // `config` must outlive the codec; its srcIP and srcPort must be set.
  explicit udpCodec(UDPv4& config);

  Result<uint16_t> KeyFor(uint8_t ttl) override;
  Result<layers::Bytes> Encode(uint8_t ttl, const uint16_t& id) override;
  void LogProbe(uint8_t ttl, const uint16_t& id, layers::Bytes packet) const override;
  // Time exceeded in transit and destination unreachable quoting a probe to the target's
  // port from our address and port (the source is not checked with LoosenICMPSrc).
  Result<std::optional<common::CodecReply<uint16_t>>> Classify(const packets::FrameParser& p,
                                                               std::string* why) const override;
  std::string Unmatched(const common::CodecReply<uint16_t>& reply) const override;

 private:
  UDPv4& config_;
  // Unmapped forms of the run's addresses, computed once.
  const IPAddr target_;
  const IPAddr srcIP_;
};

class udpDriver : public common::CodecDriver<udpCodec> {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // `config` must outlive the driver; its srcIP and srcPort must be set. Close (and the
  // destructor) closes the sink, then the source, and returns their errors joined.
  udpDriver(UDPv4& config, std::shared_ptr<packets::Sink> sink,
            std::shared_ptr<packets::Source> source);
};

}  // namespace trelvik::udp
