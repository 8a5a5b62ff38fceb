/*
 * Builds and recognises the packets of a UDP traceroute run. For a given TTL the codec supplies a
 * key and a raw probe. When a frame arrives, it checks the ICMP type, then the quoted protocol,
 * then the quoted addresses and ports, and only then hands back the quoted packet ID as the key to
 * look up. The driver's constructor describes the run to the shared engine, which it inherits
 * from.
 */
#include "udp/udp_driver.h"

#include <fmt/format.h>

#include "common/utils.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::udp {
namespace {

// The UDP checksum the encoder wrote, read back from the probe.
uint16_t udpChecksum(layers::Bytes packet) {
  if (packet.empty()) return 0;
  // The low nibble of an IPv4 first byte counts 32-bit words: 0x45 gives 5 * 4 = 20, so the
  // checksum is read at offset 26. The IPv6 header is a fixed 40 bytes, which puts it at 46.
  const size_t ipLen = (packet[0] >> 4) == 4 ? size_t(packet[0] & 0x0f) * 4 : 40;
  if (packet.size() < ipLen + 8) return 0;
  return layers::Load16(packet, ipLen + 6);
}

}  // namespace

// An address slice that can't be converted becomes a default IPAddr here; the constructor reports
// no error.
udpCodec::udpCodec(UDPv4& config)
    : config_(config),
      target_(common::UnmappedAddrFromSlice(config.Target).value_or(IPAddr())),
      srcIP_(common::UnmappedAddrFromSlice(config.srcIP).value_or(IPAddr())) {}

Result<uint16_t> udpCodec::KeyFor(uint8_t ttl) {
  return target_.Is6() ? ProbeIDv6(ttl) : ProbeIDv4(ttl);
}

// The id goes unused because the packet is built from the TTL alone. KeyFor must therefore yield
// the same ID that createRawUDPBuffer writes, or replies will not match.
Result<layers::Bytes> udpCodec::Encode(uint8_t ttl, const uint16_t& /*id*/) {
  auto probe =
      config_.createRawUDPBuffer(srcIP_, config_.srcPort, target_, config_.TargetPort, ttl);
  if (!probe) {
    return Fail(errors::Wrapf(probe.error(), "udpDriver SendProbe failed to createRawUDPBuffer: {}",
                              probe.error()));
  }
  return probe->Packet;
}

void udpCodec::LogProbe(uint8_t ttl, const uint16_t& id, layers::Bytes packet) const {
  log::Tracef("sending probe with ttl={}, packetID={}, checksum={}", ttl, id, udpChecksum(packet));
}

Result<std::optional<common::CodecReply<uint16_t>>> udpCodec::Classify(
    const packets::FrameParser& p, std::string* why) const {
  const layers::LayerKind transport = p.GetTransportLayer();
  if (transport != layers::LayerKind::kICMPv4 && transport != layers::LayerKind::kICMPv6) {
    return common::NotOurs(why, "udpDriver ignored a frame that is not ICMP");
  }
  // Time exceeded in transit and destination unreachable only; fragment reassembly
  // time-outs and informational messages are not answers to a probe.
  if (!p.IsTTLExceeded() && !p.IsDestinationUnreachable()) {
    return common::NotOurs(why, "udpDriver ignored an ICMP message that answers no probe");
  }
  auto info = p.GetICMPInfo();
  if (!info) return common::NotOurs(why, "udpDriver failed to get ICMP info: {}", info.error());
  // 17 is the IP protocol number of UDP.
  if (!common::QuotesProtocol("udpDriver", *info, 17, why)) return std::nullopt;
  auto quoted = packets::ParseUDPFirstBytes(info->QuotedPayload);
  if (!quoted)
    return common::NotOurs(why, "udpDriver failed to parse UDP info: {}", quoted.error());

  // KeyFor takes only the TTL, so the ID is not enough to tell runs apart; the quoted addresses
  // and ports do that.
  if (!common::QuotesFlow("udpDriver", info->QuotedPair, quoted->SrcPort, quoted->DstPort,
                          AddrPort(srcIP_, config_.srcPort), AddrPort(target_, config_.TargetPort),
                          config_.LoosenICMPSrc, why)) {
    return std::nullopt;
  }
  // The outer source decides IsDest, not the ICMP type: a destination unreachable sent by a router
  // on the way leaves it false.
  return common::CodecReply<uint16_t>{
      .ProbeKey = info->QuotedPacketID,
      .From = info->OuterPair.SrcAddr,
      .IsDest = info->OuterPair.SrcAddr == target_,
      .Detail = common::ICMPErrorDetail(p, *info, quoted->SrcPort, quoted->DstPort,
                                        info->QuotedPacketID, 0),
  };
}

std::string udpCodec::Unmatched(const common::CodecReply<uint16_t>& reply) const {
  return fmt::format("couldn't find probe matching packetID={}", reply.ProbeKey);
}

// The target is unmapped again here because these arguments are evaluated before the base class,
// and any codec in it, is constructed.
udpDriver::udpDriver(UDPv4& config, std::shared_ptr<packets::Sink> sink,
                     std::shared_ptr<packets::Source> source)
    : CodecDriver(
          common::EngineConfig{
              .Name = "udpDriver",
              .Info = {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kUDP},
              .WriteTo = AddrPort(common::UnmappedAddrFromSlice(config.Target).value_or(IPAddr()),
                                  config.TargetPort),
              .BufferSize = kReceiveBufferSize,
              .CloseOrder = packets::ProbeIO::CloseOrder::kSinkFirst,
              .DuplicateText =
                  "udpDriver Sendprobe tried to sent the same probe ID twice for ttl={}",
              .WriteFailedText = "udpDriver SendProbe failed to write packet: {}",
          },
          std::move(sink), std::move(source), config) {}

}  // namespace trelvik::udp
