// IP addresses and address:port pairs as small value types: parsing and printing of their
// text forms (IPv6 printed the RFC 5952 way), byte views, the address classes that probe
// logic cares about, and conversion to and from the sockaddr structures of the socket
// calls. Values own all their data (the IPv6 zone included); const use is thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/errors.h"

namespace trelvik {

// An IPv4 or IPv6 address, or unset (the default). An IPv6 address may carry a zone (the
// scope, e.g. "eth0" of fe80::1%eth0); IPv4 addresses never do. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is an IPv6 address distinct from a.b.c.d; Unmap() converts it.
// Ordering: unset < every IPv4 < every IPv6; within a family by bytes, then by zone.
class IPAddr {
 public:
  IPAddr() = default;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr From4(std::span<const uint8_t, 4> b);
  static IPAddr From16(std::span<const uint8_t, 16> b, std::string_view zone = {});
  // 4 bytes give IPv4, 16 bytes give IPv6 (kept as is, also when IPv4-mapped); any other
  // length gives nothing.
  static std::optional<IPAddr> FromSlice(std::span<const uint8_t> b);
  // A dotted quad ("192.0.2.1", no leading zeros in a field) or an IPv6 address
  // ("2001:db8::1", "::ffff:192.0.2.1", "fe80::1%eth0"). The error message names the
  // input.
  static Result<IPAddr> Parse(std::string_view s);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address (its zone dropped); any other
  // address unchanged.
  IPAddr Unmap() const;
  // The IPv6 zone, empty when there is none.
  std::string_view Zone() const { return zone_; }

  // The address bytes in network order: 4 for IPv4, 16 for IPv6, none when unset. The
  // view lives as long as this value.
  std::span<const uint8_t> AsSlice() const;
  // The 16-byte form; IPv4 as its IPv4-mapped IPv6 address, unset as all zeros.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // The 4-byte form of an IPv4 or IPv4-mapped address; 0.0.0.0 for any other.
  std::array<uint8_t, 4> As4() const;

  // "invalid IP" when unset, "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1",
  // "fe80::1%eth0". IPv6 follows RFC 5952: lower-case hex without leading zeros, the
  // longest run of two or more zero groups (the first one on a tie) written as "::".
  std::string String() const;

  // 127.0.0.0/8 (also IPv4-mapped) and ::1.
  bool IsLoopback() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (also IPv4-mapped) and fc00::/7.
  bool IsPrivate() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Family : uint8_t { kNone = 0, kV4 = 1, kV6 = 2 };

  // Member order matters for the defaulted comparison: family, then bytes, then zone.
  Family family_ = Family::kNone;
  // Always the 16-byte form: IPv4 is stored IPv4-mapped, unset is all zeros.
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a port, e.g. the destination of a probe. The default value has an unset
// address and port 0.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr a, uint16_t p) : addr_(std::move(a)), port_(p) {}

  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "192.0.2.1:80", "[::1]:443", "[fe80::1%eth0]:80"; "invalid AddrPort" when the
  // address is unset.
  std::string String() const;
  // The forms String() writes: IPv6 only inside brackets, IPv4 never. The port is
  // decimal, 0 to 65535.
  static Result<AddrPort> Parse(std::string_view s);

  // Fills `out` with a sockaddr_in (IPv4) or sockaddr_in6 (IPv6, also IPv4-mapped) and
  // returns the length to pass to the socket call; returns 0 for an unset address. The
  // IPv6 scope id comes from the zone: a number is used as the interface index, a name
  // is looked up with if_nametoindex (0 when no such interface exists).
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  // The address and port of an AF_INET or AF_INET6 sockaddr of at least the structure's
  // size; nothing for other families or short lengths. A nonzero IPv6 scope id becomes
  // the zone: the interface name when it exists, else the number.
  static std::optional<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

}  // namespace trelvik

template <>
struct std::hash<trelvik::IPAddr> {
  size_t operator()(const trelvik::IPAddr& a) const noexcept;
};

template <>
struct std::hash<trelvik::AddrPort> {
  size_t operator()(const trelvik::AddrPort& a) const noexcept;
};

// "{}" prints String().
template <>
struct fmt::formatter<trelvik::IPAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trelvik::IPAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};

template <>
struct fmt::formatter<trelvik::AddrPort> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trelvik::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
