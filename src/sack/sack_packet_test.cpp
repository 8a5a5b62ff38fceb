#include "sack/sack_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "layers/tcp.h"
#include "layers/testdata.h"
#include "sack/testdata.h"

namespace trelvik::sack {
namespace {

namespace td = testdata;
using layers::testdata::FromHex;

// The handshake state kSynAck teaches: ack A, seq S, TSval X, TSecr Y.
constexpr sackTCPState kStateTS{.localInitSeq = td::kA,
                                .localInitAck = td::kS + 1,  // wraps to 0
                                .hasTS = true,
                                .tsValue = td::kY + kTSValueOffset,
                                .tsEcr = td::kX};
// The state kSynAckNoTS teaches: ack A2 (probes' sequence numbers wrap), seq S2.
constexpr sackTCPState kStateNoTS{.localInitSeq = td::kA2, .localInitAck = td::kS2 + 1};

sackPacketGen genFor(const sackTCPState& st) {
  return sackPacketGen{.srcAddr = IPAddr::From4(td::kClient),
                       .dstAddr = IPAddr::From4(td::kTarget),
                       .srcPort = td::kSrcPort,
                       .dstPort = td::kDestPort,
                       .state = st};
}

TEST(SackPacketGen, ProbesMatchScapy) {
  struct Case {
    const char* name;
    sackTCPState state;
    uint8_t ttl;
    std::string_view want;
  };
  const Case cases[] = {
      // seq A + 5, ack S + 1 = 0, TSval Y + 55 (wraps to 7), TSecr X, payload 0x05.
      {"timestamps, TTL 5", kStateTS, 5, td::kProbeTTL5},
      {"timestamps, TTL 255", kStateTS, 255, td::kProbeTTL255},
      // seq A2 + 5 wraps to 3; data offset 5, total length 41.
      {"no timestamps, TTL 5", kStateNoTS, 5, td::kProbeNoTSTTL5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layers::Buffer buf;
    auto got = genFor(c.state).generateV4(buf, c.ttl);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), FromHex(c.want));
  }
}

sackPacketGen genFor6(const sackTCPState& st) {
  sackPacketGen g = genFor(st);
  g.srcAddr = IPAddr::From16(td::kClient6);
  g.dstAddr = IPAddr::From16(td::kTarget6);
  return g;
}

// generate() encodes in the family of the connection's addresses: over IPv6 the IPv4
// probe's segment behind an IPv6 header whose hop limit is the TTL.
TEST(SackPacketGen, GenerateEncodesInTheAddressesFamily) {
  struct Case {
    const char* name;
    sackPacketGen gen;
    uint8_t ttl;
    std::string_view want;
    size_t len;
  };
  const Case cases[] = {
      {"IPv4, timestamps, TTL 5", genFor(kStateTS), 5, td::kProbeTTL5, kProbeLenTS},
      {"IPv6, timestamps, TTL 5", genFor6(kStateTS), 5, td::kProbe6TTL5, kProbeLenTS6},
      {"IPv6, timestamps, TTL 255", genFor6(kStateTS), 255, td::kProbe6TTL255, kProbeLenTS6},
      {"IPv6, no timestamps, TTL 5 (sequence wraps)", genFor6(kStateNoTS), 5, td::kProbe6NoTSTTL5,
       kProbeLenNoTS6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layers::Buffer buf;
    auto got = c.gen.generate(buf, c.ttl);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.len);
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), FromHex(c.want));
  }
}

TEST(SackPacketGen, GenerateRefusesAddressesNoHeaderCarries) {
  const IPAddr v4 = IPAddr::From4(td::kClient);
  const IPAddr v6 = IPAddr::From16(td::kTarget6);
  const IPAddr mapped = *IPAddr::Parse("::ffff:198.18.5.2");
  struct Case {
    IPAddr src, dst;
    std::string want;
  };
  const Case cases[] = {
      {v4, v6,
       "failed to generate packet: source 198.18.1.1 and destination 2001:db8:5::2 are not of "
       "one family"},
      {v6, v4,
       "failed to generate packet: source 2001:db8:5::2 and destination 198.18.1.1 are not of "
       "one family"},
      {IPAddr(), v6,
       "failed to generate packet: source invalid IP and destination 2001:db8:5::2 are not of "
       "one family"},
      {v6, mapped, "failed to generate packet: address ::ffff:198.18.5.2 is not IPv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sackPacketGen gen = genFor(kStateTS);
    gen.srcAddr = c.src;
    gen.dstAddr = c.dst;
    layers::Buffer buf;
    auto got = gen.generate(buf, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SackPacketGen, FieldsOfTheHandshakeExample) {
  // A SYN-ACK with ack A, seq S, TSval X, TSecr Y: the TTL-5 probe carries A + 5, S + 1,
  // TSval Y + 55, TSecr X and the byte 0x05.
  auto f = genFor(kStateTS).generatePacketV4(5);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->IP.ttl, 5);
  EXPECT_EQ(f->IP.id, kProbePacketID);
  EXPECT_EQ(f->TCP.seq, td::kA + 5);
  EXPECT_EQ(f->TCP.ack, static_cast<uint32_t>(td::kS + 1));
  EXPECT_EQ(f->TCP.flags, layers::kTCPPsh | layers::kTCPAck);
  const layers::TCPFields t = f->tcpFields();
  ASSERT_EQ(t.options.size(), 12u);
  EXPECT_EQ(t.options[0], 8);
  EXPECT_EQ(t.options[1], 10);
  EXPECT_EQ(layers::Load32(t.options, 2), static_cast<uint32_t>(td::kY + 55));
  EXPECT_EQ(layers::Load32(t.options, 6), td::kX);
  EXPECT_EQ(t.options[10], 1);
  EXPECT_EQ(t.options[11], 1);
  EXPECT_EQ(f->payload, 5);
}

TEST(TSValueOffsetFor, KeepsAheadOfTheSendersClock) {
  struct Case {
    Duration sinceDial;
    uint32_t want;
  };
  const Case cases[] = {
      {0ns, kTSValueOffset},
      {-5ms, kTSValueOffset},
      {10ms, kTSValueOffset},
      {45ms, kTSValueOffset},
      {45ms + 1ns, 51},
      {62ms, 67},
      {180ms, 185},
      {std::chrono::hours(1), 3'600'005},
      {Duration::max(), 1u << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDuration(c.sinceDial));
    EXPECT_EQ(tsValueOffsetFor(c.sinceDial), c.want);
  }
}

TEST(SackPacketGen, NonIPv4AddressFails) {
  sackPacketGen gen = genFor(kStateTS);
  gen.dstAddr = *IPAddr::Parse("2001:db8::1");
  layers::Buffer buf;
  auto got = gen.generateV4(buf, 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to generate packet: failed to set network layer for checksum: address "
            "2001:db8::1 is not IPv4");
}

TEST(SackPacketGen, ReusesTheBuffer) {
  layers::Buffer buf;
  ASSERT_TRUE(buf.Reserve(kProbeLenTS));
  const uint8_t* storage = buf.View().data();
  const sackPacketGen gen = genFor(kStateTS);
  for (int ttl = 1; ttl <= 30; ++ttl) {
    auto got = gen.generateV4(buf, static_cast<uint8_t>(ttl));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kProbeLenTS);
    EXPECT_EQ(got->back(), ttl);
  }
  EXPECT_EQ(buf.capacity(), kProbeLenTS);
  EXPECT_EQ(buf.View().data(), storage);
}

}  // namespace
}  // namespace trelvik::sack
