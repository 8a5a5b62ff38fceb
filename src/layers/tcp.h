// TCP header record and its options. The record is reusable: each Decode overwrites
// every field, spans point into the decoded bytes (kept alive by the caller), and after
// a failed Decode the record must not be read. Options are validated by Decode and
// walked in place by TCPOptions, which never allocates. One thread at a time.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/errors.h"
#include "layers/bytes.h"
#include "layers/kind.h"

namespace trelvik::layers {

// Bits of TCP::flags (NS is the low bit of byte 12, the rest byte 13).
inline constexpr std::uint16_t kTCPFin = 0x001;
inline constexpr std::uint16_t kTCPSyn = 0x002;
inline constexpr std::uint16_t kTCPRst = 0x004;
inline constexpr std::uint16_t kTCPPsh = 0x008;
inline constexpr std::uint16_t kTCPAck = 0x010;
inline constexpr std::uint16_t kTCPUrg = 0x020;
inline constexpr std::uint16_t kTCPEce = 0x040;
inline constexpr std::uint16_t kTCPCwr = 0x080;
inline constexpr std::uint16_t kTCPNs = 0x100;

// Option kinds used by the probes and their answers.
inline constexpr std::uint8_t kTCPOptEndList = 0;
inline constexpr std::uint8_t kTCPOptNop = 1;
inline constexpr std::uint8_t kTCPOptMSS = 2;
inline constexpr std::uint8_t kTCPOptWindowScale = 3;
inline constexpr std::uint8_t kTCPOptSACKPermitted = 4;
inline constexpr std::uint8_t kTCPOptSACK = 5;
inline constexpr std::uint8_t kTCPOptTimestamps = 8;

inline constexpr std::size_t kTCPMinHeaderLen = 20;
inline constexpr std::size_t kTCPMaxOptionsLen = 40;

// "EndList", "NOP", "MSS", "WindowScale", "SACKPermitted", "SACK", "Echo", "EchoReply",
// "Timestamps", "PartialOrderConnectionPermitted", "PartialOrderServiceProfile", "CC",
// "CCNew", "CCEcho", "AltChecksum", "AltChecksumData" for kinds 0-15, "Unknown(n)"
// for any other kind. Static storage.
std::string_view TCPOptionName(std::uint8_t kind);

// One option as it lies in the header. `length` counts the whole option (1 for
// EndList and NOP); `data` is what follows the kind and length bytes.
struct TCPOption {
  std::uint8_t kind = 0;
  std::uint8_t length = 0;
  Bytes data{};
};

// The options of one header in order, up to and including an EndList. Walking stops
// early, without reading out of bounds, at an option that does not fit (Decode has
// already rejected such headers, so this only matters for hand-made records).
class TCPOptions {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TCPOption;
    using difference_type = std::ptrdiff_t;
    using pointer = const TCPOption*;
    using reference = const TCPOption&;

    Iterator() = default;
    explicit Iterator(Bytes rest);
    const TCPOption& operator*() const { return current_; }
    const TCPOption* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators of one walk are equal when the same bytes remain.
    bool operator==(const Iterator& other) const { return rest_.size() == other.rest_.size(); }

   private:
    void parse();
    Bytes rest_;  // starts at the current option; empty at the end
    TCPOption current_;
  };

  explicit TCPOptions(Bytes raw) : raw_(raw) {}
  Iterator begin() const { return Iterator(raw_); }
  Iterator end() const { return Iterator(); }

 private:
  Bytes raw_{};
};

struct TCP {
  static constexpr LayerKind kKind = LayerKind::kTCP;

  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t data_offset = 0;  // header length in 32-bit words
  std::uint16_t flags = 0;       // kTCP* bits
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;
  std::uint16_t urgent = 0;
  Bytes header{};   // data_offset * 4 bytes
  Bytes options{};  // header bytes after the first 20, padding included
  Bytes payload{};  // everything after the header

  // Decodes a TCP header: at least 20 bytes, a data offset of at least 5 words that
  // fits in the bytes given, and options that each fit in the option bytes (kind,
  // length >= 2, data) up to an EndList or the end of the header.
  Result<void> Decode(Bytes data);

  // Decode's success path, inline and without building an error: true with every field
  // set as Decode sets it; false where Decode would fail (call Decode for the reason).
  bool TryDecode(Bytes data) {
    if (data.size() < kTCPMinHeaderLen) return false;
    const std::uint8_t* p = data.data();
    src_port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    dst_port = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    seq = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
          (std::uint32_t{p[6]} << 8) | p[7];
    ack = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) |
          (std::uint32_t{p[10]} << 8) | p[11];
    data_offset = p[12] >> 4;
    flags = static_cast<std::uint16_t>(((p[12] & 0x01) << 8) | p[13]);
    window = static_cast<std::uint16_t>((p[14] << 8) | p[15]);
    checksum = static_cast<std::uint16_t>((p[16] << 8) | p[17]);
    urgent = static_cast<std::uint16_t>((p[18] << 8) | p[19]);
    const std::size_t header_len = std::size_t{data_offset} * 4;
    if (data_offset < 5 || header_len > data.size()) return false;
    header = Bytes(p, header_len);
    options = Bytes(p + kTCPMinHeaderLen, header_len - kTCPMinHeaderLen);
    payload = Bytes(p + header_len, data.size() - header_len);
    // The same option checks as Decode: each option fits, up to an EndList.
    std::size_t at = kTCPMinHeaderLen;
    while (at < header_len) {
      const std::uint8_t kind = p[at];
      if (kind == kTCPOptEndList) break;
      if (kind == kTCPOptNop) {
        ++at;
        continue;
      }
      if (header_len - at < 2) return false;
      const std::uint8_t len = p[at + 1];
      if (len < 2 || len > header_len - at) return false;
      at += len;
    }
    return true;
  }

  // True when every bit of `mask` is set.
  bool Has(std::uint16_t mask) const { return (flags & mask) == mask; }
  TCPOptions Options() const { return TCPOptions(options); }

  // The application kind of the payload by well-known port (KindForPorts), else
  // kPayload.
  LayerKind NextLayerKind() const { return KindForPorts(src_port, dst_port, true); }
  Bytes LayerPayload() const { return payload; }
};

}  // namespace trelvik::layers
