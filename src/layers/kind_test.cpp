/*
 * Tests the kind names, the mappings from protocol numbers and ports, and the fixed-capacity list
 * of kinds. Most checks run from tables of input and expected result. The protocol mapping is also
 * compared pairwise over the full 8-bit range.
 */
#include "layers/kind.h"

#include <gtest/gtest.h>

namespace trelvik::layers {
namespace {

// The last two rows lie outside the valid ranges: 0x80 falls between the named kinds and the
// numbered ones, and 0x200 is the first value past the 256 numbered ones.
TEST(LayerKind, NamesAreTheOnesMessagesUse) {
  const struct {
    LayerKind kind;
    std::string_view name;
  } cases[] = {
      {LayerKind::kUnknown, "Unknown"},
      {LayerKind::kIPv4, "IPv4"},
      {LayerKind::kIPv6, "IPv6"},
      {LayerKind::kTCP, "TCP"},
      {LayerKind::kUDP, "UDP"},
      {LayerKind::kICMPv4, "ICMPv4"},
      {LayerKind::kICMPv6, "ICMPv6"},
      {LayerKind::kPayload, "Payload"},
      {LayerKind::kFragment, "Fragment"},
      {LayerKind::kTLS, "TLS"},
      {LayerKind::kICMPv6Echo, "ICMPv6Echo"},
      {LayerKind::kUDPLite, "UDPLite"},
      {KindForIPProtocol(0), "IPv6HopByHop"},
      {KindForIPProtocol(3), "IPProtocol(3)"},
      {KindForIPProtocol(41), "IPProtocol(41)"},
      {KindForIPProtocol(255), "IPProtocol(255)"},
      {static_cast<LayerKind>(0x80), "Invalid"},
      {static_cast<LayerKind>(0x200), "Invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(c.kind), c.name);
    // Goes through the fmt formatter, which must print the same text as KindName.
    EXPECT_EQ(fmt::format("{}", c.kind), c.name);
  }
}

TEST(LayerKind, IPProtocolsMapToTransportKindsAndNumberedKinds) {
  EXPECT_EQ(KindForIPProtocol(6), LayerKind::kTCP);
  EXPECT_EQ(KindForIPProtocol(17), LayerKind::kUDP);
  EXPECT_EQ(KindForIPProtocol(1), LayerKind::kICMPv4);
  EXPECT_EQ(KindForIPProtocol(58), LayerKind::kICMPv6);
  EXPECT_EQ(KindForIPProtocol(132), LayerKind::kSCTP);
  // Tunnelled IP is a protocol number like any other, never a second IP layer.
  EXPECT_EQ(KindForIPProtocol(4), static_cast<LayerKind>(0x104));
  // Every protocol number gets a kind of its own.
  for (int a = 0; a < 256; ++a) {
    // Starting at a + 1 compares each pair once and never a number with itself.
    for (int b = a + 1; b < 256; ++b) {
      ASSERT_NE(KindForIPProtocol(static_cast<std::uint8_t>(a)),
                KindForIPProtocol(static_cast<std::uint8_t>(b)))
          << a << " " << b;
    }
  }
}

TEST(LayerKind, WellKnownPortsNameTheApplication) {
  const struct {
    std::uint16_t src, dst;
    bool tcp;
    LayerKind want;
  } cases[] = {
      {40000, 443, true, LayerKind::kTLS},      {443, 40000, true, LayerKind::kTLS},
      {80, 40000, true, LayerKind::kHTTP},      {40000, 53, true, LayerKind::kDNS},
      {80, 443, true, LayerKind::kTLS},  // the destination port decides first
      {40000, 5001, true, LayerKind::kPayload}, {40000, 53, false, LayerKind::kDNS},
      {40000, 443, false, LayerKind::kPayload},  // QUIC and friends are not told apart
  };
  // Rows with both orders of the same ports show that the source port is used when the destination
  // names nothing. For 80 to 443 both are known, and the destination gives TLS.
  for (const auto& c : cases) {
    EXPECT_EQ(KindForPorts(c.src, c.dst, c.tcp), c.want) << c.src << "->" << c.dst;
  }
}

TEST(LayerList, HoldsUpToCapacityAndAnswersUnknownPastTheEnd) {
  LayerList list;
  EXPECT_EQ(list.At(0), LayerKind::kUnknown);
  for (std::size_t i = 0; i < LayerList::kCapacity; ++i) {
    EXPECT_TRUE(list.Append(LayerKind::kPayload));
  }
  // A refused append must leave the list as it was, so the size is checked right after.
  EXPECT_FALSE(list.Append(LayerKind::kTCP));
  EXPECT_EQ(list.size(), LayerList::kCapacity);
  EXPECT_EQ(list.At(LayerList::kCapacity), LayerKind::kUnknown);
  // Clear resets only the size; the old kinds stay in the array.
  list.Clear();
  ASSERT_TRUE(list.Append(LayerKind::kIPv4));
  ASSERT_TRUE(list.Append(LayerKind::kTCP));
  EXPECT_EQ(list.At(1), LayerKind::kTCP);
  // Slot 2 still holds kPayload from the filling loop, so this passes only because At compares the
  // index with the current size.
  EXPECT_EQ(list.At(2), LayerKind::kUnknown);
  // Iteration likewise covers just the two appended kinds, not the full capacity.
  EXPECT_EQ(std::vector<LayerKind>(list.begin(), list.end()),
            (std::vector<LayerKind>{LayerKind::kIPv4, LayerKind::kTCP}));
}

}  // namespace
}  // namespace trelvik::layers
