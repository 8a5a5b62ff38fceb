// ICMPv4 and ICMPv6 message records, and the ICMPv6 echo body. Each is a reusable view
// of one decoded message: Decode checks its size and remembers where it lies, and the
// field accessors read the message bytes when called; the caller keeps those bytes alive
// and unchanged while reading the record. A record that was never decoded, or whose last
// Decode failed, reads as all-zero fields with empty spans. Decoding never allocates on
// success. One thread at a time.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

inline constexpr std::uint8_t kICMPv4EchoReply = 0;
inline constexpr std::uint8_t kICMPv4DestinationUnreachable = 3;
inline constexpr std::uint8_t kICMPv4EchoRequest = 8;
inline constexpr std::uint8_t kICMPv4TimeExceeded = 11;

inline constexpr std::uint8_t kICMPv6DestinationUnreachable = 1;
inline constexpr std::uint8_t kICMPv6PacketTooBig = 2;
inline constexpr std::uint8_t kICMPv6TimeExceeded = 3;
inline constexpr std::uint8_t kICMPv6ParameterProblem = 4;
inline constexpr std::uint8_t kICMPv6EchoRequest = 128;
inline constexpr std::uint8_t kICMPv6EchoReply = 129;

inline constexpr std::size_t kICMPv4HeaderLen = 8;
inline constexpr std::size_t kICMPv6HeaderLen = 4;

struct ICMPv4 {
  static constexpr LayerKind kKind = LayerKind::kICMPv4;

  // Decodes an ICMPv4 message of at least 8 bytes.
  Result<void> Decode(Bytes data);
  // Decode without building an error, inline for hot loops: false when it would fail.
  bool TryDecode(Bytes data) {
    if (data.size() < kICMPv4HeaderLen) return false;
    h_ = data.data();
    payload_ = data.subspan(kICMPv4HeaderLen);
    return true;
  }

  // The header fields, read from the decoded bytes.
  std::uint8_t type() const { return h_[0]; }
  std::uint8_t code() const { return h_[1]; }
  std::uint16_t checksum() const { return Load16(h_ + 2); }
  // The 4 bytes after the checksum: echo identifier and sequence number; unused (or
  // the next-hop MTU) in error messages.
  std::uint16_t id() const { return Load16(h_ + 4); }
  std::uint16_t seq() const { return Load16(h_ + 6); }
  // The first 8 bytes.
  Bytes header() const { return Bytes(h_, h_ == kNoHeader ? 0 : kICMPv4HeaderLen); }
  // After them: echo data, or the quoted packet of an error.
  Bytes payload() const { return payload_; }

  LayerKind NextLayerKind() const { return LayerKind::kPayload; }
  Bytes LayerPayload() const { return payload_; }

 private:
  const std::uint8_t* h_ = kNoHeader;
  Bytes payload_{};
};

struct ICMPv6 {
  static constexpr LayerKind kKind = LayerKind::kICMPv6;

  // Decodes an ICMPv6 message of at least 4 bytes.
  Result<void> Decode(Bytes data);
  // Decode without building an error, inline for hot loops: false when it would fail.
  bool TryDecode(Bytes data) {
    if (data.size() < kICMPv6HeaderLen) return false;
    h_ = data.data();
    payload_ = data.subspan(kICMPv6HeaderLen);
    return true;
  }

  // The header fields, read from the decoded bytes.
  std::uint8_t type() const { return h_[0]; }
  std::uint8_t code() const { return h_[1]; }
  std::uint16_t checksum() const { return Load16(h_ + 2); }
  // The first 4 bytes.
  Bytes header() const { return Bytes(h_, h_ == kNoHeader ? 0 : kICMPv6HeaderLen); }
  // After them; errors start with 4 unused (or MTU) bytes.
  Bytes payload() const { return payload_; }

  // Error messages (types below 128) carry kPayload. Informational bodies: echo
  // request and reply give kICMPv6Echo, router and neighbour discovery (133-137)
  // kICMPv6NeighborDiscovery, any other kICMPv6Informational.
  LayerKind NextLayerKind() const {
    const std::uint8_t t = type();
    if (t < 128) return LayerKind::kPayload;
    if (t == kICMPv6EchoRequest || t == kICMPv6EchoReply) return LayerKind::kICMPv6Echo;
    if (t >= 133 && t <= 137) return LayerKind::kICMPv6NeighborDiscovery;
    return LayerKind::kICMPv6Informational;
  }
  Bytes LayerPayload() const { return payload_; }

 private:
  const std::uint8_t* h_ = kNoHeader;
  Bytes payload_{};
};

// The body of an ICMPv6 echo request or reply (what follows the 4-byte header).
struct ICMPv6Echo {
  static constexpr LayerKind kKind = LayerKind::kICMPv6Echo;

  // Decodes an echo body of at least 4 bytes.
  Result<void> Decode(Bytes body);

  std::uint16_t id() const { return Load16(h_); }
  std::uint16_t seq() const { return Load16(h_ + 2); }
  Bytes data() const { return data_; }  // after identifier and sequence number

  LayerKind NextLayerKind() const { return LayerKind::kPayload; }
  Bytes LayerPayload() const { return data_; }

 private:
  const std::uint8_t* h_ = kNoHeader;
  Bytes data_{};
};

}  // namespace trelvik::layers
