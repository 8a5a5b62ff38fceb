// Byte views and big-endian field access shared by the packet codec. Decoded records
// point into the caller's frame through `Bytes`; addresses are copied into small fixed
// arrays. Every function here is pure and thread-safe; callers check bounds first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace trelvik::layers {

// A read-only view of packet bytes owned by someone else (usually the captured frame).
using Bytes = std::span<const std::uint8_t>;
// A writable view, used while encoding into a caller-owned buffer.
using MutableBytes = std::span<std::uint8_t>;

// Network addresses as they appear on the wire.
using Addr4 = std::array<std::uint8_t, 4>;
using Addr6 = std::array<std::uint8_t, 16>;

// Big-endian loads at `at`; the caller guarantees that the bytes exist.
inline std::uint16_t Load16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t Load32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Big-endian loads from a raw pointer, for the record accessors that read the header
// they point at; the caller guarantees that the bytes exist.
inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The address at `p` (4 or 16 bytes); the caller guarantees that the bytes exist.
template <typename Addr>
Addr LoadAddr(const std::uint8_t* p) {
  Addr a;
  std::memcpy(a.data(), p, a.size());
  return a;
}

// What a record that holds no decoded header reads: zero bytes, as many as the longest
// fixed header part any record reads (the IPv6 header's 40).
inline constexpr std::uint8_t kNoHeader[40] = {};

// Big-endian stores at `at`; the caller guarantees that the bytes exist.
inline void Store16(MutableBytes b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void Store32(MutableBytes b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace trelvik::layers
