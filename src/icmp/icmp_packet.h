// Probe packets of the ICMP echo traceroute: building one echo request per TTL (IPv4 or
// IPv6, whole IP packet with lengths and checksums) and reading the echo request an
// ICMPv6 error quotes. The builder keeps no state beyond its two addresses; the caller
// owns the encoding buffer. Const use is thread-safe; a Buffer is one thread's at a time.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/ip.h"
#include "layers/bytes.h"
#include "layers/encode.h"

namespace trelvik::icmp {

// Bytes on the wire of one probe: an IPv4 header and 9 ICMP bytes, or an IPv6 header and
// 9 ICMPv6 bytes. A probe that keeps its checksum has one data byte more.
inline constexpr std::size_t kProbeLenV4 = 29;
inline constexpr std::size_t kProbeLenV6 = 49;
inline constexpr std::size_t kSteadyChecksumProbeLenV6 = kProbeLenV6 + 1;

// The header fields of one IPv4 probe, before encoding.
struct probeFieldsV4 {
  layers::IPv4Fields IP;
  layers::ICMPFields ICMP;
};
struct probeFieldsV6 {
  layers::IPv6Fields IP;
  layers::ICMPFields ICMP;
};

// Fails when an address is not IPv4 (an IPv4-mapped IPv6 address counts as IPv4 here).
Result<probeFieldsV4> generatePacketV4(const IPAddr& src, const IPAddr& dst, uint8_t ttl,
                                       uint16_t echoID);
// Fails when an address is unset; IPv4 addresses are written in their IPv4-mapped form.
Result<probeFieldsV6> generatePacketV6(const IPAddr& src, const IPAddr& dst, uint8_t ttl,
                                       uint16_t echoID);

// Builds the echo requests of one run from the local address to the target.
class icmpPacketGen {
 public:
  icmpPacketGen(IPAddr localAddr, IPAddr target)
      : localAddr_(std::move(localAddr)), target_(std::move(target)) {}

  // The probe for `ttl`: echo identifier `echoID`, sequence number and the one data byte
  // equal to the TTL; IPv4 format, or IPv6 when `isIPv6`. With `steadyChecksum` the data
  // is two bytes instead, the 16-bit word 0xffff - TTL, which makes up for the sequence
  // number in the checksum: every probe of a run from one identifier carries the same
  // ICMP checksum (and the same length), so a router hashing the first bytes of the ICMP
  // header into its choice of next hop sends all of them one way. The packet is a view
  // of `buf`, valid until `buf` is written again.
  Result<layers::Bytes> generate(layers::Buffer& buf, uint8_t ttl, uint16_t echoID, bool isIPv6,
                                 bool steadyChecksum = false) const;

 private:
  IPAddr localAddr_;
  IPAddr target_;
};

// The identifier and sequence number of a quoted echo request or reply.
struct echoRequest {
  uint16_t ID = 0;
  uint16_t Seq = 0;
};

// Decodes the ICMPv6 message an ICMPv6 error quotes (the bytes after the quoted IPv6
// header): a 4-byte header and, for echo requests and replies, a body of at least 4
// bytes. Any other message is a decoding failure, "icmpDriver failed to decode ICMPv6
// info payload: ...".
Result<echoRequest> extractEchoRequest(layers::Bytes quotedPayload);

}  // namespace trelvik::icmp
