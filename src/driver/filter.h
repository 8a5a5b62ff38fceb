// The filter records handed to the vexil network driver by device I/O control: which
// packets a data handle captures. Plain values with an explicit little-endian wire form
// (FilterAddress 40 bytes, FilterDefinition 160 bytes, no gaps), independent of the host's
// own layout. Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trelvik::driver {

// Address families as the driver knows them.
inline constexpr uint64_t kAfUnspec = 0;
inline constexpr uint64_t kAfInet = 2;
inline constexpr uint64_t kAfInet6 = 23;

// The masks of an IPv4 and an IPv6 FilterAddress.
inline constexpr uint64_t kMaskV4 = 0x00000000FFFFFFFFull;
inline constexpr uint64_t kMaskV6 = 0xFFFFFFFFFFFFFFFFull;

// The record version and layer this system sends in every FilterDefinition.
inline constexpr uint64_t kFilterVersion = 0x00005A7C00000017ull;
inline constexpr uint64_t kFilterLayerTransport = 1;

// Device control code that installs one data filter on a handle: input one encoded
// FilterDefinition, output an 8-byte buffer that is not read afterwards.
inline constexpr uint32_t kSetDataFilterIOCTL = 0x0012200C;
inline constexpr size_t kSetDataFilterOutSize = 8;

// One end of a filter. All zero means "any address".
struct FilterAddress {
  static constexpr size_t kSize = 40;

  uint64_t Af = kAfUnspec;               // kAfInet, kAfInet6 or kAfUnspec
  std::array<uint8_t, 4> V4_address{};   // network order, IPv4 only
  std::array<uint8_t, 4> V4_padding{};   // always zero
  std::array<uint8_t, 16> V6_address{};  // network order, IPv6 only
  uint64_t Mask = 0;                     // kMaskV4, kMaskV6 or 0

  // Writes the 40-byte wire form into `out`.
  void EncodeTo(std::span<uint8_t, kSize> out) const;
  std::array<uint8_t, kSize> Encode() const;

  friend bool operator==(const FilterAddress&, const FilterAddress&) = default;
};

// One filter. A field left zero is no restriction for the driver.
struct FilterDefinition {
  static constexpr size_t kSize = 160;

  uint64_t FilterVersion = kFilterVersion;
  uint64_t Size = kSize;
  uint64_t FilterLayer = kFilterLayerTransport;
  uint64_t Af = kAfUnspec;
  FilterAddress LocalAddress;
  FilterAddress RemoteAddress;
  uint64_t LocalPort = 0;   // host order, 0 = any
  uint64_t RemotePort = 0;  // host order, 0 = any
  uint64_t Protocol = 0;    // IP protocol number, 0 = any
  uint64_t Direction = 0;
  uint64_t InterfaceIndex = 0;
  uint64_t Discard = 0;  // filters are installed in pairs that differ only here

  // Writes the 160-byte wire form into `out`.
  void EncodeTo(std::span<uint8_t, kSize> out) const;
  std::array<uint8_t, kSize> Encode() const;
  // The record from its wire form (used by the driver stand-in's tests and by tests
  // that inspect installed filters).
  static FilterDefinition Decode(std::span<const uint8_t, kSize> in);

  friend bool operator==(const FilterDefinition&, const FilterDefinition&) = default;
};

}  // namespace trelvik::driver
