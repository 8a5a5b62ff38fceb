/*
 * Tests the IPv4 and IPv6 header records on captured frames and on copies with single bytes
 * changed, cut or appended. The quoted headers are sliced out of the ICMP error fixtures, so the
 * same bytes serve the success tables and the rejection cases. Since a record only views its
 * input, the tests keep the vectors alive while reading and decode again after changing them.
 */
#include "layers/ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layers/checksum.h"
#include "layers/testdata.h"

namespace trelvik::layers {
namespace {

using testdata::FromHex;
using ::testing::HasSubstr;

// Returns up to `n` bytes starting at `from`. The end is clamped to the vector, so a large `n`
// means "to the end": 64 bytes cut at 28 with n = 100 give 36. The start is not clamped, so `from`
// must not exceed the size.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> v, std::size_t from, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), from + n))};
}

TEST(IPv4, DecodesEveryFieldOfACapturedHeader) {
  const auto frame = FromHex(testdata::kTimeExceededV4);
  IPv4 ip;
  ASSERT_TRUE(ip.Decode(frame));
  EXPECT_EQ(ip.version(), 4);
  EXPECT_EQ(ip.ihl(), 5);
  EXPECT_EQ(ip.tos(), 0);
  EXPECT_EQ(ip.length(), 64);
  EXPECT_EQ(ip.id(), 0x1111);
  EXPECT_EQ(ip.flags(), 0);
  EXPECT_EQ(ip.frag_offset(), 0);
  EXPECT_EQ(ip.ttl(), 64);
  EXPECT_EQ(ip.protocol(), 1);
  EXPECT_EQ(ip.checksum(), 0xdc84);
  EXPECT_EQ(ip.src(), testdata::kRouter4);
  EXPECT_EQ(ip.dst(), testdata::kClient4);
  EXPECT_TRUE(ip.options().empty());
  EXPECT_FALSE(ip.truncated());
  EXPECT_EQ(ip.header().data(), frame.data());
  EXPECT_EQ(ip.payload().data(), frame.data() + 20);  // a view, not a copy
  // Total length 64 less the 20 header bytes.
  EXPECT_EQ(ip.payload().size(), 44u);
  EXPECT_EQ(Checksum(ip.header()), 0);  // scapy's header checksum holds
  EXPECT_FALSE(ip.IsFragment());
  EXPECT_EQ(ip.NextLayerKind(), LayerKind::kICMPv4);
}

// Don't-fragment alone does not make a fragment, so the first row still announces UDP. Either
// more-fragments or a nonzero offset does. The later fragment's offset of 2 counts 8-byte units,
// byte 16, which is where the first fragment's 16 payload bytes end.
TEST(IPv4, ReadsOptionsFlagsAndFragmentsIntoTheNextKind) {
  const struct {
    const char* name;
    std::string_view hex;
    std::uint8_t flags;
    std::uint16_t frag_offset;
    std::size_t options, payload;
    LayerKind next;
  } cases[] = {
      {"don't fragment", testdata::kUDPProbeV4, kIPv4DontFragment, 0, 0, 16, LayerKind::kUDP},
      {"router alert", testdata::kUDPWithIPOptionsV4, 0, 0, 4, 12, LayerKind::kUDP},
      {"first fragment", testdata::kFirstFragmentV4, kIPv4MoreFragments, 0, 0, 16,
       LayerKind::kFragment},
      {"later fragment", testdata::kLaterFragmentV4, 0, 2, 0, 8, LayerKind::kFragment},
      {"SCTP", testdata::kSCTPV4, 0, 0, 0, 12, LayerKind::kSCTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = FromHex(c.hex);
    IPv4 ip;
    ASSERT_TRUE(ip.Decode(frame));
    EXPECT_EQ(ip.flags(), c.flags);
    EXPECT_EQ(ip.frag_offset(), c.frag_offset);
    EXPECT_EQ(ip.options().size(), c.options);
    // Options lengthen the header: the router alert row has 4 option bytes, so its header is 24
    // bytes and its IHL is 6.
    EXPECT_EQ(ip.header().size(), 20 + c.options);
    EXPECT_EQ(ip.payload().size(), c.payload);
    EXPECT_EQ(ip.NextLayerKind(), c.next);
  }
}

TEST(IPv4, ToleratesACutCaptureAndAZeroTotalLength) {
  auto frame = FromHex(testdata::kTimeExceededV4);
  IPv4 ip;
  // Only 30 bytes are given while the header claims 64, so the payload is the 10 bytes after the
  // header and the record is marked truncated.
  ASSERT_TRUE(ip.Decode(Bytes(frame).first(30)));
  EXPECT_TRUE(ip.truncated());
  EXPECT_EQ(ip.payload().size(), 10u);

  // Segmentation offload leaves 0 in the total length: all bytes given count.
  frame[2] = frame[3] = 0;
  ASSERT_TRUE(ip.Decode(frame));
  EXPECT_FALSE(ip.truncated());
  EXPECT_EQ(ip.payload().size(), 44u);

  // Bytes after the total length (link-layer padding) are not payload.
  frame = FromHex(testdata::kTimeExceededV4);
  // Inserting may move the vector's storage, which leaves the record's old pointers stale, so the
  // frame is decoded again before the record is read.
  frame.insert(frame.end(), {0, 0, 0, 0});
  ASSERT_TRUE(ip.Decode(frame));
  EXPECT_EQ(ip.payload().size(), 44u);
}

// The quoted header inside an ICMP error: bytes 28.. of the time-exceeded fixtures.
TEST(IPv4, DecodesATruncatedQuotedHeader) {
  // Offset 28 skips the outer 20-byte IPv4 header and the 8-byte ICMP header.
  const auto full = Cut(FromHex(testdata::kTimeExceededV4), 28, 100);         // 36 bytes
  const auto short8 = Cut(FromHex(testdata::kTimeExceededV4Short), 28, 100);  // 28 bytes
  auto padded = full;
  padded.insert(padded.end(), {1, 2, 3, 4});
  auto zero_length = short8;
  // With a zero total length the 28 given bytes count as the whole packet. The payload is still 8
  // bytes, but nothing is reported as missing.
  zero_length[2] = zero_length[3] = 0;
  auto other_version = short8;
  // Changes only the version nibble to 6. The IHL stays 5, so the header length and field
  // positions remain those of the IPv4 header.
  other_version[0] = 0x65;

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t payload;
    bool truncated;
  } cases[] = {
      {"whole probe quoted", full, 16, false},
      {"header and 8 bytes", short8, 8, true},
      {"more bytes than the total length", padded, 16, false},
      {"zero total length means all bytes", zero_length, 8, false},
      {"version is not checked in a quote", other_version, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPv4 ip;
    ASSERT_TRUE(ip.DecodeQuoted(c.bytes));
    EXPECT_EQ(ip.id(), 41824);
    EXPECT_EQ(ip.src(), testdata::kClient4);
    EXPECT_EQ(ip.dst(), testdata::kTarget4);
    EXPECT_EQ(ip.protocol(), 17);
    EXPECT_EQ(ip.payload().size(), c.payload);
    EXPECT_EQ(ip.truncated(), c.truncated);
    // The quoted UDP ports are the first payload bytes.
    EXPECT_EQ(Load16(ip.payload(), 0), 40000);
    EXPECT_EQ(Load16(ip.payload(), 2), 33434);
  }
}

TEST(IPv4, RejectsMalformedHeadersWithTheReason) {
  // The header still claims a total length of 36 although only 28 bytes are present. The last two
  // table rows need that gap to tell the two header length checks apart.
  const auto quoted = Cut(FromHex(testdata::kTimeExceededV4Short), 28, 100);  // 28 bytes
  // Edits a fresh copy, so each row differs from a decodable quote in one byte only.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = quoted;
    b[at] = v;
    return b;
  };
  // Writes the total length in network order, high byte first; 19 becomes the bytes 0 and 19.
  auto total = [&](std::uint16_t len) {
    auto b = quoted;
    b[2] = static_cast<std::uint8_t>(len >> 8);
    b[3] = static_cast<std::uint8_t>(len);
    return b;
  };
  // The rows follow the order of the checks in the decoder. An IHL of 15 means 60 bytes, beyond
  // the total of 36. An IHL of 8 means 32 bytes, which fits in 36 but not in the 28 given. The
  // version row is the only one a quoted decode accepts.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool quoted_too;  // DecodeQuoted fails the same way
    std::string_view message;
  } cases[] = {
      {"empty", {}, true, "IPv4 header too short: 0 bytes, need 20"},
      {"19 bytes", Cut(quoted, 0, 19), true, "IPv4 header too short: 19 bytes, need 20"},
      {"IPv6 version", with(0, 0x65), false, "invalid IPv4 version 6"},
      {"total length 19", total(19), true, "invalid IPv4 total length 19, below 20"},
      {"IHL 4", with(0, 0x44), true, "invalid IPv4 header length: IHL 4 is below 5"},
      {"IHL beyond total length", with(0, 0x4f), true,
       "invalid IPv4 header length: 60 header bytes exceed the total length 36"},
      {"IHL beyond the bytes given", with(0, 0x48), true,
       "IPv4 header truncated: 32 header bytes but only 28 available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPv4 ip;
    Result<void> outer = ip.Decode(c.bytes);
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().Message(), c.message);
    Result<void> inner = ip.DecodeQuoted(c.bytes);
    EXPECT_EQ(!inner, c.quoted_too);
    // The version row decodes as a quote and has no error to read.
    if (!inner) {
      EXPECT_EQ(inner.error().Message(), c.message);
    }
  }
}

