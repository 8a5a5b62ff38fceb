// ICMP messages and the UDP header, mostly as they meet in ICMP errors quoting probes.
#include "layers/icmp.h"

#include <gtest/gtest.h>

#include <string>

#include "layers/checksum.h"
#include "layers/ip.h"
#include "layers/testdata.h"
#include "layers/udp.h"

namespace trelvik::layers {
namespace {

using testdata::FromHex;

// Keeps zero bytes, because the string is built from a byte range with a known length, not from a
// terminated C string.
std::string Text(Bytes b) { return {b.begin(), b.end()}; }

// Peels the frame one record at a time: outer IPv4, ICMP, quoted IPv4, quoted UDP. Each record
// views part of the previous payload, so `frame` has to outlive them all.
TEST(ICMPv4, TimeExceededQuotesTheProbeDownToItsUDPPayload) {
  const auto frame = FromHex(testdata::kTimeExceededV4);
  IPv4 ip;
  ASSERT_TRUE(ip.Decode(frame));
  ICMPv4 icmp;
  ASSERT_TRUE(icmp.Decode(ip.payload()));
  EXPECT_EQ(icmp.type(), kICMPv4TimeExceeded);
  EXPECT_EQ(icmp.code(), 0);
  EXPECT_EQ(icmp.checksum(), 0x8a51);
  // Summing a message together with its own checksum field gives 0 when the checksum is right, so
  // no byte has to be blanked first.
  EXPECT_EQ(Checksum(ip.payload()), 0);
  // A time-exceeded message has no identifier or sequence number. The accessors still read those
  // four header bytes, which are zero here.
  EXPECT_EQ(icmp.id(), 0);
  EXPECT_EQ(icmp.seq(), 0);
  // The outer total length of 64 less 20 IPv4 and 8 ICMP header bytes leaves 36: the quoted
  // 20-byte header, 8 UDP header bytes and 8 payload bytes.
  EXPECT_EQ(icmp.payload().size(), 36u);
  EXPECT_EQ(icmp.NextLayerKind(), LayerKind::kPayload);

  IPv4 quoted;
  ASSERT_TRUE(quoted.DecodeQuoted(icmp.payload()));
  EXPECT_EQ(quoted.id(), 41824);
  EXPECT_EQ(quoted.ttl(), 3);
  UDP udp;
  ASSERT_TRUE(udp.Decode(quoted.payload()));
  EXPECT_EQ(udp.src_port(), 40000);
  EXPECT_EQ(udp.dst_port(), 33434);
  EXPECT_EQ(udp.length(), 16);
  EXPECT_EQ(udp.checksum(), 0xc9c0);
  EXPECT_FALSE(udp.truncated());
  // The explicit count of 8 matters: the literal holds a zero byte, and without the count the
  // string would end after five characters.
  EXPECT_EQ(Text(udp.payload()), std::string("NSMNC\0\xa3\x60", 8));
  EXPECT_EQ(udp.NextLayerKind(), LayerKind::kPayload);
}

TEST(ICMPv4, ShortQuoteStillYieldsTheUDPHeader) {
  const auto frame = FromHex(testdata::kTimeExceededV4Short);
  IPv4 ip, quoted;
  ICMPv4 icmp;
  UDP udp;
  ASSERT_TRUE(ip.Decode(frame));
  ASSERT_TRUE(icmp.Decode(ip.payload()));
  ASSERT_TRUE(quoted.DecodeQuoted(icmp.payload()));
  ASSERT_TRUE(udp.Decode(quoted.payload()));
  EXPECT_EQ(udp.dst_port(), 33434);
  EXPECT_EQ(udp.length(), 16);
  // The quote has 28 bytes, so only the 8 UDP header bytes follow the IPv4 header. A UDP length of
  // 16 claims 8 more, hence truncated with an empty payload, yet decoding succeeds.
  EXPECT_TRUE(udp.truncated());
  EXPECT_TRUE(udp.payload().empty());
}

TEST(ICMPv4, EchoReplyAndUnreachableFields) {
  // Expected payload sizes exclude the 8-byte ICMP header. The unreachable row's 28 is a quoted
  // 20-byte IPv4 header plus 8 transport bytes.
  const struct {
    std::string_view hex;
    std::uint8_t type, code;
    std::uint16_t id, seq;
    std::size_t payload;
  } cases[] = {
      {testdata::kEchoReplyV4, kICMPv4EchoReply, 0, 1, 7, 1},
      {testdata::kPortUnreachableV4, kICMPv4DestinationUnreachable, 3, 0, 0, 28},
      {testdata::kEchoProbeV4, kICMPv4EchoRequest, 0, 1, 6, 1},
  };
  for (const auto& c : cases) {
    const auto frame = FromHex(c.hex);
    IPv4 ip;
    ICMPv4 icmp;
    ASSERT_TRUE(ip.Decode(frame));
    ASSERT_TRUE(icmp.Decode(ip.payload()));
    EXPECT_EQ(icmp.type(), c.type);
    EXPECT_EQ(icmp.code(), c.code);
    EXPECT_EQ(icmp.id(), c.id);
    EXPECT_EQ(icmp.seq(), c.seq);
    EXPECT_EQ(icmp.payload().size(), c.payload);
    EXPECT_EQ(Checksum(ip.payload()), 0);
  }
}

TEST(ICMPv6, TimeExceededQuotesTheIPv6ProbeAfterFourUnusedBytes) {
  const auto frame = FromHex(testdata::kTimeExceededV6);
  IPv6 ip;
  ASSERT_TRUE(ip.Decode(frame));
  ICMPv6 icmp;
  ASSERT_TRUE(icmp.Decode(ip.payload()));
  EXPECT_EQ(icmp.type(), kICMPv6TimeExceeded);
  EXPECT_EQ(icmp.code(), 0);
  EXPECT_EQ(icmp.checksum(), 0x3021);
  // Unlike ICMPv4, the ICMPv6 checksum also covers a pudding of addresses, protocol and length,
  // called the pseudo-header: 58 is the ICMPv6 protocol number and 62 the message length.
  EXPECT_EQ(Checksum(ip.payload(), PseudoHeaderSum(ip.src(), ip.dst(), 58, 62)), 0);
  // 62 message bytes less a 4-byte header. The ICMPv6 record strips only type, code and checksum,
  // so the four unused bytes still lead the payload.
  EXPECT_EQ(icmp.payload().size(), 58u);
  EXPECT_EQ(icmp.NextLayerKind(), LayerKind::kPayload);

  IPv6 quoted;
  // Skips those unused bytes. Without the offset the IPv6 header would be read four bytes early,
  // and DecodeQuoted would not object because it does not test the version.
  ASSERT_TRUE(quoted.DecodeQuoted(icmp.payload().subspan(4)));
  EXPECT_EQ(quoted.payload_length(), 14);  // the probe ID of an IPv6 UDP probe
  UDP udp;
  ASSERT_TRUE(udp.Decode(quoted.payload()));
  EXPECT_EQ(udp.src_port(), 40000);
  EXPECT_EQ(udp.length(), 14);
  EXPECT_EQ(Text(udp.payload()), "NSMNCN");
}

TEST(ICMPv6, TypesAnnounceErrorPayloadOrInformationalBodies) {
  auto mld = FromHex(testdata::kNeighborSolicitationV6);
  // Byte 40 is the ICMPv6 type, the first byte after the fixed IPv6 header. The checksum is not
  // recomputed, and Decode is still expected to succeed.
  mld[40] = 130;  // multicast listener query
  // Each row owns its frame bytes, so the views taken in the loop stay valid for the whole
  // iteration.
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::uint8_t type;
    LayerKind next;
  } cases[] = {
      {"time exceeded", FromHex(testdata::kTimeExceededV6), 3, LayerKind::kPayload},
      {"unreachable", FromHex(testdata::kDestUnreachableV6), 1, LayerKind::kPayload},
      {"echo reply", FromHex(testdata::kEchoReplyV6), 129, LayerKind::kICMPv6Echo},
      {"echo request", FromHex(testdata::kEchoProbeV6), 128, LayerKind::kICMPv6Echo},
      {"neighbour solicitation", FromHex(testdata::kNeighborSolicitationV6), 135,
       LayerKind::kICMPv6NeighborDiscovery},
      {"listener query", mld, 130, LayerKind::kICMPv6Informational},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPv6 ip;
    ICMPv6 icmp;
    ASSERT_TRUE(ip.Decode(c.frame));
    ASSERT_TRUE(icmp.Decode(ip.payload()));
    EXPECT_EQ(icmp.type(), c.type);
    EXPECT_EQ(icmp.NextLayerKind(), c.next);
  }
}

// In ICMPv6 the identifier and sequence number belong to the echo body, so a third record decodes
// them from the ICMPv6 payload. ICMPv4 offers them on the message record itself.
TEST(ICMPv6, EchoBodyGivesIdentifierSequenceAndData) {
  const auto frame = FromHex(testdata::kEchoReplyV6);
  IPv6 ip;
  ICMPv6 icmp;
  ICMPv6Echo echo;
  ASSERT_TRUE(ip.Decode(frame));
  ASSERT_TRUE(icmp.Decode(ip.payload()));
  ASSERT_TRUE(echo.Decode(icmp.payload()));
  EXPECT_EQ(echo.id(), 1);
  EXPECT_EQ(echo.seq(), 7);
  // Asserted rather than expected, because the next line indexes the first byte.
  ASSERT_EQ(echo.data().size(), 1u);
  EXPECT_EQ(echo.data()[0], 7);
}

TEST(UDP, DNSPortAnnouncesDNSAndZeroLengthTakesEverything) {
  auto frame = FromHex(testdata::kDNSQueryV4);
  IPv4 ip;
  UDP udp;
  ASSERT_TRUE(ip.Decode(frame));
  ASSERT_TRUE(udp.Decode(ip.payload()));
  EXPECT_EQ(udp.dst_port(), 53);
  EXPECT_EQ(udp.length(), 37);
  EXPECT_EQ(udp.payload().size(), 29u);
  EXPECT_EQ(udp.NextLayerKind(), LayerKind::kDNS);
  // The UDP checksum includes the pseudo-header too, here with protocol 17 and the UDP length of
  // 37.
  EXPECT_EQ(Checksum(ip.payload(), PseudoHeaderSum(ip.src(), ip.dst(), 17, 37)), 0);

  // Offset 24 is the 20-byte IPv4 header plus 4, where the UDP length lies. With it zero, the
  // payload is what remains of the 37 bytes after the 8-byte header, again 29.
  frame[24] = frame[25] = 0;  // jumbogram-style length
  ASSERT_TRUE(ip.Decode(frame));
  ASSERT_TRUE(udp.Decode(ip.payload()));
  EXPECT_EQ(udp.payload().size(), 29u);
}

TEST(Messages, ShortOrInconsistentHeadersAreRejectedWithTheReason) {
  const std::vector<std::uint8_t> seven(7, 0);
  // Nine bytes pass the minimum size check, so decoding reaches the length field, whose value 5 is
  // smaller than the UDP header itself.
  const std::vector<std::uint8_t> bad_udp_length = {0x9c, 0x40, 0, 53, 0, 5, 0, 0, 1};
  ICMPv4 icmp4;
  ICMPv6 icmp6;
  ICMPv6Echo echo;
  UDP udp;
  const struct {
    Result<void> got;
    std::string_view message;
  } cases[] = {
      {icmp4.Decode(seven), "ICMPv4 message too short: 7 bytes, need 8"},
      {icmp6.Decode(Bytes(seven).first(3)), "ICMPv6 message too short: 3 bytes, need 4"},
      {echo.Decode(Bytes(seven).first(3)), "ICMPv6 echo body too short: 3 bytes, need 4"},
      {udp.Decode(seven), "UDP header too short: 7 bytes, need 8"},
      {udp.Decode(bad_udp_length), "invalid UDP length 5, below 8"},
  };
  for (const auto& c : cases) {
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace trelvik::layers
