// ICMPv4 and ICMPv6 message records, and the ICMPv6 echo body. Reusable: each Decode
// overwrites every field, spans point into the decoded bytes (kept alive by the
// caller), and after a failed Decode the record must not be read. Decoding never
// allocates on success. One thread at a time.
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

  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  // The 4 bytes after the checksum: echo identifier and sequence number; unused (or
  // the next-hop MTU) in error messages.
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  Bytes header{};   // the first 8 bytes
  Bytes payload{};  // after them: echo data, or the quoted packet of an error

  // Decodes an ICMPv4 message of at least 8 bytes.
  Result<void> Decode(Bytes data);
  // Decode without building an error, inline for hot loops: false when it would fail.
  bool TryDecode(Bytes data) {
    if (data.size() < kICMPv4HeaderLen) return false;
    const std::uint8_t* p = data.data();
    type = p[0];
    code = p[1];
    checksum = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    id = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
    seq = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
    header = Bytes(p, kICMPv4HeaderLen);
    payload = Bytes(p + kICMPv4HeaderLen, data.size() - kICMPv4HeaderLen);
    return true;
  }

  LayerKind NextLayerKind() const { return LayerKind::kPayload; }
  Bytes LayerPayload() const { return payload; }
};

struct ICMPv6 {
  static constexpr LayerKind kKind = LayerKind::kICMPv6;

  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  Bytes header{};   // the first 4 bytes
  Bytes payload{};  // after them; errors start with 4 unused (or MTU) bytes

  // Decodes an ICMPv6 message of at least 4 bytes.
  Result<void> Decode(Bytes data);
  // Decode without building an error, inline for hot loops: false when it would fail.
  bool TryDecode(Bytes data) {
    if (data.size() < kICMPv6HeaderLen) return false;
    const std::uint8_t* p = data.data();
    type = p[0];
    code = p[1];
    checksum = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    header = Bytes(p, kICMPv6HeaderLen);
    payload = Bytes(p + kICMPv6HeaderLen, data.size() - kICMPv6HeaderLen);
    return true;
  }

  // Error messages (types below 128) carry kPayload. Informational bodies: echo
  // request and reply give kICMPv6Echo, router and neighbour discovery (133-137)
  // kICMPv6NeighborDiscovery, any other kICMPv6Informational.
  LayerKind NextLayerKind() const {
    if (type < 128) return LayerKind::kPayload;
    if (type == kICMPv6EchoRequest || type == kICMPv6EchoReply) return LayerKind::kICMPv6Echo;
    if (type >= 133 && type <= 137) return LayerKind::kICMPv6NeighborDiscovery;
    return LayerKind::kICMPv6Informational;
  }
  Bytes LayerPayload() const { return payload; }
};

// The body of an ICMPv6 echo request or reply (what follows the 4-byte header).
struct ICMPv6Echo {
  static constexpr LayerKind kKind = LayerKind::kICMPv6Echo;

  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  Bytes data{};  // after identifier and sequence number

  // Decodes an echo body of at least 4 bytes.
  Result<void> Decode(Bytes body);

  LayerKind NextLayerKind() const { return LayerKind::kPayload; }
  Bytes LayerPayload() const { return data; }
};

}  // namespace trelvik::layers
