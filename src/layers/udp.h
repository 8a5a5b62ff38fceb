// UDP header record. Reusable: each Decode overwrites every field, spans point into the
// decoded bytes (kept alive by the caller), and after a failed Decode the record must
// not be read. Decoding never allocates on success. One thread at a time.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

inline constexpr std::size_t kUDPHeaderLen = 8;

struct UDP {
  static constexpr LayerKind kKind = LayerKind::kUDP;

  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t length = 0;  // as on the wire, header included
  std::uint16_t checksum = 0;
  Bytes header{};   // the 8 header bytes
  Bytes payload{};  // after the header, cut at `length`
  // `length` claims more bytes than were given; payload holds what there was.
  bool truncated = false;

  // Decodes a UDP header: at least 8 bytes and a length field of 0 (IPv6 jumbogram:
  // every byte given) or at least 8.
  Result<void> Decode(Bytes data);

  // kDNS when either port is 53, else kPayload.
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload; }
};

}  // namespace trelvik::layers