TEST(IPv6, DecodesEveryFieldOfACapturedHeader) {
  auto frame = FromHex(testdata::kTimeExceededV6);
  IPv6 ip;
  ASSERT_TRUE(ip.Decode(frame));
  EXPECT_EQ(ip.version(), 6);
  EXPECT_EQ(ip.traffic_class(), 0);
  EXPECT_EQ(ip.flow_label(), 0u);
  EXPECT_EQ(ip.payload_length(), 62);
  EXPECT_EQ(ip.next_header(), 58);
  EXPECT_EQ(ip.hop_limit(), 64);
  EXPECT_EQ(ip.src(), testdata::kRouter6);
  EXPECT_EQ(ip.dst(), testdata::kClient6);
  EXPECT_EQ(ip.header().size(), 40u);
  EXPECT_EQ(ip.payload().data(), frame.data() + 40);
  EXPECT_EQ(ip.payload().size(), 62u);
  EXPECT_FALSE(ip.truncated());
  EXPECT_EQ(ip.NextLayerKind(), LayerKind::kICMPv6);

  // Traffic class and flow label share the first word with the version.
  frame[0] = 0x6a;
  frame[1] = 0xb1;
  frame[2] = 0x23;
  frame[3] = 0x45;
  ASSERT_TRUE(ip.Decode(frame));
  // The first four bytes now form 0x6ab12345. The accessor shifts the leading 0x6ab1 right by 4 to
  // 0x6ab, and narrowing to 8 bits drops the version and leaves 0xab.
  EXPECT_EQ(ip.traffic_class(), 0xab);
  // Masking the word to its low 20 bits removes the version and traffic class.
  EXPECT_EQ(ip.flow_label(), 0x12345u);
}

