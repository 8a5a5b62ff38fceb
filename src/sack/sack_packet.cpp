/*
 * Turns the state learned from the handshake and a TTL into one encoded probe. generatePacketV4
 * checks the addresses and fills a field record, then generateV4 encodes that record into the
 * caller's buffer. The timestamp advance is computed apart, from the connection's age, and passed
 * in as tsAhead, so building a packet reads no clock.
 */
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
  // With TTLs from 1 up, the byte at localInitSeq is never sent. That hole makes each probe
  // out-of-order data, which a SACK receiver reports in blocks instead of advancing its
  // acknowledgement.
  f.TCP = layers::TCPFields{.src_port = srcPort,
                            .dst_port = dstPort,
                            .seq = state.localInitSeq + ttl,
                            .ack = state.localInitAck,
                            .flags = layers::kTCPPsh | layers::kTCPAck,
                            .window = kProbeWindow,
                            .urgent = 0};
  if (state.hasTS) {
    // Timestamps (kind 8, length 10), then two NOPs: 12 bytes, no padding needed.
    layers::MutableBytes o(f.options);
    o[0] = layers::kTCPOptTimestamps;
    o[1] = 10;
    // Unsigned arithmetic wraps modulo 2^32, as TCP timestamps do.
    layers::Store32(o, 2, state.tsValue + tsAhead + ttl);
    layers::Store32(o, 6, state.tsEcr);
    o[10] = layers::kTCPOptNop;
    o[11] = layers::kTCPOptNop;
    f.optionsLen = 12;
  }
  f.payload = ttl;
  return f;
}

Result<layers::Bytes> sackPacketGen::generateV4(layers::Buffer& buf, uint8_t ttl,
                                                uint32_t tsAhead) const {
  auto fields = generatePacketV4(ttl, tsAhead);
  if (!fields) return Fail(fields.error());
  // The payload array and the option bytes inside `fields` must live until EncodeTCP returns; the
  // result views only `buf`.
  const uint8_t payload[1] = {fields->payload};
  auto enc = layers::EncodeTCP(buf, fields->IP, fields->tcpFields(), payload);
  if (!enc) {
    return Fail(errors::Wrapf(enc.error(), "failed to serialize packet: {}", enc.error()));
  }
  return enc->packet;
}

}  // namespace trelvik::sack
