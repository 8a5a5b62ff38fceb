// IPv4 and IPv6 header records. A record is reusable: each Decode overwrites every
// field, and its spans point into the decoded bytes, which the caller keeps alive and
// unchanged while it reads the record. Decoding never allocates on success and never
// reads outside the given bytes. A record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

// Bits of IPv4::flags.
inline constexpr std::uint8_t kIPv4Reserved = 0x4;
inline constexpr std::uint8_t kIPv4DontFragment = 0x2;
inline constexpr std::uint8_t kIPv4MoreFragments = 0x1;

inline constexpr std::size_t kIPv4MinHeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;

struct IPv4 {
  static constexpr LayerKind kKind = LayerKind::kIPv4;

  std::uint8_t version = 0;
  std::uint8_t ihl = 0;  // header length in 32-bit words
  std::uint8_t tos = 0;
  std::uint16_t length = 0;  // total length as on the wire (0 is taken as "all bytes")
  std::uint16_t id = 0;
  std::uint8_t flags = 0;         // kIPv4* bits
  std::uint16_t frag_offset = 0;  // in 8-byte units
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;
  Addr4 src{};
  Addr4 dst{};
  Bytes header{};   // the IHL * 4 header bytes, options included
  Bytes options{};  // header bytes after the first 20
  Bytes payload{};  // after the header, cut at the total length
  // The total length claims more bytes than were given; payload holds what there was.
  bool truncated = false;

  // Decodes a captured IPv4 header. Checks, in order: at least 20 bytes, version 4, a
  // total length of at least 20 (0 counts as the number of bytes given), IHL >= 5,
  // IHL * 4 within the total length and within the bytes given. A total length beyond
  // the bytes given is accepted (the capture was cut) and sets `truncated`.
  Result<void> Decode(Bytes data);

  // Decodes the IPv4 header quoted inside an ICMP error, which routers cut after a few
  // transport bytes: the same checks as Decode without the version test.
  Result<void> DecodeQuoted(Bytes data);

  bool IsFragment() const { return (flags & kIPv4MoreFragments) != 0 || frag_offset != 0; }
  // kFragment for a fragment, else the kind of `protocol` (KindForIPProtocol).
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload; }

 private:
  Result<void> decode(Bytes data, bool check_version);
};

struct IPv6 {
  static constexpr LayerKind kKind = LayerKind::kIPv6;

  std::uint8_t version = 0;
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  Addr6 src{};
  Addr6 dst{};
  Bytes header{};   // the fixed 40 bytes; extension headers are payload
  Bytes payload{};  // after the 40 bytes, cut at payload_length
  // payload_length claims more bytes than were given; payload holds what there was.
  bool truncated = false;

  // Decodes a captured IPv6 header: at least 40 bytes and version 6. The payload is
  // cut at payload_length when more bytes follow (jumbograms are not supported).
  Result<void> Decode(Bytes data);

  // Decodes the IPv6 header quoted inside an ICMPv6 error: the same rules as Decode
  // without the version test.
  Result<void> DecodeQuoted(Bytes data);

  // The kind of `next_header` (KindForIPProtocol); extension headers get their own
  // named kinds and are not walked.
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload; }

 private:
  Result<void> decode(Bytes data, bool check_version);
};

}  // namespace trelvik::layers
