/*
 * Translates IP protocol numbers into layer kinds and layer kinds into printable names. Protocols
 * listed in the switch get a named kind; another number n becomes `kBase` + n, and KindName maps
 * that range back to a numbered name.
 */
#include "layers/kind.h"

#include "layers/numbered_names.h"

namespace trelvik::layers {
namespace {

constexpr internal::NumberedNames kProtocolNames("IPProtocol");

// Indexed by the enum value, so the order must match LayerKind. The assertion below compares only
// the count.
constexpr std::array<std::string_view, 26> kNames = {
    "Unknown",
    "IPv4",
    "IPv6",
    "TCP",
    "UDP",
    "ICMPv4",
    "ICMPv6",
    "Payload",
    "Fragment",
    "DNS",
    "HTTP",
    "TLS",
    "ICMPv6Echo",
    "ICMPv6NeighborDiscovery",
    "ICMPv6Informational",
    "IPv6HopByHop",
    "IGMP",
    "IPv6Routing",
    "IPv6Fragment",
    "GRE",
    "ESP",
    "AH",
    "IPv6NoNextHeader",
    "IPv6Destination",
    "SCTP",
    "UDPLite",
};
static_assert(kNames.size() == static_cast<std::size_t>(LayerKind::kUDPLite) + 1,
              "every named kind needs a name");

constexpr std::uint16_t kBase = static_cast<std::uint16_t>(LayerKind::kIPProtocolBase);

}  // namespace

std::string_view KindName(LayerKind kind) {
  const auto v = static_cast<std::uint16_t>(kind);
  if (v < kNames.size()) return kNames[v];
  // 0x104 gives index 4. Values between the table and `kBase`, such as 0x80, and those from 0x200
  // up fall through to "Invalid".
  if (v >= kBase && v < kBase + 256) return kProtocolNames[v - kBase];
  return "Invalid";
}

LayerKind KindForIPProtocol(std::uint8_t protocol) {
  switch (protocol) {
    case 0:
      return LayerKind::kIPv6HopByHop;
    case 1:
      return LayerKind::kICMPv4;
    case 2:
      return LayerKind::kIGMP;
    case 6:
      return LayerKind::kTCP;
    case 17:
      return LayerKind::kUDP;
    case 43:
      return LayerKind::kIPv6Routing;
    case 44:
      return LayerKind::kIPv6Fragment;
    case 47:
      return LayerKind::kGRE;
    case 50:
      return LayerKind::kESP;
    case 51:
      return LayerKind::kAH;
    case 58:
      return LayerKind::kICMPv6;
    case 59:
      return LayerKind::kIPv6NoNextHeader;
    case 60:
      return LayerKind::kIPv6Destination;
    case 132:
      return LayerKind::kSCTP;
    case 136:
      return LayerKind::kUDPLite;
    default:
      // Protocol 41 becomes 0x129, above the named kinds, so the two groups cannot collide.
      return static_cast<LayerKind>(kBase + protocol);
  }
}

}  // namespace trelvik::layers
