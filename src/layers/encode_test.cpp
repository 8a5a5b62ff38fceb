/*
 * Checks that encoding gives exactly the expected bytes, that the decoders read back the fields
 * that went in, and that input out of range is refused with an exact message. Most tests are
 * tables: a case holds a callback that encodes into a given Buffer or fills an option builder, and
 * one loop runs it and checks the result. Encoded packets are views of the Buffer, so they are
 * checked before that Buffer is encoded into again. Checksums are verified by summing the finished
 * bytes, which gives 0 when the stored value is right.
 */
#include "layers/encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "layers/checksum.h"
#include "layers/icmp.h"
#include "layers/ip.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "layers/udp.h"

namespace trelvik::layers {
namespace {

using testdata::FromHex;

// Two lowercase digits for each byte and no separators, so expected strings must have that form
// too.
std::string Hex(Bytes b) {
  std::string s;
  for (std::uint8_t v : b) s += fmt::format("{:02x}", v);
  return s;
}

// Views the characters without copying them, so they must outlive the result; the callers pass
// string literals, which do.
Bytes Str(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Flags, fragment offset and options keep their defaults; a test that needs others sets them on
// the returned copy.
IPv4Fields V4(std::uint16_t id, std::uint8_t ttl, Addr4 src = testdata::kClient4,
              Addr4 dst = testdata::kTarget4) {
  return {.id = id, .ttl = ttl, .src = src, .dst = dst};
}

// Traffic class and flow label stay 0 unless set on the returned copy.
IPv6Fields V6(std::uint8_t hop_limit, Addr6 src = testdata::kClient6,
              Addr6 dst = testdata::kTarget6) {
  return {.hop_limit = hop_limit, .src = src, .dst = dst};
}

// The checksum field of the transport header in an encoded packet, found by decoding.
std::uint16_t StoredTransportChecksum(Bytes packet) {
  Bytes transport;
  std::uint8_t protocol = 0;
  // The high four bits of the first byte are the IP version, so the packet must not be empty.
  // Anything but 4 is decoded as IPv6.
  if (packet[0] >> 4 == 4) {
    IPv4 ip;
    // EXPECT, because ASSERT returns without a value and does not compile in a function that has
    // to return one.
    EXPECT_TRUE(ip.Decode(packet));
    transport = ip.payload();
    protocol = ip.protocol();
  } else {
    IPv6 ip;
    EXPECT_TRUE(ip.Decode(packet));
    transport = ip.payload();
    protocol = ip.next_header();
  }
  // The checksum lies at offset 16 in TCP (6), 6 in UDP (17) and 2 in both ICMP versions, which
  // take the default.
  switch (protocol) {
    case 6:
      return Load16(transport, 16);
    case 17:
      return Load16(transport, 6);
    default:
      return Load16(transport, 2);
  }
}

// Each probe and answer encoded by us, byte for byte as scapy built it.
TEST(Encode, MatchesScapyByteForByte) {
  IPv4Fields df_probe = V4(41824, 3);
  df_probe.flags = kIPv4DontFragment;
  IPv4Fields from_target = V4(0, 60, testdata::kTarget4, testdata::kClient4);
  from_target.flags = kIPv4DontFragment;
  const std::uint8_t router_alert[] = {0x94, 0x04, 0x00, 0x00};
  IPv4Fields with_options = V4(9, 64);
  with_options.options = router_alert;
  // The two probes serve twice: their hex is the expected output of the first cases, and their
  // bytes are the packets quoted by the time exceeded messages.
  const auto probe4 = FromHex(testdata::kUDPProbeV4);
  const auto probe6 = FromHex(testdata::kUDPProbeV6);
  const auto dns = FromHex(testdata::kDNSQueryV4);
  const std::uint8_t one_byte[] = {5}, six[] = {6};
  // An array, since a string_view made from a literal would end at the zero byte.
  const std::uint8_t udp_payload[] = {'N', 'S', 'M', 'N', 'C', 0, 0xa3, 0x60};

  TCPOptionBuilder sack_probe, mss_ws, synack4, synack6, sack_ack;
  // 10 + 1 + 1 = 12 bytes, already a multiple of 4, so the encoder has nothing to pad.
  sack_probe.Timestamps(2055, 3000).NOP().NOP();
  mss_ws.MSS(1460).WindowScale(7);  // 7 bytes: the encoder adds one NOP
  // 4 + 2 + 10 + 1 + 3 = 20 bytes. Options are written in call order, so reordering the calls
  // changes the packet.
  synack4.MSS(1460).SACKPermitted().Timestamps(3000, 2005).NOP().WindowScale(7);
  synack6.MSS(1440).NOP().NOP().SACKPermitted();
  const SACKBlock blocks[] = {{1007, 1008}, {1012, 1013}};
  // 2 + 10 + 2 + 18 = 32 bytes; SACK takes 2 bytes plus 8 for each of its two blocks.
  sack_ack.NOP().NOP().Timestamps(3100, 2060).NOP().NOP().SACK(blocks);
  // The result is a view into the builder, which therefore has to outlive the encoding.
  auto opts = [](const TCPOptionBuilder& b) { return b.Finish().value(); };

  // The callbacks capture the locals above by reference and run in the loop below, while those
  // still exist.
  const struct {
    const char* name;
    std::string_view want;
    std::function<Result<Encoded>(Buffer&)> encode;
  } cases[] = {
      {"UDP probe v4", testdata::kUDPProbeV4,
       [&](Buffer& b) {
         return EncodeUDP(b, df_probe, {40000, 33434}, udp_payload);
       }},
      {"UDP probe v6", testdata::kUDPProbeV6,
       [&](Buffer& b) {
         return EncodeUDP(b, V6(1), {40000, 33434}, Str("NSMNCN"));
       }},
      {"UDP with IPv4 options", testdata::kUDPWithIPOptionsV4,
       [&](Buffer& b) {
         return EncodeUDP(b, with_options, {40000, 33434}, Str("abcd"));
       }},
      {"DNS query", testdata::kDNSQueryV4,
       [&](Buffer& b) {
         // Skips the 20-byte IPv4 header and the 8-byte UDP header of the expected packet, leaving
         // the DNS message as payload.
         return EncodeUDP(b, V4(6, 64), {40000, 53}, Bytes(dns).subspan(28));
       }},
      {"SYN probe", testdata::kSynProbeV4,
       [&](Buffer& b) {
         return EncodeTCP(b, V4(7, 4),
                          {.src_port = 40000,
                           .dst_port = 443,
                           .seq = 0x01020304,
                           .flags = kTCPSyn,
                           .window = 1024},
                          {});
       }},
      {"SACK probe", testdata::kSackProbeV4,
       [&](Buffer& b) {
         // The segment has an odd length, 20 + 12 + 1 = 33 bytes, so its last byte is summed as if
         // a zero byte followed it.
         return EncodeTCP(b, V4(41821, 5),
                          {.src_port = 40000,
                           .dst_port = 443,
                           .seq = 1005,
                           .ack = 5001,
                           .flags = kTCPPsh | kTCPAck,
                           .window = 1024,
                           .options = opts(sack_probe)},
                          one_byte);
       }},
      {"SYN with NOP padding", testdata::kSynMssWscaleV4,
       [&](Buffer& b) {
         return EncodeTCP(b, V4(1, 64),
                          {.src_port = 40000,
                           .dst_port = 80,
                           .seq = 1,
                           .flags = kTCPSyn,
                           .window = 64240,
                           .options = opts(mss_ws)},
                          {});
       }},
      {"SYN-ACK v4", testdata::kSynAckV4,
       [&](Buffer& b) {
         return EncodeTCP(b, from_target,
                          {.src_port = 443,
                           .dst_port = 40000,
                           .seq = 5000,
                           .ack = 1000,
                           .flags = kTCPSyn | kTCPAck,
                           .window = 65160,
                           .options = opts(synack4)},
                          {});
       }},
      {"SYN-ACK v6", testdata::kSynAckV6,
       [&](Buffer& b) {
         return EncodeTCP(b, V6(60, testdata::kTarget6, testdata::kClient6),
                          {.src_port = 443,
                           .dst_port = 40000,
                           .seq = 7000,
                           .ack = 2,
                           .flags = kTCPSyn | kTCPAck,
                           .window = 64800,
                           .options = opts(synack6)},
                          {});
       }},
      {"ACK with SACK blocks", testdata::kSackAckV4,
       [&](Buffer& b) {
         return EncodeTCP(b, from_target,
                          {.src_port = 443,
                           .dst_port = 40000,
                           .seq = 5001,
                           .ack = 1000,
                           .flags = kTCPAck,
                           .window = 501,
                           .options = opts(sack_ack)},
                          {});
       }},
      {"echo probe v4", testdata::kEchoProbeV4,
       [&](Buffer& b) {
         // Type 8 (echo request), code 0, identifier 1, sequence number 6. The IPv6 case differs
         // in its type, 128.
         return EncodeICMPv4(b, V4(1, 6), {8, 0, 1, 6}, six);
       }},
      {"echo probe v6", testdata::kEchoProbeV6,
       [&](Buffer& b) {
         return EncodeICMPv6(b, V6(6), {128, 0, 1, 6}, six);
       }},
      {"time exceeded v4", testdata::kTimeExceededV4,
       [&](Buffer& b) {
         // The router's answer quotes the whole probe as its payload; the 4 bytes after the
         // checksum are 0.
         return EncodeICMPv4(b, V4(0x1111, 64, testdata::kRouter4, testdata::kClient4),
                             {11, 0, 0, 0}, probe4);
       }},
      {"time exceeded v6", testdata::kTimeExceededV6,
       [&](Buffer& b) {
         return EncodeICMPv6(b, V6(64, testdata::kRouter6, testdata::kClient6), {3, 0, 0, 0},
                             probe6);
       }},
  };
  Buffer buf;  // one buffer for all, as a driver reuses it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This replaces the packet of the previous case, which may have been longer; none of its bytes
    // may show in the new one.
    Result<Encoded> r = c.encode(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Hex(r->packet), c.want);
    EXPECT_EQ(r->transport_checksum, StoredTransportChecksum(r->packet));
  }
}

TEST(Encode, RoundTripsUnusualFieldValues) {
  const std::uint8_t ip_options[] = {0x01, 0x01, 0x01};  // padded to 4 with a zero
  // The fragment offset 0x1abc has the highest of its 13 bits set, next to the flag bits, so a
  // wrong shift or mask between the two would show.
  IPv4Fields ip{.tos = 0xb8,
                .id = 0xbeef,
                .flags = kIPv4DontFragment | kIPv4MoreFragments,
                .frag_offset = 0x1abc,
                .ttl = 200,
                .src = testdata::kRouter4,
                .dst = testdata::kTarget4,
                .options = ip_options};
  const SACKBlock blocks[] = {{1, 2}, {3, 4}, {0xfffffff0, 0xffffffff}, {7, 8}};
  TCPOptionBuilder ob;
  ob.SACK(blocks);  // 34 bytes, padded to 36 with NOPs
  // The options are a view into ob, which must live until the last comparison with tcp.options.
  const TCPFields tcp{.src_port = 65535,
                      .dst_port = 1,
                      .seq = 0xdeadbeef,
                      .ack = 0xfeedface,
                      .flags = kTCPNs | kTCPCwr | kTCPUrg | kTCPFin,
                      .window = 0xffff,
                      .urgent = 0x1234,
                      .options = ob.Finish().value()};
  std::vector<std::uint8_t> payload(1000);
  // The product is cut to its low 8 bits. The pattern repeats only after 256 bytes, so a payload
  // moved by a few bytes would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

  Buffer buf;
  Result<Encoded> r = EncodeTCP(buf, ip, tcp, payload);
  ASSERT_TRUE(r) << r.error().Message();
  IPv4 d4;
  ASSERT_TRUE(d4.Decode(r->packet));
  EXPECT_EQ(d4.tos(), ip.tos);
  EXPECT_EQ(d4.id(), ip.id);
  EXPECT_EQ(d4.flags(), ip.flags);
  EXPECT_EQ(d4.frag_offset(), ip.frag_offset);
  EXPECT_EQ(d4.ttl(), ip.ttl);
  EXPECT_EQ(d4.protocol(), 6);
  EXPECT_EQ(d4.src(), ip.src);
  EXPECT_EQ(d4.dst(), ip.dst);
  EXPECT_EQ(Hex(d4.options()), "01010100");
  EXPECT_EQ(d4.length(), r->packet.size());
  EXPECT_EQ(Checksum(d4.header()), 0);
  TCP dt;
  ASSERT_TRUE(dt.Decode(d4.payload()));
  EXPECT_EQ(dt.src_port(), tcp.src_port);
  EXPECT_EQ(dt.dst_port(), tcp.dst_port);
  EXPECT_EQ(dt.seq(), tcp.seq);
  EXPECT_EQ(dt.ack(), tcp.ack);
  EXPECT_EQ(dt.flags(), tcp.flags);
  EXPECT_EQ(dt.window(), tcp.window);
  EXPECT_EQ(dt.urgent(), tcp.urgent);
  // Counted in 4-byte words: 20 bytes of fixed header and 36 of padded options make 56, and 56 / 4
  // = 14.
  EXPECT_EQ(dt.data_offset(), 14);
  // tcp.options still views the 34 bytes without padding; the encoder added the two NOPs.
  EXPECT_EQ(Hex(dt.options()), Hex(tcp.options) + "0101");
  EXPECT_EQ(Hex(dt.payload()), Hex(payload));
  // The pseudo-header takes the length of the TCP segment, 56 + 1000 = 1056, and not that of the
  // whole packet, 1080.
  const auto len = static_cast<std::uint32_t>(d4.payload().size());
  EXPECT_EQ(Checksum(d4.payload(), PseudoHeaderSum(d4.src(), d4.dst(), 6, len)), 0);

  const IPv6Fields ip6{.traffic_class = 0xab,
                       .flow_label = 0xfffff,
                       .hop_limit = 255,
                       .src = testdata::kRouter6,
                       .dst = testdata::kTarget6};
  // Encoding into buf again overwrites the bytes that d4 and dt view, so neither may be read after
  // this.
  r = EncodeICMPv6(buf, ip6, {.type = 1, .code = 4, .id = 0, .seq = 1280}, payload);
  ASSERT_TRUE(r) << r.error().Message();
  IPv6 d6;
  ICMPv6 di;
  ASSERT_TRUE(d6.Decode(r->packet));
  EXPECT_EQ(d6.traffic_class(), ip6.traffic_class);
  EXPECT_EQ(d6.flow_label(), ip6.flow_label);
  EXPECT_EQ(d6.hop_limit(), ip6.hop_limit);
  // 8 bytes of ICMP header fields and 1000 of payload; the 40-byte IPv6 header is not counted.
  EXPECT_EQ(d6.payload_length(), 1008);
  ASSERT_TRUE(di.Decode(d6.payload()));
  EXPECT_EQ(di.type(), 1);
  EXPECT_EQ(di.code(), 4);
  // The decoder's ICMPv6 header ends after 4 bytes, so id and seq open its payload: seq is at
  // offset 2 and the caller's payload at 4.
  EXPECT_EQ(Load16(di.payload(), 2), 1280);  // the MTU-or-unused word
  EXPECT_EQ(Hex(di.payload().subspan(4)), Hex(payload));
  EXPECT_EQ(Checksum(d6.payload(), PseudoHeaderSum(d6.src(), d6.dst(), 58, 1008)), 0);
}

TEST(Encode, ZeroUDPChecksumIsSentAsAllOnes) {
  Buffer buf;
  std::uint8_t payload[2] = {0, 0};
  // The first pass, with a zero payload, only serves to learn the checksum.
  Result<Encoded> r = EncodeUDP(buf, V4(1, 64), {1, 2}, payload);
  ASSERT_TRUE(r);
  // Adding the complement of the sum as a payload word makes the computed checksum 0.
  payload[0] = static_cast<std::uint8_t>(r->transport_checksum >> 8);
  payload[1] = static_cast<std::uint8_t>(r->transport_checksum);
  // The length is unchanged, so only the payload word alters the sum. If the sum was 0x1234, the
  // checksum was 0xedcb; together they give 0xffff, whose complement is 0.
  r = EncodeUDP(buf, V4(1, 64), {1, 2}, payload);
  ASSERT_TRUE(r);
  // In UDP over IPv4 a stored 0 means that no checksum was computed, so a computed 0 needs the
  // other form.
  EXPECT_EQ(r->transport_checksum, 0xffff);
  IPv4 ip;
  ASSERT_TRUE(ip.Decode(r->packet));
  // 0xffff counts as zero in one's complement arithmetic, so the packet still verifies. The UDP
  // length is 8 + 2 = 10.
  EXPECT_EQ(Checksum(ip.payload(), PseudoHeaderSum(ip.src(), ip.dst(), 17, 10)), 0);
}

TEST(Encode, RejectsFieldsThatDoNotFit) {
  // One byte over the limit. The expected messages say 44 because they give the size after padding
  // to a multiple of 4.
  const std::vector<std::uint8_t> options41(41, 1);
  // Cut to size in the cases. Over IPv4, 65508 bytes and 28 of headers make 65536, one too many.
  // Over IPv6 the length field leaves out the IP header, so 65528 + 8 = 65536 is the first to
  // fail.
  const std::vector<std::uint8_t> big(65536);
  IPv4Fields long_options = V4(1, 1);
  long_options.options = options41;
  IPv4Fields flags8 = V4(1, 1);
  // The first value that needs a fourth bit; the offset and flow label below are likewise one past
  // their largest values.
  flags8.flags = 8;
  IPv4Fields frag = V4(1, 1);
  frag.frag_offset = 0x2000;
  IPv6Fields flow = V6(1);
  flow.flow_label = 0x100000;
  const struct {
    const char* name;
    std::function<Result<Encoded>(Buffer&)> encode;
    std::string_view message;
  } cases[] = {
      {"IPv4 options", [&](Buffer& b) { return EncodeUDP(b, long_options, {}, {}); },
       "IPv4 options too long: 44 bytes, at most 40"},
      {"IPv4 flags", [&](Buffer& b) { return EncodeICMPv4(b, flags8, {}, {}); },
       "IPv4 flags 0x8 do not fit in 3 bits"},
      {"fragment offset", [&](Buffer& b) { return EncodeICMPv4(b, frag, {}, {}); },
       "IPv4 fragment offset 8192 does not fit in 13 bits"},
      {"flow label", [&](Buffer& b) { return EncodeICMPv6(b, flow, {}, {}); },
       "IPv6 flow label 0x100000 does not fit in 20 bits"},
      {"TCP options", [&](Buffer& b) { return EncodeTCP(b, V4(1, 1), {.options = options41}, {}); },
       "TCP options too long: 44 bytes, at most 40"},
      {"TCP flags", [&](Buffer& b) { return EncodeTCP(b, V6(1), {.flags = 0x200}, {}); },
       "TCP flags 0x200 do not fit in 9 bits"},
      {"IPv4 packet",
       [&](Buffer& b) { return EncodeUDP(b, V4(1, 1), {}, Bytes(big).first(65535 - 27)); },
       "packet too large: 65536 bytes, an IPv4 packet holds at most 65535"},
      {"IPv6 payload",
       [&](Buffer& b) { return EncodeUDP(b, V6(1), {}, Bytes(big).first(65535 - 7)); },
       "packet too large: IPv6 payload of 65536 bytes, at most 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf;
    Result<Encoded> r = c.encode(buf);
    ASSERT_FALSE(r);
    // The whole text is compared, so rewording an error in the encoder means changing it here too.
    EXPECT_EQ(r.error().Message(), c.message);
  }

  // The largest packets still fit.
  Buffer buf;
  Result<Encoded> r = EncodeUDP(buf, V4(1, 1), {}, Bytes(big).first(65535 - 28));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet.size(), 65535u);
  r = EncodeUDP(buf, V6(1), {}, Bytes(big).first(65535 - 8));
  ASSERT_TRUE(r);
  // Longer than 65535 in total, since the 40-byte header comes on top of what the IPv6 length
  // field counts.
  EXPECT_EQ(r->packet.size(), 40u + 65535u);
}

TEST(TCPOptionBuilder, ReportsOptionsThatDoNotFit) {
  const SACKBlock five[5] = {};
  // With the kind and length bytes this makes 41, one more than fits.
  const std::vector<std::uint8_t> data39(39, 0);
  const struct {
    const char* name;
    std::function<void(TCPOptionBuilder&)> build;
    // As 0 marks a failure, a builder left empty cannot be a case in this table.
    std::size_t size;  // 0: expect the error
    std::string_view message;
  } cases[] = {
      {"four SACK blocks", [&](TCPOptionBuilder& b) { b.SACK(std::span(five, 4)); }, 34, ""},
      {"five SACK blocks", [&](TCPOptionBuilder& b) { b.SACK(five); }, 0,
       "TCP options need 42 bytes, at most 40 fit"},
      {"ten MSS",
       [&](TCPOptionBuilder& b) {
         // An MSS option takes 4 bytes, so ten fill the array exactly.
         for (int i = 0; i < 10; ++i) b.MSS(1);
       },
       40, ""},
      {"eleven MSS",
       [&](TCPOptionBuilder& b) {
         // The eleventh is counted but not written, which is how the message comes to 44.
         for (int i = 0; i < 11; ++i) b.MSS(1);
       },
       0, "TCP options need 44 bytes, at most 40 fit"},
      {"raw option too big", [&](TCPOptionBuilder& b) { b.Raw(99, data39); }, 0,
       "TCP options need 41 bytes, at most 40 fit"},
      {"raw, end of list", [&](TCPOptionBuilder& b) { b.Raw(99, Str("ab")).EndList(); }, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPOptionBuilder b;
    c.build(b);
    Result<Bytes> r = b.Finish();
    if (c.size == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // Finish does not pad: the last case gives 2 + 2 + 1 = 5 bytes, not 8. Padding is left to
      // the encoder.
      EXPECT_EQ(r->size(), c.size);
    }
  }
}

TEST(Buffer, ReusesItsStorageOnceReserved) {
  Buffer buf;
  // Enough for the largest packet below: 40 + 8 + 15 = 63 bytes.
  ASSERT_TRUE(buf.Reserve(64));
  // Taken after Reserve, because growing the storage may move it.
  const std::uint8_t* storage = buf.View().data();
  const std::size_t capacity = buf.capacity();
  for (std::uint8_t ttl = 1; ttl <= 30; ++ttl) {
    // Sizes rise to 15, drop to 0 at ttl 16 and rise again to 14, so both growing and shrinking
    // contents must stay in place.
    const std::vector<std::uint8_t> payload(ttl % 16, ttl);
    Result<Encoded> r = EncodeUDP(buf, V6(ttl), {40000, 33434}, payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet.data(), storage);
    EXPECT_EQ(r->packet.size(), 48u + payload.size());
  }
  EXPECT_EQ(buf.capacity(), capacity);
  buf.Clear();
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(buf.capacity(), capacity);
}

}  // namespace
}  // namespace trelvik::layers