TEST(IPv6, CutsThePayloadAtItsLengthAndToleratesQuotes) {
  // Offset 48 is the 40-byte outer header, the 4-byte ICMPv6 header and the 4 unused bytes. The 54
  // bytes left are a 40-byte header and 14 of payload.
  const auto quote = Cut(FromHex(testdata::kTimeExceededV6), 48, 200);  // the 54-byte probe
  auto padded = quote;
  padded.insert(padded.end(), {9, 9, 9});
  // The payload is the smaller of the claimed 14 bytes and what follows the header. Exactly 40
  // bytes is the shortest accepted input: it gives an empty payload marked truncated.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t payload;
    bool truncated;
  } cases[] = {
      {"whole probe", quote, 14, false},
      {"bytes after the payload length", padded, 14, false},
      {"header and 8 bytes", Cut(quote, 0, 48), 8, true},
      {"header only", Cut(quote, 0, 40), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPv6 ip;
    ASSERT_TRUE(ip.DecodeQuoted(c.bytes));
    EXPECT_EQ(ip.payload_length(), 14);
    EXPECT_EQ(ip.next_header(), 17);
    EXPECT_EQ(ip.hop_limit(), 1);
    EXPECT_EQ(ip.src(), testdata::kClient6);
    EXPECT_EQ(ip.dst(), testdata::kTarget6);
    EXPECT_EQ(ip.payload().size(), c.payload);
    EXPECT_EQ(ip.truncated(), c.truncated);
  }
}

TEST(IPv6, RejectsShortHeadersAndOtherVersions) {
  const auto quote = Cut(FromHex(testdata::kTimeExceededV6), 48, 200);
  IPv6 ip;
  // The cut vector is a temporary. The failed decode clears the record, so no view of it remains
  // after this statement; a decode meant to succeed needs a named vector.
  Result<void> r = ip.Decode(Cut(quote, 0, 39));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "IPv6 header too short: 39 bytes, need 40");
  // Leaving out the version test does not relax the size check.
  r = ip.DecodeQuoted(Cut(quote, 0, 39));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("too short"));

  auto v4 = quote;
  v4[0] = 0x45;
  r = ip.Decode(v4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid IPv6 version 4");
  EXPECT_TRUE(ip.DecodeQuoted(v4));  // the caller located the quote by its nibble
}

}  // namespace
}  // namespace trelvik::layers
