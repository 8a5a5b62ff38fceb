// Probe bytes against scapy-built fixtures, the one checksum of Paris-mode probes, and the
// decoding of quoted ICMPv6 messages.
#include "icmp/icmp_packet.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include "icmp/testdata.h"
#include "layers/encode.h"
#include "layers/testdata.h"

namespace trelvik::icmp {
namespace {

namespace td = testdata;
using layers::testdata::FromHex;
using Frame = std::vector<uint8_t>;

// The fixtures are compared byte for byte, address fields and checksums included, so the probes
// must be built from the same address constants the test data supplies.
const IPAddr kClient4 = IPAddr::From4(td::kClient4);
const IPAddr kTarget4 = IPAddr::From4(td::kTarget4);
const IPAddr kClient6 = IPAddr::From16(td::kClient6);
const IPAddr kTarget6 = IPAddr::From16(td::kTarget6);

// One row of the fixture table: the inputs to generate and, in `want`, the whole expected IP
// packet as hex text.
struct ProbeCase {
  uint16_t echoID;
  uint8_t ttl;
  bool isIPv6;
  std::string_view want;
};

TEST(ICMPPacketGen, ProbesMatchScapy) {
  // The TTL also sets the sequence number and the data byte, so the second row expects identifier
  // 7, sequence 3 and data byte 3. 0xfffe is 65534, whose two bytes differ, so writing them in the
  // wrong order would show.
  const ProbeCase cases[] = {
      {1, 1, false, td::kProbeV4Id1Ttl1},
      {7, 3, false, td::kProbeV4Id7Ttl3},
      {0xfffe, 64, false, td::kProbeV4Id65534Ttl64},
      {1, 1, true, td::kProbeV6Id1Ttl1},
      {7, 3, true, td::kProbeV6Id7Ttl3},
      {0xfffe, 64, true, td::kProbeV6Id65534Ttl64},
  };
  layers::Buffer buf;  // one buffer for all: each probe replaces the last
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "id " << c.echoID << " ttl " << int{c.ttl} << " v6 " << c.isIPv6);
    const icmpPacketGen gen =
        c.isIPv6 ? icmpPacketGen(kClient6, kTarget6) : icmpPacketGen(kClient4, kTarget4);
    // The result is a view of `buf`, so it has to be checked before the next round overwrites it.
    auto got = gen.generate(buf, c.ttl, c.echoID, c.isIPv6);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Frame(got->begin(), got->end()), FromHex(c.want));
    EXPECT_EQ(got->size(), c.isIPv6 ? kProbeLenV6 : kProbeLenV4);
  }
}

// The Internet checksum's sum of 16-bit big-endian words (an odd last byte padded), folded.
uint32_t onesSum(layers::Bytes b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0u);
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Whether the ICMP message of a probe (IPv4, or IPv6 with its pseudo-header) checks out:
// its words, checksum included, add up to 0xffff.
bool checksumHolds(layers::Bytes probe, bool v6) {
  if (!v6) return onesSum(probe.subspan(20)) == 0xffff;
  const layers::Bytes icmp = probe.subspan(40);
  uint32_t sum = onesSum(probe.subspan(8, 32));  // source and destination
  sum += static_cast<uint32_t>(icmp.size()) + 58;
  return onesSum(icmp, sum) == 0xffff;
}

// In Paris mode every TTL's probe carries the run's one ICMP checksum, a valid one, with
// the TTL still in the sequence number (and the IP TTL); the default probes' checksum
// follows the TTL.
TEST(ICMPPacketGen, ParisProbesKeepOneChecksumForEveryTTL) {
  for (bool v6 : {false, true}) {
    for (uint16_t echoID : {uint16_t{1}, uint16_t{0x8d07}, uint16_t{0xffff}}) {
      SCOPED_TRACE(testing::Message() << "v6 " << v6 << " id " << echoID);
      const icmpPacketGen gen =
          v6 ? icmpPacketGen(kClient6, kTarget6) : icmpPacketGen(kClient4, kTarget4);
      const size_t icmpAt = v6 ? 40 : 20;
      std::set<uint16_t> paris, plain;
      layers::Buffer buf;
      for (int ttl = 1; ttl <= 255; ++ttl) {
        SCOPED_TRACE(ttl);
        auto p = gen.generate(buf, static_cast<uint8_t>(ttl), echoID, v6, true);
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        ASSERT_EQ(p->size(), (v6 ? kProbeLenV6 : kProbeLenV4) + 1);
        EXPECT_TRUE(checksumHolds(*p, v6));
        EXPECT_EQ((*p)[v6 ? 7 : 8], ttl);                   // the IP TTL
        EXPECT_EQ(layers::Load16(*p, icmpAt + 4), echoID);  // identifier
        EXPECT_EQ(layers::Load16(*p, icmpAt + 6), ttl);     // sequence number
        paris.insert(layers::Load16(*p, icmpAt + 2));
        auto d = gen.generate(buf, static_cast<uint8_t>(ttl), echoID, v6);
        ASSERT_TRUE(d.has_value()) << d.error().Message();
        EXPECT_TRUE(checksumHolds(*d, v6));
        plain.insert(layers::Load16(*d, icmpAt + 2));
      }
      EXPECT_EQ(paris.size(), 1u);
      EXPECT_EQ(plain.size(), 255u);
    }
  }
}

