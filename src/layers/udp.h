// UDP header record: a reusable view of one decoded header. Decode checks it and
// remembers where it lies, and the field accessors read the header bytes when called;
// the caller keeps those bytes alive and unchanged while reading the record. A record
// that was never decoded, or whose last Decode failed, reads as an all-zero header with
// empty spans. Decoding never allocates on success. One thread at a time.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

inline constexpr std::size_t kUDPHeaderLen = 8;

struct UDP {
  static constexpr LayerKind kKind = LayerKind::kUDP;

  // Decodes a UDP header: at least 8 bytes and a length field of 0 (IPv6 jumbogram:
  // every byte given) or at least 8.
  Result<void> Decode(Bytes data);

  // The header fields, read from the decoded bytes.
  std::uint16_t src_port() const { return Load16(h_); }
  std::uint16_t dst_port() const { return Load16(h_ + 2); }
  std::uint16_t length() const { return Load16(h_ + 4); }  // as on the wire, header included
  std::uint16_t checksum() const { return Load16(h_ + 6); }
  // The 8 header bytes.
  Bytes header() const { return Bytes(h_, h_ == kNoHeader ? 0 : kUDPHeaderLen); }
  Bytes payload() const { return payload_; }  // after the header, cut at `length`
  // `length` claims more bytes than were given; payload holds what there was.
  bool truncated() const { return truncated_; }

  // kDNS when either port is 53, else kPayload.
  LayerKind NextLayerKind() const;
  Bytes LayerPayload() const { return payload_; }

 private:
  const std::uint8_t* h_ = kNoHeader;
  bool truncated_ = false;
  Bytes payload_{};
};

}  // namespace trelvik::layers
