/*
 * Runs captured frames through decoders built over different sets of records and checks which
 * layers were decoded, where the walk stopped and with what outcome or error. The tables of cases
 * share one set of records and one layer list, so every case also shows that leftovers from the
 * previous frame don't leak into the next. Other tests check that records point into the frame
 * instead of copying it, that a failed decode drops those pointers, and that the layer list's
 * capacity bounds the walk. Frames have to outlive any check that reads bytes through a record.
 */
#include "layers/decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "layers/icmp.h"
#include "layers/ip.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "layers/udp.h"

namespace trelvik::layers {
namespace {

using testdata::FromHex;
using K = LayerKind;

// Records and decoders set up the way the frame parser uses them: one IPv4 and one
// IPv6 decoder sharing the TCP and payload records.
struct ParserSetup {
  // The records are declared before the decoders, which store their addresses, so they are
  // destroyed after them. A copy or move of this struct would leave the new decoders pointing at
  // the old object's records.
  IPv4 ip4;
  IPv6 ip6;
  TCP tcp;
  ICMPv4 icmp4;
  ICMPv6 icmp6;
  Payload payload;
  LayeredDecoder v4{ip4, tcp, icmp4, payload};
  LayeredDecoder v6{ip6, tcp, icmp6, payload};
};

std::vector<K> Kinds(const LayerList& l) { return {l.begin(), l.end()}; }

// An IPv4 header announcing TCP with nothing after it.
std::vector<std::uint8_t> HeaderOnly() {
  // Cutting the frame to 20 bytes leaves just the IPv4 header. The low byte of its total length is
  // set to 20 to agree with that, while the header checksum is left as it was.
  auto b = FromHex(testdata::kSynProbeV4);
  b.resize(20);
  b[3] = 20;
  return b;
}

TEST(LayeredDecoder, DecodesFramesTheWayTheFrameParserNeeds) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool v6;
    std::vector<K> layers;
    // kUnknown here means that the frame was used up. Any other kind is the one announced next for
    // which the decoder has no step; it does not appear in `layers`, because a kind is appended
    // only after its record has decoded.
    K unsupported;
  } cases[] = {
      {"v4 time exceeded",
       FromHex(testdata::kTimeExceededV4),
       false,
       {K::kIPv4, K::kICMPv4, K::kPayload},
       K::kUnknown},
      {"v4 echo reply",
       FromHex(testdata::kEchoReplyV4),
       false,
       {K::kIPv4, K::kICMPv4, K::kPayload},
       K::kUnknown},
      {"SYN-ACK", FromHex(testdata::kSynAckV4), false, {K::kIPv4, K::kTCP}, K::kUnknown},
      {"RST", FromHex(testdata::kRstV4), false, {K::kIPv4, K::kTCP}, K::kUnknown},
      {"payload on port 443", FromHex(testdata::kTLSDataV4), false, {K::kIPv4, K::kTCP}, K::kTLS},
      {"payload on another port",
       FromHex(testdata::kTCPDataV4),
       false,
       {K::kIPv4, K::kTCP, K::kPayload},
       K::kUnknown},
      {"UDP", FromHex(testdata::kUDPProbeV4), false, {K::kIPv4}, K::kUDP},
      {"fragment", FromHex(testdata::kFirstFragmentV4), false, {K::kIPv4}, K::kFragment},
      {"SCTP", FromHex(testdata::kSCTPV4), false, {K::kIPv4}, K::kSCTP},
      {"IP header only", HeaderOnly(), false, {K::kIPv4}, K::kUnknown},
      {"empty frame", {}, false, {}, K::kUnknown},
      {"v6 time exceeded",
       FromHex(testdata::kTimeExceededV6),
       true,
       {K::kIPv6, K::kICMPv6, K::kPayload},
       K::kUnknown},
      {"v6 echo reply",
       FromHex(testdata::kEchoReplyV6),
       true,
       {K::kIPv6, K::kICMPv6},
       K::kICMPv6Echo},
      {"v6 neighbour solicitation",
       FromHex(testdata::kNeighborSolicitationV6),
       true,
       {K::kIPv6, K::kICMPv6},
       K::kICMPv6NeighborDiscovery},
      {"v6 SYN-ACK", FromHex(testdata::kSynAckV6), true, {K::kIPv6, K::kTCP}, K::kUnknown},
      {"v6 UDP", FromHex(testdata::kUDPProbeV6), true, {K::kIPv6}, K::kUDP},
  };
  ParserSetup p;
  LayerList layers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Outcome> r = (c.v6 ? p.v6 : p.v4).Decode(c.frame, layers);
    // This has to be an ASSERT, since the checks below dereference the result.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Kinds(layers), c.layers);
    EXPECT_EQ(r->unsupported, c.unsupported);
    EXPECT_EQ(r->Complete(), c.unsupported == K::kUnknown);
  }
}

