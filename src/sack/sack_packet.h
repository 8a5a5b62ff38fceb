// Probe packets of the SACK traceroute: what the captured handshake taught about the TCP
// connection, and the builder of the one-byte data segments written into it, one per TTL.
// The builder is a plain value holding the connection's two ends and that state; the
// caller owns the encoding buffer. Const use is thread-safe; a Buffer is one thread's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "layers/bytes.h"
#include "layers/encode.h"

namespace trelvik::sack {

// The IPv4 identification of every probe.
inline constexpr uint16_t kProbePacketID = 41821;
// The receive window every probe advertises.
inline constexpr uint16_t kProbeWindow = 1024;
// Bytes on the wire of one probe with and without the timestamps option.
inline constexpr size_t kProbeLenTS = 53;
inline constexpr size_t kProbeLenNoTS = 41;
// Added to the local end's own timestamp (echoed in the SYN-ACK) so that our segments
// never carry an older timestamp than the kernel's own ones the target has seen.
inline constexpr uint32_t kTSValueOffset = 50;

// What the probes' TSval adds to the SYN's own (the SYN-ACK's TSecr), given how long the
// handshake took from just before the dial to its end (zero when unknown). The system's
// acknowledgement of the SYN-ACK carries its timestamp clock (milliseconds) up to that
// much past the SYN's, and the target drops any later segment stamped more than one tick
// before it (PAWS, RFC 7323) with a bare acknowledgement and no SACK blocks. So a
// handshake slower than the fixed offset allows (a target over about 45 ms away) moves the
// offset past it, with a few milliseconds to spare; a quicker one keeps kTSValueOffset.
uint32_t tsValueOffsetFor(Duration handshake);

// What the SYN-ACK taught. Set once per run, then only read.
struct sackTCPState {
  uint32_t localInitSeq = 0;  // the SYN-ACK's ack number: our first data byte's sequence
  uint32_t localInitAck = 0;  // the SYN-ACK's sequence number + 1: what we acknowledge
  bool hasTS = false;         // the SYN-ACK carried timestamps
  uint32_t tsValue = 0;       // the SYN-ACK's TSecr (our own clock echoed) + tsValueOffsetFor
  uint32_t tsEcr = 0;         // the SYN-ACK's TSval

  friend bool operator==(const sackTCPState&, const sackTCPState&) = default;
};

// The header fields of one probe before encoding. The TCP options live in `options`;
// tcpFields() returns the TCP header with its option view pointing there, so the record
// must stay put while that view is used.
struct probeFieldsV4 {
  layers::IPv4Fields IP;
  layers::TCPFields TCP;  // options left empty: use tcpFields()
  std::array<uint8_t, 12> options{};
  size_t optionsLen = 0;
  uint8_t payload = 0;

  layers::TCPFields tcpFields() const {
    layers::TCPFields t = TCP;
    t.options = layers::Bytes(options.data(), optionsLen);
    return t;
  }
};

// Builds the probes of one run: from (srcAddr, srcPort), the local end of the connection,
// to (dstAddr, dstPort), the target.
struct sackPacketGen {
  IPAddr srcAddr;
  IPAddr dstAddr;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  sackTCPState state;

  // The headers of the probe for `ttl`: PSH+ACK, sequence localInitSeq + ttl, one payload
  // byte equal to ttl, timestamps (TSval tsValue + ttl, TSecr tsEcr) then two NOPs when
  // the connection uses timestamps. Fails, with "failed to generate packet: failed to set
  // network layer for checksum: ...", when an address is not IPv4.
  Result<probeFieldsV4> generatePacketV4(uint8_t ttl) const;
  // The encoded probe for `ttl`, a view of `buf` valid until `buf` is written again.
  // Encoding failures read "failed to serialize packet: ...".
  Result<layers::Bytes> generateV4(layers::Buffer& buf, uint8_t ttl) const;
};

}  // namespace trelvik::sack
