#include "sack/sack_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "layers/icmp.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::sack {
namespace {

using common::CodecReply;
using layers::LayerKind;

using Classified = std::optional<CodecReply<uint8_t>>;

const Error& errNotHandshaken() {
  static const Error err = errors::New("sackDriver hasn't finished ReadHandshake()");
  return err;
}

Error handshakeTimedOut() { return errors::New("sackDriver readHandshake timed out"); }

}  // namespace

Result<sackBlock> getMinSack(uint32_t localInitSeq, const layers::TCPOptions& options) {
  sackBlock min{UINT32_MAX, UINT32_MAX};
  bool found = false;
  for (const layers::TCPOption& opt : options) {
    if (opt.kind != layers::kTCPOptSACK) continue;
    // Blocks of 8 bytes (left edge, right edge); a shorter tail is ignored.
    for (size_t at = 0; at + 8 <= opt.data.size(); at += 8) {
      const uint32_t left = layers::Load32(opt.data, at) - localInitSeq;
      if (!found || left < min.Left) {
        min = sackBlock{left, layers::Load32(opt.data, at + 4) - localInitSeq};
      }
      found = true;
    }
  }
  if (!found) return Fail(errors::New("sackDriver found no SACK options"));
  return min;
}

sackCodec::sackCodec(const IPAddr& localAddr, const Params& params, const Clock& clock)
    : localAddr_(localAddr.Unmap()),
      target_(params.Target.Addr().Unmap()),
      params_(params),
      clock_(clock) {
  // Room for the larger probe, so that sending never allocates; without it the buffer
  // just grows on the first send.
  (void)sendBuf_.Reserve(kProbeLenTS6);
}

void sackCodec::setState(const sackTCPState& state) {
  state_ = state;
  gen_ = packetGen();
}

sackPacketGen sackCodec::packetGen() const {
  return sackPacketGen{.srcAddr = localAddr_,
                       .dstAddr = target_,
                       .srcPort = localPort_,
                       .dstPort = params_.Target.Port(),
                       .state = state_.value_or(sackTCPState{})};
}

Result<uint8_t> sackCodec::KeyFor(uint8_t ttl) {
  if (!gen_) return Fail(errNotHandshaken());
  const auto& pp = params_.ParallelParams;
  if (ttl < pp.MinTTL || ttl > pp.MaxTTL) {
    return Fail(errors::New(fmt::format("sackDriver asked to send invalid TTL {}", ttl)));
  }
  return ttl;
}

Result<layers::Bytes> sackCodec::Encode(uint8_t ttl, const uint8_t& /*key*/) {
  // Read after the engine stored the probe's time on the same clock: never earlier, so
  // the timestamp is never behind the one that time calls for.
  const uint32_t tsAhead =
      dialStart_ ? tsValueOffsetFor(clock_.Now() - *dialStart_) - kTSValueOffset : 0;
  auto packet = gen_->generate(sendBuf_, ttl, tsAhead);
  if (!packet) {
    return Fail(
        errors::Wrapf(packet.error(), "sackDriver failed to generate packet: {}", packet.error()));
  }
  return *packet;
}

void sackCodec::LogProbe(uint8_t /*ttl*/, const uint8_t& /*key*/, layers::Bytes packet) const {
  log::TraceFunc([&] { return fmt::format("sending packet: {:02x}\n", fmt::join(packet, "")); });
}

Result<void> sackCodec::CanReceive() const {
  if (!state_) return Fail(errNotHandshaken());
  return {};
}

std::optional<uint8_t> sackCodec::ttlOf(uint32_t relSeq) const {
  const auto& pp = params_.ParallelParams;
  if (relSeq < pp.MinTTL || relSeq > pp.MaxTTL) return std::nullopt;
  return static_cast<uint8_t>(relSeq);
}

Result<Classified> sackCodec::Classify(const packets::FrameParser& p, std::string* why) const {
  if (!state_) return Fail(errNotHandshaken());
  auto pair = p.GetIPPair();
  if (!pair) return common::NotOurs(why, "sackDriver failed to get IP pair: {}", pair.error());
  const LayerKind transport = p.GetTransportLayer();
  if (transport == LayerKind::kTCP) return classifyAck(p, *pair, why);
  // A router answers in the family of the probe it drops.
  const LayerKind icmp = target_.Is4() ? LayerKind::kICMPv4 : LayerKind::kICMPv6;
  if (transport == icmp && p.IsTTLExceeded()) return classifyICMP(p, *pair, why);
  // Destination unreachable, the other family's ICMP, other protocols.
  return common::NotOurs(why, "sackDriver ignored a frame that is neither TCP nor {} time exceeded",
                         target_.Is4() ? "ICMPv4" : "ICMPv6");
}