TEST(LayeredDecoder, RecordsPointIntoTheFrameAndAreOverwrittenByTheNextDecode) {
  ParserSetup p;
  LayerList layers;
  const auto tls = FromHex(testdata::kTLSDataV4);
  ASSERT_TRUE(p.v4.Decode(tls, layers));
  EXPECT_EQ(p.tcp.dst_port(), 443);
  // The TCP payload starts 40 bytes into the frame: 20 for the IPv4 header and 20 for a TCP header
  // without options. Comparing pointers proves that nothing was copied.
  EXPECT_EQ(p.tcp.payload().data(), tls.data() + 40);

  const auto synack = FromHex(testdata::kSynAckV6);
  ASSERT_TRUE(p.v6.Decode(synack, layers));
  EXPECT_EQ(Kinds(layers), (std::vector<K>{K::kIPv6, K::kTCP}));
  // Both decoders write to the same TCP record, so after the IPv6 decode nothing of the earlier
  // segment may show. Its header now starts at byte 40, right after the fixed IPv6 header.
  EXPECT_EQ(p.tcp.src_port(), 443);
  EXPECT_EQ(p.tcp.seq(), 7000u);
  EXPECT_EQ(p.tcp.header().data(), synack.data() + 40);
}

// A record that was never decoded, or whose last Decode failed, holds no pointer into
// any frame: it reads as an all-zero header with empty spans, even once the bytes it
// decoded before are gone.
TEST(Records, ReadEmptyWhenNeverDecodedAndAfterAFailedDecode) {
  // Three bytes are fewer than any of these headers needs. The value 0x45 reads as IPv4 version 4
  // with IHL 5, so for IPv4 the first byte is valid and the length is what's wrong.
  const std::vector<std::uint8_t> short_bytes(3, 0x45);
  IPv4 ip4;
  IPv6 ip6;
  TCP tcp;
  ICMPv4 icmp4;
  ICMPv6 icmp6;
  UDP udp;
  // Captures the records by reference, so the same checks run on their state at each call: first
  // untouched, then after a failed decode.
  auto expectEmpty = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ip4.version(), 0);
    EXPECT_EQ(ip4.protocol(), 0);
    EXPECT_EQ(ip4.src(), Addr4{});
    EXPECT_TRUE(ip4.header().empty() && ip4.options().empty() && ip4.payload().empty());
    EXPECT_FALSE(ip4.truncated());
    EXPECT_EQ(ip6.next_header(), 0);
    EXPECT_EQ(ip6.dst(), Addr6{});
    EXPECT_TRUE(ip6.header().empty() && ip6.payload().empty());
    EXPECT_EQ(tcp.src_port(), 0);
    EXPECT_EQ(tcp.flags(), 0);
    EXPECT_TRUE(tcp.header().empty() && tcp.options().empty() && tcp.payload().empty());
    EXPECT_EQ(tcp.Options().begin(), tcp.Options().end());
    EXPECT_EQ(icmp4.type(), 0);
    EXPECT_TRUE(icmp4.header().empty() && icmp4.payload().empty());
    EXPECT_EQ(icmp6.type(), 0);
    EXPECT_TRUE(icmp6.header().empty() && icmp6.payload().empty());
    EXPECT_EQ(udp.dst_port(), 0);
    EXPECT_TRUE(udp.header().empty() && udp.payload().empty());
  };
  expectEmpty("never decoded");
  {
    const auto v4 = FromHex(testdata::kSynAckV4);
    const auto v6 = FromHex(testdata::kTimeExceededV6);
    const auto udp_probe = FromHex(testdata::kUDPProbeV4);
    ASSERT_TRUE(ip4.Decode(v4) && tcp.Decode(ip4.payload()));
    ASSERT_TRUE(ip6.Decode(v6) && icmp6.Decode(ip6.payload()));
    // These are really TCP bytes. The decode only has to succeed, so that the ICMPv4 record holds
    // a pointer which the failed decode below must drop.
    ASSERT_TRUE(icmp4.Decode(ip4.payload()));
    // Skips the 20-byte IPv4 header to reach the UDP header.
    ASSERT_TRUE(udp.Decode(Bytes(udp_probe).subspan(20)));
    // Each record fails while its earlier frame is still alive. The block then frees the frames,
    // and the final check would touch freed memory if a record had kept its old pointer.
    EXPECT_FALSE(ip4.Decode(short_bytes));
    EXPECT_FALSE(ip6.DecodeQuoted(short_bytes));
    EXPECT_FALSE(tcp.Decode(short_bytes));
    EXPECT_FALSE(icmp4.Decode(short_bytes));
    EXPECT_FALSE(icmp6.Decode(Bytes(short_bytes).first(2)));
    EXPECT_FALSE(udp.Decode(short_bytes));
  }  // the frames are freed here; ASan reports any read of them
  expectEmpty("after a failed decode");
}

