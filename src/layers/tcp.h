// TCP header record and its options. The record is a reusable view of one decoded
// header: Decode checks it and remembers where it lies, and each field accessor reads the
// header bytes when called; the caller keeps those bytes alive and unchanged while
// reading the record. A record that was never decoded, or whose last Decode failed,
// reads as an all-zero header with empty spans. Options are validated by Decode and
// walked in place by TCPOptions, which never allocates. One thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// The layout of one option list that passed Decode's checks: where its kind and length
// bytes lie and what they hold. Whether an option list passes depends on those bytes
// alone (the checks read nothing else), so another list of the same size whose bytes
// agree at those positions passes too. Comparing takes a few word operations, where
// walking the list takes a dependent step per option; the answers to one run's probes
// (SYN-ACKs of one target, acknowledgements of one connection) share a few layouts.
class TCPOptionLayout {
 public:
  // True when the `size` option bytes at `opts` have the remembered layout.
  bool Matches(const std::uint8_t* opts, std::size_t size) const {
    if (size != size_) return false;
    // A remembered size is a multiple of 4 from 4 to 40. Compared 8 bytes at a time, the
    // last 8 overlapping the ones before when the size is not a multiple of 8.
    if (size < 8) return word<4>(opts, 0) == 0;
    std::uint64_t diff = word<8>(opts, size - 8);
    if (size > 8) diff |= word<8>(opts, 0);
    if (size > 16) diff |= word<8>(opts, 8);
    if (size > 24) diff |= word<8>(opts, 16);
    if (size > 32) diff |= word<8>(opts, 24);
    return diff == 0;
  }

  // Decode's option checks: each option fits (kind, length >= 2, data) up to an EndList
  // or the end. True when the options pass, and then their layout is remembered if their
  // size is a multiple of 4 up to 40 (as in every TCP header); after a false no layout
  // is remembered.
  bool Learn(const std::uint8_t* opts, std::size_t size);

 private:
  // The bits of the N bytes at `at` that differ from the layout where it looks.
  template <std::size_t N>
  std::uint64_t word(const std::uint8_t* opts, std::size_t at) const {
    std::uint64_t got = 0;
    std::uint64_t mask = 0;
    std::uint64_t want = 0;
    std::memcpy(&got, opts + at, N);
    std::memcpy(&mask, mask_.data() + at, N);
    std::memcpy(&want, want_.data() + at, N);
    return (got & mask) ^ want;
  }

  // The layout's size; kTCPMaxOptionsLen + 1, which no option list has, for none.
  std::size_t size_ = kTCPMaxOptionsLen + 1;
  // Of the first size_ bytes: 0xff at kind and length bytes, and their values (0 elsewhere).
  std::array<std::uint8_t, kTCPMaxOptionsLen> mask_{};
  std::array<std::uint8_t, kTCPMaxOptionsLen> want_{};
};

struct TCP {
  static constexpr LayerKind kKind = LayerKind::kTCP;

  // Decodes a TCP header: at least 20 bytes, a data offset of at least 5 words that
  // fits in the bytes given, and options that each fit in the option bytes (kind,
  // length >= 2, data) up to an EndList or the end of the header.
  Result<void> Decode(Bytes data);

  // Decode's success path, inline and without building an error: true with the record
  // as Decode leaves it; false where Decode would fail (call Decode for the reason).
  bool TryDecode(Bytes data) { return tryDecode(data, true); }

  // TryDecode for the headers that need no option walk: those without options and those
  // whose option layout is the one remembered from an earlier header. False for any
  // other header as well, which then takes TryDecode or Decode. Calls nothing out of
  // line, so a caller's fast path stays a leaf.
  bool TryDecodeKnownLayout(Bytes data) { return tryDecode(data, false); }

  // The header fields, read from the decoded bytes.
  std::uint16_t src_port() const { return Load16(h_); }
  std::uint16_t dst_port() const { return Load16(h_ + 2); }
  std::uint32_t seq() const { return Load32(h_ + 4); }
  std::uint32_t ack() const { return Load32(h_ + 8); }
  std::uint8_t data_offset() const { return h_[12] >> 4; }  // header length in 32-bit words
  std::uint16_t flags() const {  // kTCP* bits
    return static_cast<std::uint16_t>(((h_[12] & 0x01) << 8) | h_[13]);
  }
  std::uint16_t window() const { return Load16(h_ + 14); }
  std::uint16_t checksum() const { return Load16(h_ + 16); }
  std::uint16_t urgent() const { return Load16(h_ + 18); }
  Bytes header() const { return Bytes(h_, header_len_); }  // data_offset * 4 bytes
  // The header bytes after the first 20, padding included.
  Bytes options() const { return header().subspan(std::min<std::size_t>(header_len_, 20)); }
  Bytes payload() const { return payload_; }  // everything after the header

  // True when every bit of `mask` is set.
  bool Has(std::uint16_t mask) const { return (flags() & mask) == mask; }
  TCPOptions Options() const { return TCPOptions(options()); }

  // The application kind of the payload by well-known port (KindForPorts), else
  // kPayload.
  LayerKind NextLayerKind() const { return KindForPorts(src_port(), dst_port(), true); }
  Bytes LayerPayload() const { return payload_; }

 private:
  [[gnu::always_inline]] bool tryDecode(Bytes data, bool learn) {
    if (data.size() < kTCPMinHeaderLen) return false;
    const std::uint8_t* p = data.data();
    const std::size_t header_len = std::size_t{p[12]} / 16 * 4;
    if (header_len < kTCPMinHeaderLen || header_len > data.size()) return false;
    const std::size_t options_len = header_len - kTCPMinHeaderLen;
    if (options_len != 0 && !layout_.Matches(p + kTCPMinHeaderLen, options_len) &&
        !(learn && layout_.Learn(p + kTCPMinHeaderLen, options_len))) {
      return false;
    }
    set(data, header_len);
    return true;
  }
  void set(Bytes data, std::size_t header_len) {
    h_ = data.data();
    header_len_ = static_cast<std::uint8_t>(header_len);
    payload_ = data.subspan(header_len);
  }
  // Back to the never-decoded state; the remembered option layout stays.
  void clear() {
    h_ = kNoHeader;
    header_len_ = 0;
    payload_ = {};
  }

  const std::uint8_t* h_ = kNoHeader;
  std::uint8_t header_len_ = 0;
  Bytes payload_{};
  TCPOptionLayout layout_;
};

}  // namespace trelvik::layers