Result<Classified> sackCodec::classifyAck(const packets::FrameParser& p,
                                          const packets::IPPair& pair, std::string* why) const {
  const layers::TCP& tcp = p.TCP;
  const uint16_t targetPort = params_.Target.Port();
  if (pair.SrcAddr != target_ || pair.DstAddr != localAddr_ || tcp.src_port() != targetPort ||
      tcp.dst_port() != localPort_) {
    return common::NotOurs(
        why,
        "sackDriver ignored a TCP segment of another connection: expected={}->{}, "
        "actual={}->{}",
        AddrPort(target_, targetPort), AddrPort(localAddr_, localPort_),
        AddrPort(pair.SrcAddr, tcp.src_port()), AddrPort(pair.DstAddr, tcp.dst_port()));
  }
  if ((tcp.flags() & (layers::kTCPSyn | layers::kTCPFin | layers::kTCPRst)) != 0) {
    return common::NotOurs(why, "sackDriver ignored a segment with SYN, FIN or RST (flags {:#x})",
                           tcp.flags());
  }
  auto edge = getMinSack(state_->localInitSeq, tcp.Options());
  // Data the target sends on its own (a service's greeting) acknowledges nothing we sent;
  // only a bare acknowledgement without blocks says the target does not SACK.
  if (!edge && !tcp.payload().empty()) {
    return common::NotOurs(
        why, "sackDriver ignored {} bytes of data the target sent without SACK blocks",
        tcp.payload().size());
  }
  if (!edge) {
    // The target agreed to SACK in its SYN-ACK but acknowledges out-of-order data
    // without it: nothing this method can measure.
    return Fail(NotSupportedError::New(errors::Wrapf(
        edge.error(), "endpoint returned SACK-permitted but found no SACK options: {}",
        edge.error())));
  }
  const std::optional<uint8_t> ttl = ttlOf(edge->Left);
  if (!ttl) {
    return common::NotOurs(
        why, "sackDriver ignored an answer for an invalid relative sequence number {}", edge->Left);
  }
  // Each probe is one byte at its TTL's offset, so a block of ours ends after the byte of
  // a probe sent: a right edge past MaxTTL + 1 (or not past its left edge) acknowledges
  // bytes nobody sent, and the engine checks that the last byte's probe went out.
  const std::optional<uint8_t> last = ttlOf(edge->Right - 1);
  if (edge->Right <= edge->Left || !last) {
    return common::NotOurs(
        why, "sackDriver ignored a SACK block past the bytes sent: relative edges {}-{}",
        edge->Left, edge->Right);
  }
  return CodecReply<uint8_t>{
      .ProbeKey = *ttl,
      .Match = common::ReplyMatch::kKey,
      .AlsoSent = *last,
      .From = pair.SrcAddr,
      .IsDest = true,
      .Detail = common::DirectDetail(p, /*icmp=*/false, 0, state_->localInitSeq + edge->Left),
  };
}

Classified sackCodec::classifyICMP(const packets::FrameParser& p, const packets::IPPair& pair,
                                   std::string* why) const {
  auto info = p.GetICMPInfo();
  if (!info) return common::NotOurs(why, "sackDriver failed to get ICMP info: {}", info.error());
  if (!common::QuotesProtocol("sackDriver", *info, 6, why)) return std::nullopt;
  auto quoted = packets::ParseTCPFirstBytes(info->QuotedPayload);
  if (!quoted)
    return common::NotOurs(why, "sackDriver failed to parse TCP info: {}", quoted.error());

  const uint16_t targetPort = params_.Target.Port();
  if (info->QuotedPair.DstAddr != target_ || quoted->DstPort != targetPort) {
    return common::NotOurs(why, "icmp dst mismatch. expected: {} actual: {}",
                           AddrPort(target_, targetPort),
                           AddrPort(info->QuotedPair.DstAddr, quoted->DstPort));
  }
  // The quoted source is the probe's own unless a NAT on the way rewrote it; a run that
  // crosses one asks for LoosenICMPSrc and matches by destination and sequence alone.
  if (!params_.LoosenICMPSrc &&
      (info->QuotedPair.SrcAddr != localAddr_ || quoted->SrcPort != localPort_)) {
    return common::NotOurs(why, "icmp src mismatch. expected: {} actual: {}",
                           AddrPort(localAddr_, localPort_),
                           AddrPort(info->QuotedPair.SrcAddr, quoted->SrcPort));
  }

  const uint32_t relSeq = quoted->Seq - state_->localInitSeq;
  const std::optional<uint8_t> ttl = ttlOf(relSeq);
  if (!ttl) {
    return common::NotOurs(
        why, "sackDriver ignored an answer for an invalid relative sequence number {}", relSeq);
  }
  return CodecReply<uint8_t>{
      .ProbeKey = *ttl,
      .Match = common::ReplyMatch::kKey,
      .From = pair.SrcAddr,
      .IsDest = pair.SrcAddr == target_,
      .Detail = common::ICMPErrorDetail(p, *info, quoted->SrcPort, quoted->DstPort, 0, quoted->Seq),
  };
}

std::string sackCodec::Unmatched(const CodecReply<uint8_t>& reply) const {
  return fmt::format(
      "sackDriver found no probe sent for relative sequence "
      "number {}",
      reply.ProbeKey);
}