TEST(LayeredDecoder, MoreStepsDecodeFurther) {
  IPv4 ip4;
  IPv6 ip6;
  UDP udp;
  ICMPv6 icmp6;
  ICMPv6Echo echo;
  Payload payload;
  const LayeredDecoder v4(ip4, udp, payload);
  const LayeredDecoder v6(ip6, icmp6, echo, payload);
  LayerList layers;

  // The frame is a temporary that is gone when this statement ends. For this decode and the next,
  // the checks therefore look only at kinds, the outcome and a span's size, never at packet bytes.
  Result<Outcome> r = v4.Decode(FromHex(testdata::kDNSQueryV4), layers);
  ASSERT_TRUE(r);
  EXPECT_EQ(Kinds(layers), (std::vector<K>{K::kIPv4, K::kUDP}));
  EXPECT_EQ(r->unsupported, K::kDNS);

  r = v4.Decode(FromHex(testdata::kUDPWithIPOptionsV4), layers);
  ASSERT_TRUE(r);
  EXPECT_EQ(Kinds(layers), (std::vector<K>{K::kIPv4, K::kUDP, K::kPayload}));
  EXPECT_TRUE(r->Complete());
  EXPECT_EQ(payload.data.size(), 4u);

  // Named so that it outlives the checks below. The last one expects the payload to begin at the
  // frame's final byte, after the echo step has taken its part of the message.
  const auto reply = FromHex(testdata::kEchoReplyV6);
  r = v6.Decode(reply, layers);
  ASSERT_TRUE(r);
  EXPECT_EQ(Kinds(layers), (std::vector<K>{K::kIPv6, K::kICMPv6, K::kICMPv6Echo, K::kPayload}));
  EXPECT_EQ(echo.seq(), 7);
  EXPECT_EQ(payload.data.data(), reply.data() + reply.size() - 1);
}

