// IPv4 and IPv6 header records. A record is reusable: each Decode overwrites every
// field, and its spans point into the decoded bytes, which the caller keeps alive and
// unchanged while it reads the record. Decoding never allocates on success and never
// reads outside the given bytes. A record is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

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

  // Decode's success path, inline and without building an error, for hot loops: true
  // with every field set as Decode sets it; false where Decode would fail, with the
  // record unspecified (call Decode for the reason).
  bool TryDecode(Bytes data) {
    const std::size_t size = data.size();
    if (size < kIPv4MinHeaderLen) return false;
    // Everything is read before anything is stored: byte stores may alias the frame.
    const std::uint8_t* p = data.data();
    const std::uint8_t b0 = p[0];
    const std::uint8_t header_words = b0 & 0x0f;
    const auto total_length = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    const std::uint8_t b6 = p[6];
    const std::uint8_t b7 = p[7];
    const std::size_t total = total_length == 0 ? size : total_length;
    const std::size_t header_len = std::size_t{header_words} * 4;
    if ((b0 >> 4) != 4 || header_words < 5 || header_len > total || header_len > size) {
      return false;  // header_len >= 20 here, so total >= 20 as well
    }
    version = 4;
    ihl = header_words;
    tos = p[1];
    length = total_length;
    id = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
    flags = b6 >> 5;
    frag_offset = static_cast<std::uint16_t>(((b6 & 0x1f) << 8) | b7);
    ttl = p[8];
    protocol = p[9];
    checksum = static_cast<std::uint16_t>((p[10] << 8) | p[11]);
    std::memcpy(src.data(), p + 12, 4);
    std::memcpy(dst.data(), p + 16, 4);
    truncated = total > size;
    const std::size_t end = std::min(total, size);
    header = Bytes(p, header_len);
    options = Bytes(p + kIPv4MinHeaderLen, header_len - kIPv4MinHeaderLen);
    payload = Bytes(p + header_len, end - header_len);
    return true;
  }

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

  // Decode's success path, inline and without building an error: true with every field
  // set as Decode sets it; false where Decode would fail (call Decode for the reason).
  bool TryDecode(Bytes data) {
    if (data.size() < kIPv6HeaderLen) return false;
    const std::uint8_t* p = data.data();
    version = p[0] >> 4;
    if (version != 6) return false;
    traffic_class = static_cast<std::uint8_t>((p[0] << 4) | (p[1] >> 4));
    flow_label = (std::uint32_t{p[1] & 0x0fu} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    payload_length = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
    next_header = p[6];
    hop_limit = p[7];
    std::memcpy(src.data(), p + 8, 16);
    std::memcpy(dst.data(), p + 24, 16);
    const std::size_t available = data.size() - kIPv6HeaderLen;
    truncated = payload_length > available;
    header = Bytes(p, kIPv6HeaderLen);
    payload = Bytes(p + kIPv6HeaderLen, std::min<std::size_t>(payload_length, available));
    return true;
  }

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
