// Filter records of the stand-in `vexil` driver: decoding the 160-byte records a data
// handle receives, deciding in user space which record a packet matches, and compiling
// the records into a classic BPF program for a Linux packet socket. The matcher and the
// program implement the same rules (a test runs both over one table of frames), so
// injected frames and captured ones are selected alike. Pure functions; thread-safe.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/errors.h"

namespace trelvik::platform {

inline constexpr std::uint64_t kAfUnspec = 0;
inline constexpr std::uint64_t kAfInet = 2;
inline constexpr std::uint64_t kAfInet6 = 23;

// One end of a filter. Restricts only when `af` and `mask` are both non-zero. IPv4:
// the address bits selected by the low 32 bits of `mask` (read as a big-endian prefix
// mask, 0xFFFFFFFF = exact) must be equal. IPv6: exact match; only the all-ones mask is
// accepted.
struct FilterAddress {
  std::uint64_t af = 0;
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  std::uint64_t mask = 0;
  bool Restricts() const { return af != 0 && mask != 0; }
};

// A decoded record. Every zero field is "no restriction". "Local" is this host's end
// (the destination of an inbound packet, the source of an outbound one), "remote" the
// other end.
struct DataFilter {
  std::uint64_t layer = 0;  // accepted and ignored
  std::uint64_t af = 0;     // 0, 2 or 23
  FilterAddress local;
  FilterAddress remote;
  std::uint16_t localPort = 0;  // TCP or UDP only
  std::uint16_t remotePort = 0;
  std::uint8_t protocol = 0;   // IPv4 protocol / IPv6 first Next Header
  std::uint8_t direction = 0;  // 0 both, 1 inbound only, 2 outbound only
  std::uint32_t ifindex = 0;
  bool discard = false;  // recorded; the stand-in never drops host traffic

  // The family this record can match: 2 or 23, or 0 for both.
  std::uint64_t Family() const;
};

// Decodes and checks one record: exactly 160 bytes, version 0x00005A7C00000017, size
// field 160, families 0/2/23 and consistent between the record and its addresses,
// ports below 65536, protocol below 256, direction 0..2, discard 0 or 1, an interface
// index that fits 32 bits, an IPv4 mask within 32 bits and an IPv6 mask of all ones.
// Anything else is ERROR_INVALID_PARAMETER.
Result<DataFilter> ParseDataFilter(std::span<const std::uint8_t> record);

// What the capture knows about a packet besides its bytes. `pktType` uses the Linux
// packet types (PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST: inbound;
// PACKET_OUTGOING: outbound; PACKET_OTHERHOST: never matches). `ethertype` is the link
// protocol (0x0800 IPv4, 0x86DD IPv6; anything else never matches).
struct PacketInfo {
  std::uint8_t pktType = 0;
  std::uint32_t ifindex = 0;
  std::uint16_t ethertype = 0;
};

// Rules shared by the matcher and the program: on the loopback interface each packet is
// seen twice (sent, then received); the outbound copy is skipped so that each packet is
// delivered once. 0: no loopback interface known.
struct CaptureContext {
  std::uint32_t loopbackIfindex = 0;
};

// Index of the first record with discard == false that `packet` (IP header first, the
// whole packet or at least its first 128 bytes; `length` is its full length) matches,
// or nothing. Records with discard set are skipped but keep their index.
std::optional<std::size_t> MatchDataFilters(std::span<const DataFilter> filters,
                                            std::span<const std::uint8_t> packet,
                                            std::size_t length, const PacketInfo& info,
                                            const CaptureContext& ctx);

// The classic BPF program for a SOCK_DGRAM packet socket (the program sees the packet
// from its network header on) that accepts exactly the packets MatchDataFilters matches.
// Accepted packets are kept whole. At most kMaxCaptureFilters records.
inline constexpr std::size_t kMaxCaptureFilters = 32;
std::vector<sock_filter> BuildCaptureProgram(std::span<const DataFilter> filters,
                                             const CaptureContext& ctx);

// A program that accepts nothing, attached while a socket is being set up.
std::vector<sock_filter> DropAllProgram();

}  // namespace trelvik::platform