TEST(LayeredDecoder, MalformedHeadersEndTheDecodeWithTheirError) {
  auto truncated_tcp = FromHex(testdata::kSynAckV4);
  // Leaves 20 bytes of IPv4 header and 10 of TCP. The IPv4 step still succeeds, so the error comes
  // from the TCP record.
  truncated_tcp.resize(30);
  auto short_offset = FromHex(testdata::kSynAckV4);
  // Byte 32 is byte 12 of the TCP header, whose high four bits give the header length in words.
  // The value 0x40 claims 4 words, or 16 bytes, less than the 20-byte minimum.
  short_offset[32] = 0x40;
  auto short_icmp = FromHex(testdata::kEchoReplyV4);
  short_icmp.resize(24);
  auto bad_ihl = FromHex(testdata::kSynAckV4);
  // Keeps version 4 but sets IHL to 4, a 16-byte header. The first step fails, so no layer is
  // listed.
  bad_ihl[0] = 0x44;
  auto short_icmp6 = FromHex(testdata::kEchoReplyV6);
  short_icmp6.resize(42);
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool v6;
    std::vector<K> layers;
    std::string_view message;
  } cases[] = {
      {"cut TCP header",
       truncated_tcp,
       false,
       {K::kIPv4},
       "TCP header too short: 10 bytes, need 20"},
      {"TCP data offset 4",
       short_offset,
       false,
       {K::kIPv4},
       "TCP data offset too small: 4 words, at least 5"},
      {"cut ICMPv4 header",
       short_icmp,
       false,
       {K::kIPv4},
       "ICMPv4 message too short: 4 bytes, need 8"},
      {"IHL 4", bad_ihl, false, {}, "invalid IPv4 header length: IHL 4 is below 5"},
      {"cut ICMPv6 header",
       short_icmp6,
       true,
       {K::kIPv6},
       "ICMPv6 message too short: 2 bytes, need 4"},
      {"IPv4 frame into the IPv6 decoder",
       FromHex(testdata::kSynAckV4),
       true,
       {},
       "invalid IPv6 version 4"},
  };
  ParserSetup p;
  LayerList layers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Outcome> r = (c.v6 ? p.v6 : p.v4).Decode(c.frame, layers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // The list keeps the layers decoded before the failure and leaves out the one that failed.
    EXPECT_EQ(Kinds(layers), c.layers);
  }
}

// A record that takes one byte and announces its own kind again.
struct OneByte {
  static constexpr LayerKind kKind = LayerKind::kPayload;
  Bytes rest;
  Result<void> Decode(Bytes b) {
    // Needs at least one byte. The decoder guarantees that by calling a step only while bytes
    // remain.
    rest = b.subspan(1);
    return {};
  }
  Bytes LayerPayload() const { return rest; }
  LayerKind NextLayerKind() const { return kKind; }
};

TEST(LayeredDecoder, AWalkLongerThanTheLayerListFails) {
  OneByte record;
  const LayeredDecoder d(record);
  LayerList layers;
  // Twenty bytes would take twenty steps. The list is full after eight, and the decoder fails
  // before running the ninth, so the list still holds eight entries.
  const std::vector<std::uint8_t> frame(20, 0);
  Result<Outcome> r = d.Decode(frame, layers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too many layers: more than 8 in one frame");
  EXPECT_EQ(layers.size(), LayerList::kCapacity);

  // Exactly as many layers as the list holds is fine.
  r = d.Decode(Bytes(frame).first(LayerList::kCapacity), layers);
  // The eighth step uses up the last byte, so the loop ends before the capacity check is reached
  // again.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Complete());
}

TEST(LayeredDecoder, UnsupportedOutcomeHasAnErrorForm) {
  Error err = errors::Wrap("parse", NewUnsupportedLayerError(LayerKind::kUDP));
  EXPECT_EQ(err.Message(), "parse: unsupported layer UDP");
  // The typed error has to be found beneath the "parse" wrapping, so callers can still ask which
  // kind was missing.
  const auto* kind = errors::As<UnsupportedLayerError>(err);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Kind(), LayerKind::kUDP);
}

}  // namespace
}  // namespace trelvik::layers