TEST(ICMPPacketGen, IPv6FormatOfAnIPv4MappedLocalAddressWritesMappedAddresses) {
  // A loopback target reached from a non-loopback address yields an IPv4-mapped local
  // address, which selects the IPv6 format; both addresses then go out mapped.
  const IPAddr mapped = IPAddr::From16(kClient4.As16());
  layers::Buffer buf;
  auto got = icmpPacketGen(mapped, kTarget4).generate(buf, 5, 9, true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // This must stop the test on a wrong size, because the slices below read up to byte 40 of the
  // packet.
  ASSERT_EQ(got->size(), kProbeLenV6);
  const auto src = mapped.As16(), dst = kTarget4.As16();
  // An IPv6 header holds the source address in bytes 8 to 23 and the destination in bytes 24 to
  // 39.
  EXPECT_EQ(Frame(got->begin() + 8, got->begin() + 24), Frame(src.begin(), src.end()));
  EXPECT_EQ(Frame(got->begin() + 24, got->begin() + 40), Frame(dst.begin(), dst.end()));
}

TEST(ICMPPacketGen, AddressesTheFormatCannotCarryFail) {
  layers::Buffer buf;
  // The first two rows put the unsuitable address first in the source and then in the destination,
  // so a check of only one of them would fail here.
  struct Case {
    IPAddr src, dst;
    bool isIPv6;
    std::string_view want;
  } cases[] = {
      {kClient6, kTarget4, false,
       "failed to generate IPv4 packet: address 2001:db8:1::1 is not an IPv4 address"},
      {kClient4, kTarget6, false,
       "failed to generate IPv4 packet: address 2001:db8:5::2 is not an IPv4 address"},
      {kClient6, IPAddr(), true, "failed to generate IPv6 packet: address is unset"},
  };
  for (const auto& c : cases) {
    auto got = icmpPacketGen(c.src, c.dst).generate(buf, 3, 7, c.isIPv6);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    // The message already includes the reason; this checks that the underlying error is also kept
    // as a separate cause.
    EXPECT_EQ(got.error().Causes().size(), 1u);
  }
}

// The ICMPv6 message of each fixture's quoted packet: after the outer IPv6 header (40),
// the ICMPv6 error header with its 4 unused bytes (8) and the quoted IPv6 header (40).
Frame quotedICMPv6(std::string_view fixture) {
  Frame f = FromHex(fixture);
  // 40 + 8 + 40 = 88. The fixture must decode to at least that many bytes, as the iterator
  // arithmetic checks nothing.
  return Frame(f.begin() + 88, f.end());
}

// Rows with `ok` set compare only `id` and `seq`, the others only `err`. In the echo reply row,
// bytes 4 and 5 (0x12, 0x34) give identifier 0x1234 and bytes 6 and 7 give sequence 0x0103. The
// row with identifier 8 succeeds because decoding does not judge whose probe was quoted.
TEST(ExtractEchoRequest, Table) {
  struct Case {
    const char* name;
    Frame quoted;
    bool ok;
    uint16_t id, seq;
    std::string_view err;
  } cases[] = {
      {"our probe", quotedICMPv6(td::kTimeExceededV6), true, 7, 3, ""},
      {"another run's probe", quotedICMPv6(td::kTimeExceededOtherIDV6), true, 8, 3, ""},
      {"echo reply body", {129, 0, 0, 0, 0x12, 0x34, 0x01, 0x03}, true, 0x1234, 0x0103, ""},
      {"UDP quoted", quotedICMPv6(td::kTimeExceededQuotingUDPV6), false, 0, 0,
       "icmpDriver failed to decode ICMPv6 info payload: unsupported layer ICMPv6Informational"},
      {"echo body cut at 2 bytes", quotedICMPv6(td::kTimeExceededShortEchoV6), false, 0, 0,
       "icmpDriver failed to decode ICMPv6 info payload: ICMPv6 echo body too short: 2 bytes, "
       "need 4"},
      {"error header with a body",
       {1, 4, 0, 0, 0, 0, 0, 0},
       false,
       0,
       0,
       "icmpDriver failed to decode ICMPv6 info payload: unsupported layer Payload"},
      {"bare non-echo header",
       {135, 0, 0, 0},
       false,
       0,
       0,
       "icmpDriver failed to decode ICMPv6 info payload: ICMPv6 message of type 135 is not an "
       "echo"},
      {"3 bytes",
       {128, 0, 0},
       false,
       0,
       0,
       "icmpDriver failed to decode ICMPv6 info payload: ICMPv6 message too short: 3 bytes, "
       "need 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractEchoRequest(c.quoted);
    // The message is read only when there is an error to read, and a mismatch ends the test before
    // either branch below uses the wrong side of the result.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(got->ID, c.id);
      EXPECT_EQ(got->Seq, c.seq);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace trelvik::icmp
