// IPv4 and IPv6 header records. A record is a reusable view of one decoded header: Decode
// checks the header and remembers where it lies, and each field accessor reads the
// header bytes when called. The decoded bytes belong to the caller, who keeps them alive
// and unchanged while reading the record. A record that was never decoded, or whose last
// Decode failed, reads as an all-zero header with empty spans. Decoding never allocates
// on success and never reads outside the given bytes. One thread at a time.
#pragma once

#include <algorithm>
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

  // Decodes a captured IPv4 header. Checks, in order: at least 20 bytes, version 4, a
  // total length of at least 20 (0 counts as the number of bytes given), IHL >= 5,
  // IHL * 4 within the total length and within the bytes given. A total length beyond
  // the bytes given is accepted (the capture was cut) and sets `truncated`.
  Result<void> Decode(Bytes data);

  // Decode's success path, inline and without building an error, for hot loops: true
  // with the record as Decode leaves it; false where Decode would fail, with the record
  // unspecified (call Decode for the reason).
  bool TryDecode(Bytes data) {
    const std::size_t size = data.size();
    if (size < kIPv4MinHeaderLen) return false;
    const std::uint8_t* p = data.data();
    const std::uint8_t b0 = p[0];
    const std::size_t total_length = Load16(p + 2);
    const std::size_t total = total_length == 0 ? size : total_length;
    const std::size_t header_len = std::size_t{b0 & 0x0fu} * 4;
    if ((b0 >> 4) != 4 || header_len < kIPv4MinHeaderLen || header_len > total ||
        header_len > size) {
      return false;  // header_len >= 20 here, so total >= 20 as well
    }
    set(p, header_len, std::min(total, size), total > size);
    return true;
  }

  // Decodes the IPv4 header quoted inside an ICMP error, which routers cut after a few
  // transport bytes: the same checks as Decode without the version test.
  Result<void> DecodeQuoted(Bytes data);

  // The header fields, read from the decoded bytes.
  std::uint8_t version() const { return h_[0] >> 4; }
  std::uint8_t ihl() const { return h_[0] & 0x0f; }  // header length in 32-bit words
  std::uint8_t tos() const { return h_[1]; }
  // The total length as on the wire (0 is taken as "all bytes").
  std::uint16_t length() const { return Load16(h_ + 2); }
  std::uint16_t id() const { return Load16(h_ + 4); }
  std::uint8_t flags() const { return h_[6] >> 5; }  // kIPv4* bits
  std::uint16_t frag_offset() const { return Load16(h_ + 6) & 0x1fff; }  // 8-byte units
  std::uint8_t ttl() const { return h_[8]; }
  std::uint8_t protocol() const { return h_[9]; }
  std::uint16_t checksum() const { return Load16(h_ + 10); }
  Addr4 src() const { return LoadAddr<Addr4>(h_ + 12); }
  Addr4 dst() const { return LoadAddr<Addr4>(h_ + 16); }
  // The IHL * 4 header bytes, options included.
  Bytes header() const { return Bytes(h_, header_len_); }
  // The header bytes after the first 20.
  Bytes options() const { return header().subspan(std::min<std::size_t>(header_len_, 20)); }
  // After the header, cut at the total length.
  Bytes payload() const { return payload_; }
  // The total length claims more bytes than were given; payload holds what there was.
  bool truncated() const { return truncated_; }

  bool IsFragment() const { return (Load16(h_ + 6) & 0x3fff) != 0; }
  // kFragment for a fragment, else the kind of `protocol` (KindForIPProtocol).
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload_; }

 private:
  Result<void> decode(Bytes data, bool check_version);
  // Points the record at a checked header of `header_len` bytes at `p`, with `end`
  // packet bytes in all.
  void set(const std::uint8_t* p, std::size_t header_len, std::size_t end, bool truncated) {
    h_ = p;
    header_len_ = static_cast<std::uint8_t>(header_len);
    truncated_ = truncated;
    payload_ = Bytes(p + header_len, end - header_len);
  }
  void clear() { *this = IPv4{}; }

  const std::uint8_t* h_ = kNoHeader;
  std::uint8_t header_len_ = 0;
  bool truncated_ = false;
  Bytes payload_{};
};

struct IPv6 {
  static constexpr LayerKind kKind = LayerKind::kIPv6;

  // Decodes a captured IPv6 header: at least 40 bytes and version 6. The payload is
  // cut at payload_length when more bytes follow (jumbograms are not supported).
  Result<void> Decode(Bytes data);

  // Decode's success path, inline and without building an error: true with the record
  // as Decode leaves it; false where Decode would fail (call Decode for the reason).
  bool TryDecode(Bytes data) {
    if (data.size() < kIPv6HeaderLen || (data[0] >> 4) != 6) return false;
    set(data);
    return true;
  }

  // Decodes the IPv6 header quoted inside an ICMPv6 error: the same rules as Decode
  // without the version test.
  Result<void> DecodeQuoted(Bytes data);

  // The header fields, read from the decoded bytes.
  std::uint8_t version() const { return h_[0] >> 4; }
  std::uint8_t traffic_class() const { return static_cast<std::uint8_t>(Load16(h_) >> 4); }
  std::uint32_t flow_label() const { return Load32(h_) & 0xfffff; }  // 20 bits
  std::uint16_t payload_length() const { return Load16(h_ + 4); }
  std::uint8_t next_header() const { return h_[6]; }
  std::uint8_t hop_limit() const { return h_[7]; }
  Addr6 src() const { return LoadAddr<Addr6>(h_ + 8); }
  Addr6 dst() const { return LoadAddr<Addr6>(h_ + 24); }
  // The fixed 40 bytes; extension headers are payload.
  Bytes header() const { return Bytes(h_, h_ == kNoHeader ? 0 : kIPv6HeaderLen); }
  // After the 40 bytes, cut at payload_length.
  Bytes payload() const { return payload_; }
  // payload_length claims more bytes than were given; payload holds what there was.
  bool truncated() const { return truncated_; }

  // The kind of `next_header` (KindForIPProtocol); extension headers get their own
  // named kinds and are not walked.
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload_; }

 private:
  Result<void> decode(Bytes data, bool check_version);
  // Points the record at a header whose 40 bytes are in `data`.
  void set(Bytes data) {
    h_ = data.data();
    const std::size_t available = data.size() - kIPv6HeaderLen;
    const std::size_t claimed = Load16(h_ + 4);
    truncated_ = claimed > available;
    payload_ = Bytes(h_ + kIPv6HeaderLen, std::min(claimed, available));
  }
  void clear() { *this = IPv6{}; }

  const std::uint8_t* h_ = kNoHeader;
  bool truncated_ = false;
  Bytes payload_{};
};

}  // namespace trelvik::layers
