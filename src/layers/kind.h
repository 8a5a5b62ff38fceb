// Layer kinds: the small numbers with names that say what a decoded header is and what
// its decoder expects next, and LayerList, the caller-owned fixed-capacity list of the
// kinds decoded from one frame. Names are static strings (no allocation); everything
// here is a plain value and thread-safe to read.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trelvik::layers {

enum class LayerKind : std::uint16_t {
  kUnknown = 0,
  kIPv4,
  kIPv6,
  kTCP,
  kUDP,
  kICMPv4,
  kICMPv6,
  // The bytes after a transport header, undecoded.
  kPayload,
  // An IPv4 fragment (more-fragments set or nonzero offset): its payload is not a
  // whole transport message and is never decoded further.
  kFragment,
  // Application payloads told by a well-known port (see KindForPorts).
  kDNS,
  kHTTP,
  kTLS,
  // ICMPv6 informational message bodies (see ICMPv6::NextLayerKind).
  kICMPv6Echo,
  kICMPv6NeighborDiscovery,
  kICMPv6Informational,
  // IP protocols and IPv6 extension headers with names but no decoder of ours.
  kIPv6HopByHop,
  kIGMP,
  kIPv6Routing,
  kIPv6Fragment,
  kGRE,
  kESP,
  kAH,
  kIPv6NoNextHeader,
  kIPv6Destination,
  kSCTP,
  kUDPLite,
  // Any other IP protocol number n is the kind kIPProtocolBase + n, named
  // "IPProtocol(n)".
  kIPProtocolBase = 0x100,
};

// "IPv4", "TCP", ..., "Unknown" for kUnknown, "IPProtocol(n)" for an unnamed
// protocol, "Invalid" for a value outside every range. Static storage.
std::string_view KindName(LayerKind kind);

// The kind announced by an IP header's protocol (next header) field: TCP for 6, UDP
// for 17, ICMPv4 for 1, ICMPv6 for 58, a named kind for the protocols listed above,
// IPProtocol(n) otherwise. IP-in-IP (4, 41) is deliberately not mapped to the IP kinds:
// tunnelled packets are never decoded as a second IP layer.
LayerKind KindForIPProtocol(std::uint8_t protocol);

// The application kind for a transport payload between these ports: DNS for 53, HTTP
// for 80, TLS for 443, checking the destination port first, then the source port;
// kPayload when neither port is one of them. `tcp` selects the TCP set (DNS, HTTP,
// TLS); UDP only knows DNS.
// Inline: it runs once per parsed TCP segment.
inline LayerKind KindForPorts(std::uint16_t src_port, std::uint16_t dst_port, bool tcp) {
  auto of = [tcp](std::uint16_t port) {
    switch (port) {
      case 53:
        return LayerKind::kDNS;
      case 80:
        return tcp ? LayerKind::kHTTP : LayerKind::kPayload;
      case 443:
        return tcp ? LayerKind::kTLS : LayerKind::kPayload;
      default:
        return LayerKind::kPayload;
    }
  };
  if (LayerKind k = of(dst_port); k != LayerKind::kPayload) return k;
  return of(src_port);
}

// The kinds decoded from one frame, in order. Fixed capacity, no heap; owned by the
// caller and overwritten by each decode.
class LayerList {
 public:
  static constexpr std::size_t kCapacity = 8;

  void Clear() { size_ = 0; }
  // Appends `kind`; false (and no change) when the list is full.
  bool Append(LayerKind kind) {
    if (size_ == kCapacity) return false;
    kinds_[size_++] = kind;
    return true;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th kind, or kUnknown when fewer than i + 1 kinds were decoded.
  LayerKind At(std::size_t i) const { return i < size_ ? kinds_[i] : LayerKind::kUnknown; }
  std::span<const LayerKind> Kinds() const { return {kinds_.data(), size_}; }
  auto begin() const { return Kinds().begin(); }
  auto end() const { return Kinds().end(); }

 private:
  std::array<LayerKind, kCapacity> kinds_{};
  std::size_t size_ = 0;
};

}  // namespace trelvik::layers

// "{}" of a LayerKind prints its name.
template <>
struct fmt::formatter<trelvik::layers::LayerKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(trelvik::layers::LayerKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(trelvik::layers::KindName(k), ctx);
  }
};
