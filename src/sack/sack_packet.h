// Probe packets of the SACK traceroute: what the captured handshake taught about the TCP
// connection, and the builder of the one-byte data segments written into it, one per TTL,
// each behind its own IPv4 or IPv6 header.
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
// The same over IPv6: the same segment behind a 40-byte header.
inline constexpr size_t kProbeLenTS6 = 73;
inline constexpr size_t kProbeLenNoTS6 = 61;
// The least that is added to the local end's own timestamp (echoed in the SYN-ACK), so
// that our segments never carry an older timestamp than the kernel's own ones the target
// has seen; tsValueOffsetFor raises it as the connection ages.
inline constexpr uint32_t kTSValueOffset = 50;

// What the TSval of a probe sent `sinceDial` after the connection was dialled adds to the
// SYN's own (the SYN-ACK's TSecr); zero or less stands for "just after the dial". The
// system stamps the connection's own segments with its timestamp clock (milliseconds),
// which runs on from the SYN's value: its acknowledgement of the SYN-ACK carries it as far
// past the SYN as the handshake took, and so does its acknowledgement of any data the
// target sends. The target drops every segment stamped more than one tick below the
// newest of those (PAWS, RFC 7323) with a bare acknowledgement and no SACK blocks. So the
// offset keeps ahead of that clock with 5 ms to spare; a probe sent within 45 ms of the
// dial carries the fixed kTSValueOffset.
uint32_t tsValueOffsetFor(Duration sinceDial);

// What the SYN-ACK taught. Set once per run, then only read.
struct sackTCPState {
  uint32_t localInitSeq = 0;  // the SYN-ACK's ack number: our first data byte's sequence
  uint32_t localInitAck = 0;  // the SYN-ACK's sequence number + 1: what we acknowledge
  bool hasTS = false;         // the SYN-ACK carried timestamps
  uint32_t tsValue = 0;       // the SYN-ACK's TSecr (our own clock echoed) + 50
  uint32_t tsEcr = 0;         // the SYN-ACK's TSval

  friend bool operator==(const sackTCPState&, const sackTCPState&) = default;
};

// The header fields of one probe before encoding. The TCP options live in `options`;
// tcpFields() returns the TCP header with its option view pointing there, so the record
// must stay put while that view is used.
template <class IPFields>
struct probeFields {
  IPFields IP;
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
using probeFieldsV4 = probeFields<layers::IPv4Fields>;
using probeFieldsV6 = probeFields<layers::IPv6Fields>;

// Builds the probes of one run: from (srcAddr, srcPort), the local end of the connection,
// to (dstAddr, dstPort), the target.
struct sackPacketGen {
  IPAddr srcAddr;
  IPAddr dstAddr;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  sackTCPState state;

  // The headers of the probe for `ttl`: PSH+ACK, sequence localInitSeq + ttl, one payload
  // byte equal to ttl, timestamps (TSval tsValue + tsAhead + ttl, TSecr tsEcr) then two
  // NOPs when the connection uses timestamps. `tsAhead` is how far the sender's clock has
  // moved the TSval past tsValue (tsValueOffsetFor). Fails, with "failed to generate
  // packet: failed to set network layer for checksum: ...", when an address is not IPv4.
  Result<probeFieldsV4> generatePacketV4(uint8_t ttl, uint32_t tsAhead = 0) const;
  // The encoded probe for `ttl`, a view of `buf` valid until `buf` is written again.
  // Encoding failures read "failed to serialize packet: ...".
  Result<layers::Bytes> generateV4(layers::Buffer& buf, uint8_t ttl, uint32_t tsAhead = 0) const;
  // The same segment as generatePacketV4's behind an IPv6 header: hop limit `ttl`, traffic
  // class and flow label 0 (the connection's flow, so the probes take its path). IPv6 has no
  // identification; the sequence number tells the probes apart. Fails, with "failed to
  // generate packet: address <a> is not IPv6", for an IPv4 or IPv4-mapped address.
  Result<probeFieldsV6> generatePacketV6(uint8_t ttl, uint32_t tsAhead = 0) const;
  // The encoded probe for `ttl` in the family of the two addresses (generatePacketV4 or
  // generatePacketV6), a view of `buf` valid until `buf` is written again. Fails when an
  // address is unset or the two differ in family ("failed to generate packet: source <s>
  // and destination <d> are not of one family"), or with the failures of the family's builder.
  Result<layers::Bytes> generate(layers::Buffer& buf, uint8_t ttl, uint32_t tsAhead = 0) const;
};

}  // namespace trelvik::sack