sackDriver::sackDriver(const IPAddr& localAddr, std::shared_ptr<packets::Sink> sink,
                       std::shared_ptr<packets::Source> source, const Params& params,
                       const Clock& clock)
    : CodecDriver(
          common::EngineConfig{
              .Name = "sackDriver",
              .Info = {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kTCP},
              .WriteTo = AddrPort(params.Target.Addr().Unmap(), params.Target.Port()),
              .BufferSize = kReceiveBufferSize,
              .CloseOrder = packets::ProbeIO::CloseOrder::kSourceFirst,
              .DuplicateText = "sackDriver asked to send probe for TTL {} but it was already sent",
              .WriteFailedText = "sackDriver failed to WriteToIP: {}",
              .SendClock = &clock,
          },
          std::move(sink), std::move(source), localAddr, params, clock),
      clock_(clock) {}

sackDriver::~sackDriver() { Close(); }

void sackDriver::Close() {
  // The connection goes first: the target sees its end while the capture still runs.
  conn_.Close();
  (void)CodecDriver::Close();
}

Result<void> sackDriver::ReadHandshake(uint16_t localPort) {
  return ReadHandshake(Background(), localPort);
}

Result<void> sackDriver::ReadHandshake(const ContextPtr& ctx, uint16_t localPort) {
  codec().setLocalPort(localPort);
  const SteadyTime deadline = std::chrono::steady_clock::now() + kHandshakeReadTimeout;
  while (!codec().state()) {
    if (auto err = ctx->Err()) {
      return Fail(errors::Wrapf(*err, "sackDriver readHandshake: {}", *err));
    }
    const SteadyTime sliceEnd =
        std::min(deadline, std::chrono::steady_clock::now() + kHandshakePollSlice);
    if (auto d = io().SetDeadline(sliceEnd); !d) return Fail(d.error());
    auto r = io().ReadAndParse();
    if (!r) {
      const Error& err = r.error();
      // A passed slice is reported as a deadline by some sources and as "no packet" by others (the
      // driver-backed one); only the overall deadline ends the wait.
      if (errors::Is(err, ErrDeadlineExceeded()) || common::CheckProbeRetryable(err)) {
        if (std::chrono::steady_clock::now() >= deadline) return Fail(handshakeTimedOut());
        continue;
      }
      return Fail(errors::Wrapf(err, "sackDriver failed to readAndParse: {}", err));
    }
    if (auto h = handleHandshake(); !h) {
      return Fail(
          errors::Wrapf(h.error(), "sackDriver failed to handleHandshakeLayers: {}", h.error()));
    }
  }
  return {};
}

Result<void> sackDriver::handleHandshake() {
  const packets::FrameParser& p = parser();
  const IPAddr& target = codec().target();
  auto pair = p.GetIPPair();
  if (!pair) {
    return Fail(errors::Wrapf(pair.error(), "sackDriver failed to get IP pair: {}", pair.error()));
  }
  if (p.GetTransportLayer() != LayerKind::kTCP) return {};
  if (pair->SrcAddr != target || pair->DstAddr != codec().localAddr()) return {};

  const layers::TCP& tcp = p.TCP;
  const uint16_t targetPort = codec().targetPort();
  const uint16_t localPort = codec().localPort();
  if (tcp.src_port() != targetPort || tcp.dst_port() != localPort) {
    log::Debugf("bad ports, {} != {}, {} != {}", targetPort, tcp.src_port(), localPort,
                tcp.dst_port());
    return {};
  }
  if (!tcp.Has(layers::kTCPSyn | layers::kTCPAck)) return {};

  sackTCPState st;
  bool sackOffered = false;
  for (const layers::TCPOption& opt : tcp.Options()) {
    log::Tracef("handleHandshake saw option {}", layers::TCPOptionName(opt.kind));
    if (opt.kind == layers::kTCPOptSACKPermitted) {
      sackOffered = true;
    } else if (opt.kind == layers::kTCPOptTimestamps) {
      if (opt.data.size() < 8) {
        return Fail(errors::New("sackDriver found truncated timestamps option"));
      }
      st.hasTS = true;
      st.tsEcr = layers::Load32(opt.data, 0);
      st.tsValue = layers::Load32(opt.data, 4) + kTSValueOffset;
    }
  }
  if (!sackOffered) {
    return Fail(NotSupportedError::New(errors::New(
        fmt::format("SACK not supported by the target {} (missing SACK-permitted option)",
                    AddrPort(target, targetPort)))));
  }
  st.localInitSeq = tcp.ack();
  st.localInitAck = tcp.seq() + 1;
  codec().setState(st);
  return {};
}

std::unique_ptr<sackDriver> newSackDriver(const IPAddr& localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source,
                                          const Params& params, const Clock& clock) {
  return std::make_unique<sackDriver>(localAddr, std::move(sink), std::move(source), params, clock);
}

}  // namespace trelvik::sack
