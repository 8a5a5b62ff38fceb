#include "tcp/tcp_driver.h"

#include <fmt/format.h>

#include <string>

#include "common/utils.h"
#include "layers/kind.h"
#include "layers/tcp.h"
#include "log/log.h"
#include "packets/packetid_alloc.h"
#include "tcp/utils.h"

namespace trelvik::tcp {
namespace {

// Bytes that yield no address become a default IPAddr instead of an error.
IPAddr unmapped(std::span<const uint8_t> b) {
  return common::UnmappedAddrFromSlice(b).value_or(IPAddr());
}

// The record form of an address pair in trace lines: "{SrcAddr:a DstAddr:b}".
std::string formatPair(const packets::IPPair& p) {
  return fmt::format("{{SrcAddr:{} DstAddr:{}}}", p.SrcAddr, p.DstAddr);
}

}  // namespace

tcpCodec::tcpCodec(TCPv4& config, uint16_t basePacketID, uint32_t seqNum,
                   std::function<uint32_t()> random)
    : config_(config),
      target_(unmapped(config.Target)),
      srcIP_(unmapped(config.srcIP)),
      basePacketID_(basePacketID),
      seqNum_(seqNum),
      random_(random ? std::move(random) : std::function<uint32_t()>(randomUint32)) {}

Result<probeKey> tcpCodec::KeyFor(uint8_t ttl) {
  // IPv6 has no identification, and an ICMPv6 error quotes 0 for it: a probe over IPv6 is
  // told by its sequence number alone, one per TTL in normal mode (the flow stays the same:
  // the sequence number is no part of it).
  if (target_.Is6()) {
    return probeKey{0, config_.ParisTracerouteMode ? random_() : seqNum_ + ttl};
  }
  if (config_.ParisTracerouteMode) return probeKey{kParisPacketID, random_()};
  return probeKey{static_cast<uint16_t>(basePacketID_ + ttl), seqNum_};
}

Result<layers::Bytes> tcpCodec::Encode(uint8_t ttl, const probeKey& key) {
  auto packet = config_.createRawTCPSynBuffer(key.packetID, key.seqNum, ttl);
  if (!packet) {
    return Fail(errors::Wrapf(
        packet.error(), "tcpDriver SendProbe failed to createRawTCPSynBuffer: {}", packet.error()));
  }
  return *packet;
}

void tcpCodec::LogProbe(uint8_t ttl, const probeKey& key, layers::Bytes /*packet*/) const {
  log::Tracef("sending probe with ttl={}, packetID={}, seqNum={}", ttl, key.packetID, key.seqNum);
}

Result<std::optional<common::CodecReply<probeKey>>> tcpCodec::Classify(
    const packets::FrameParser& p, std::string* why) const {
  const layers::LayerKind transport = p.GetTransportLayer();
  if (transport == layers::LayerKind::kTCP) {
    auto ipPair = p.GetIPPair();
    if (!ipPair) return common::NotOurs(why, "tcpDriver failed to get IP pair: {}", ipPair.error());
    // A direct answer from the target: SYN-ACK (port open) or RST (port closed).
    const layers::TCP& tcp = p.TCP;
    if (!tcp.Has(layers::kTCPSyn | layers::kTCPAck) && !tcp.Has(layers::kTCPRst)) {
      return common::NotOurs(why,
                             "tcpDriver ignored a TCP segment that is neither SYN-ACK nor RST");
    }
    const packets::IPPair expected = ExpectedIPPair();
    if (*ipPair != expected) {
      return common::NotOurs(
          why, "tcpDriver ignored packet which had another IP pair: expected={}, actual={}",
          formatPair(expected), formatPair(*ipPair));
    }
    if (tcp.src_port() != config_.DestPort) {
      return common::NotOurs(
          why, "tcpDriver ignored packet which had another srcPort: expected={}, actual={}",
          config_.DestPort, tcp.src_port());
    }
    if (tcp.dst_port() != config_.srcPort) {
      return common::NotOurs(
          why, "tcpDriver ignored packet which had another dstPort: expected={}, actual={}",
          config_.srcPort, tcp.dst_port());
    }
    // The serial scheduler has one probe out at a time, so the answer is the newest
    // probe's. A segment with ACK must acknowledge that probe's sequence number; a bare
    // RST acknowledges nothing.
    const bool acks = tcp.Has(layers::kTCPAck);
    const uint32_t acked = acks ? tcp.ack() - 1 : 0;  // wraps like the sequence space
    return common::CodecReply<probeKey>{
        .ProbeKey = probeKey{0, acked},
        .Match = acks ? common::ReplyMatch::kNewestWithKey : common::ReplyMatch::kNewest,
        .From = ipPair->SrcAddr,
        .IsDest = true,
        .Detail = common::DirectDetail(p, false, 0, acked),
    };
  }

  if (transport != layers::LayerKind::kICMPv4 && transport != layers::LayerKind::kICMPv6) {
    return common::NotOurs(why, "tcpDriver ignored a frame that is neither TCP nor ICMP");
  }
  // Time exceeded in transit and destination unreachable only; fragment reassembly
  // time-outs and informational messages are not answers to a probe.
  const bool unreachable = p.IsDestinationUnreachable();
  if (!p.IsTTLExceeded() && !unreachable) {
    return common::NotOurs(why, "tcpDriver ignored an ICMP message that answers no probe");
  }
  auto info = p.GetICMPInfo();
  if (!info) return common::NotOurs(why, "tcpDriver failed to get ICMP info: {}", info.error());
  if (!common::QuotesProtocol("tcpDriver", *info, 6, why)) return std::nullopt;
  auto quoted = packets::ParseTCPFirstBytes(info->QuotedPayload);
  if (!quoted)
    return common::NotOurs(why, "tcpDriver failed to parse TCP info: {}", quoted.error());

  if (!common::QuotesFlow("tcpDriver", info->QuotedPair, quoted->SrcPort, quoted->DstPort,
                          AddrPort(srcIP_, config_.srcPort), AddrPort(target_, config_.DestPort),
                          config_.LoosenICMPSrc, why)) {
    return std::nullopt;
  }
  return common::CodecReply<probeKey>{
      .ProbeKey = probeKey{info->QuotedPacketID, quoted->Seq},
      .Match = common::ReplyMatch::kKey,
      .From = info->OuterPair.SrcAddr,
      // A router's time exceeded is a hop on the way; the target refusing the probe is
      // the end of the path.
      .IsDest = unreachable && info->OuterPair.SrcAddr == target_,
      .Detail = common::ICMPErrorDetail(p, *info, quoted->SrcPort, quoted->DstPort,
                                        info->QuotedPacketID, quoted->Seq),
  };
}

bool tcpCodec::SameProbe(const probeKey& sent, const probeKey& reply) const {
  return sent.seqNum == reply.seqNum;
}

std::string tcpCodec::Unmatched(const common::CodecReply<probeKey>& reply) const {
  switch (reply.Match) {
    case common::ReplyMatch::kKey:
      return fmt::format("couldn't find probe matching packetID={} and seqNum={}",
                         reply.ProbeKey.packetID, reply.ProbeKey.seqNum);
    case common::ReplyMatch::kNewestWithKey:
      // In Paris mode every probe has its own sequence number: a late answer to an older
      // probe is expected, not worth a warning.
      if (config_.ParisTracerouteMode) return {};
      return fmt::format("got ack flag but couldn't find probe matching seqNum={}",
                         reply.ProbeKey.seqNum);
    case common::ReplyMatch::kNewest:
      break;
  }
  // A bare RST before any probe was sent: nothing it could answer.
  return {};
}

tcpDriver::tcpDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                     std::shared_ptr<packets::Source> source, uint16_t basePacketID,
                     uint32_t seqNum, std::function<uint32_t()> random)
    : CodecDriver(
          common::EngineConfig{
              .Name = "tcpDriver",
              .Info = {.SupportsParallel = false, .Protocol = common::ProbeProtocol::kTCP},
              .WriteTo = AddrPort(unmapped(config.Target), config.DestPort),
              .BufferSize = kReceiveBufferSize,
              .CloseOrder = packets::ProbeIO::CloseOrder::kSinkFirst,
              // Paris mode may draw a sequence number twice; the first probe with it keeps
              // its ICMP answers.
              .DuplicateText = {},
              .WriteFailedText = "tcpDriver SendProbe failed to write packet: {}",
          },
          std::move(sink), std::move(source), config, basePacketID, seqNum, std::move(random)) {}

// Outside Paris mode this draws one sequence number for the whole run and asks for a packet ID
// base with MaxTTL, since IDs are the base plus the TTL. In Paris mode both stay 0, because
// SendProbe doesn't read them.
std::unique_ptr<tcpDriver> newTCPDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                                        std::shared_ptr<packets::Source> source) {
  uint16_t basePacketID = 0;
  uint32_t seqNum = 0;
  if (!config.ParisTracerouteMode) {
    basePacketID = packets::AllocPacketID(config.MaxTTL);
    seqNum = randomUint32();
  }
  return std::make_unique<tcpDriver>(config, std::move(sink), std::move(source), basePacketID,
                                     seqNum, randomUint32);
}

}  // namespace trelvik::tcp
