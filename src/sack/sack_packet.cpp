#include "sack/sack_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "layers/tcp.h"

namespace trelvik::sack {

uint32_t tsValueOffsetFor(Duration sinceDial) {
  constexpr int64_t kSpareMs = 5;
  // Far beyond any handshake the run waits for; keeps the sum in 32 bits.
  constexpr int64_t kMaxMs = int64_t{1} << 30;
  // Rounds up, so a fraction of a millisecond counts as a whole one: 45 ms + 1 ns becomes 46 and
  // yields 51, where truncation would yield 50.
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(sinceDial).count();
  return static_cast<uint32_t>(std::clamp(ms + kSpareMs, int64_t{kTSValueOffset}, kMaxMs));
}

namespace {

// The segment of the probe for `ttl`, the same in both families: PSH+ACK at localInitSeq +
// ttl, the timestamps when the connection uses them, the byte `ttl`.
template <class IPFields>
void fillSegment(const sackPacketGen& g, uint8_t ttl, uint32_t tsAhead, probeFields<IPFields>& f) {
  f.TCP = layers::TCPFields{.src_port = g.srcPort,
                            .dst_port = g.dstPort,
                            .seq = g.state.localInitSeq + ttl,
                            .ack = g.state.localInitAck,
                            .flags = layers::kTCPPsh | layers::kTCPAck,
                            .window = kProbeWindow,
                            .urgent = 0};
  if (g.state.hasTS) {
    // Timestamps (kind 8, length 10), then two NOPs: 12 bytes, no padding needed.
    layers::MutableBytes o(f.options);
    o[0] = layers::kTCPOptTimestamps;
    o[1] = 10;
    layers::Store32(o, 2, g.state.tsValue + tsAhead + ttl);
    layers::Store32(o, 6, g.state.tsEcr);
    o[10] = layers::kTCPOptNop;
    o[11] = layers::kTCPOptNop;
    f.optionsLen = 12;
  }
  f.payload = ttl;
}

template <class IPFields>
Result<layers::Bytes> encode(layers::Buffer& buf, const probeFields<IPFields>& f) {
  const uint8_t payload[1] = {f.payload};
  auto enc = layers::EncodeTCP(buf, f.IP, f.tcpFields(), payload);
  if (!enc) {
    return Fail(errors::Wrapf(enc.error(), "failed to serialize packet: {}", enc.error()));
  }
  return enc->packet;
}

Error generateError(const Error& inner) {
  return errors::Wrapf(inner, "failed to generate packet: {}", inner);
}

}  // namespace

Result<probeFieldsV4> sackPacketGen::generatePacketV4(uint8_t ttl, uint32_t tsAhead) const {
  for (const IPAddr* a : {&srcAddr, &dstAddr}) {
    if (!a->Is4()) {
      const Error inner = errors::New(fmt::format("address {} is not IPv4", *a));
      const Error checksum =
          errors::Wrapf(inner, "failed to set network layer for checksum: {}", inner);
      return Fail(errors::Wrapf(checksum, "failed to generate packet: {}", checksum));
    }
  }

  probeFieldsV4 f;
  f.IP = layers::IPv4Fields{.tos = 0,
                            .id = kProbePacketID,
                            .flags = 0,
                            .frag_offset = 0,
                            .ttl = ttl,
                            .src = srcAddr.As4(),
                            .dst = dstAddr.As4()};
  fillSegment(*this, ttl, tsAhead, f);
  return f;
}

Result<layers::Bytes> sackPacketGen::generateV4(layers::Buffer& buf, uint8_t ttl,
                                                uint32_t tsAhead) const {
  auto fields = generatePacketV4(ttl, tsAhead);
  if (!fields) return Fail(fields.error());
  return encode(buf, *fields);
}

Result<probeFieldsV6> sackPacketGen::generatePacketV6(uint8_t ttl, uint32_t tsAhead) const {
  for (const IPAddr* a : {&srcAddr, &dstAddr}) {
    if (!a->Is6() || a->Is4In6()) {
      return Fail(generateError(errors::New(fmt::format("address {} is not IPv6", *a))));
    }
  }
  probeFieldsV6 f;
  f.IP = layers::IPv6Fields{.traffic_class = 0,
                            .flow_label = 0,
                            .hop_limit = ttl,
                            .src = srcAddr.As16(),
                            .dst = dstAddr.As16()};
  fillSegment(*this, ttl, tsAhead, f);
  return f;
}

Result<layers::Bytes> sackPacketGen::generate(layers::Buffer& buf, uint8_t ttl,
                                              uint32_t tsAhead) const {
  if (!srcAddr.IsValid() || !dstAddr.IsValid() || srcAddr.Is4() != dstAddr.Is4()) {
    return Fail(generateError(errors::New(
        fmt::format("source {} and destination {} are not of one family", srcAddr, dstAddr))));
  }
  if (srcAddr.Is4()) return generateV4(buf, ttl, tsAhead);
  auto fields = generatePacketV6(ttl, tsAhead);
  if (!fields) return Fail(fields.error());
  return encode(buf, *fields);
}

}  // namespace trelvik::sack
