// Tests of FrameParser over the codec's scapy fixtures and small hand-made frames. This
// file also replaces the global operator new and delete of the packets_test program with
// versions over malloc and free that count allocations per thread; the count is read
// only by the allocation tests here and changes nothing for the other tests.
#include "packets/frame_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/traceroute_types.h"
#include "layers/checksum.h"
#include "layers/icmp_extensions.h"
#include "layers/testdata.h"
#include "testsupport/counting_new.h"

namespace trelvik::packets {
namespace {

namespace td = layers::testdata;
using common::BadPacketError;
using common::CheckProbeRetryable;
using K = layers::LayerKind;
using Frame = std::vector<std::uint8_t>;

// The copy into a vector lets gtest compare the kinds with an expected list and print both when
// they differ.
std::vector<K> Kinds(const layers::LayerList& l) { return {l.begin(), l.end()}; }

IPAddr V4(const std::array<std::uint8_t, 4>& b) { return IPAddr::From4(b); }
IPAddr V6(const std::array<std::uint8_t, 16>& b) { return IPAddr::From16(b); }

// The first n bytes of f.
Frame First(Frame f, std::size_t n) {
  // The argument is a copy, so the caller's frame stays whole. n must not exceed the frame's size,
  // because resize would then append zeros instead of cutting.
  f.resize(n);
  return f;
}

Frame Cat(Frame a, const Frame& b) {
  // Taking `a` by value keeps the insert valid even when both arguments name the same frame, since
  // `b` then never points into the vector that grows.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 20-byte IPv4 header (no options, checksum left 0) with `payload` after it.
Frame IPv4Frame(std::uint8_t protocol, const Frame& payload,
                const std::array<std::uint8_t, 4>& src = td::kRouter4,
                const std::array<std::uint8_t, 4>& dst = td::kClient4, std::uint16_t id = 0) {
  // IPv4 counts its own header in the total length: 8 payload bytes give 28, stored as 0x00 0x1c.
  // Payloads must stay below 65516 bytes for the sum to fit the 16-bit field.
  const std::size_t total = 20 + payload.size();
  // 0x45 is version 4 with five header words, which is 20 bytes. The two zero bytes after the
  // identification mean no fragment flags and offset 0, so the parser does not set these frames
  // aside as fragments.
  Frame f = {0x45,
             0,
             static_cast<std::uint8_t>(total >> 8),
             static_cast<std::uint8_t>(total),
             static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             0,
             0,
             64,
             protocol,
             0,
             0};
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  return Cat(f, payload);
}

// A 40-byte IPv6 header with `payload` after it; the payload length counts `claimed`
// bytes when given, else the payload's size.
Frame IPv6Frame(std::uint8_t next_header, const Frame& payload,
                const std::array<std::uint8_t, 16>& src = td::kRouter6,
                const std::array<std::uint8_t, 16>& dst = td::kClient6,
                std::optional<std::uint16_t> claimed = std::nullopt) {
  // Unlike the IPv4 total length, this field leaves out the 40 header bytes. A `claimed` value
  // larger than the payload imitates a packet that was cut when it was quoted.
  const std::uint16_t len = claimed.value_or(static_cast<std::uint16_t>(payload.size()));
  // The first byte holds version 6 in its high four bits. The last two are the next header, which
  // picks the transport, and the hop limit.
  Frame f = {
      0x60,        0, 0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
      next_header, 64};
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  return Cat(f, payload);
}

// An ICMPv4 message: type, code, zero checksum, 4 zero bytes, then `body`.
Frame ICMP4(std::uint8_t type, std::uint8_t code, const Frame& body = {}) {
  // The 4 zero bytes belong to the 8-byte ICMPv4 header. The second of them, header byte 5, is the
  // length field GetICMPInfo reads, so a message built here announces no extension structure.
  return Cat({type, code, 0, 0, 0, 0, 0, 0}, body);
}
// An ICMPv6 message: type, code, zero checksum, then `body` (for errors, starting with the
// 4 unused bytes).
Frame ICMP6(std::uint8_t type, std::uint8_t code, const Frame& body = {}) {
  // Only 4 bytes come first because the ICMPv6 record's payload starts there. A caller that builds
  // an error must put kUnused4 before the quoted packet, as extractEmbeddedIPv6 skips exactly
  // those bytes.
  return Cat({type, code, 0, 0}, body);
}
// A UDP header 40000 -> 33434 with length 16.
const Frame kUDPHeader = {0x9c, 0x40, 0x82, 0x9a, 0x00, 0x10, 0xc9, 0xc0};
// GetICMPInfo reads the first of these bytes as the extension length field of an ICMPv6 error, so
// zero also says that no structure follows the quote.
const Frame kUnused4 = {0, 0, 0, 0};

// --- Parse over the fixtures -------------------------------------------------------

TEST(FrameParser, ParsesOrIgnoresEveryFixture) {
  // A row with `ignored` set leaves `layers` empty, since nothing is compared after the expected
  // error. The two flags default to false, so only rows with ICMP errors spell them out.
  struct Case {
    std::string_view name;
    std::string_view hex;
    bool ignored;
    std::vector<K> layers;  // after a successful Parse
    bool ttl_exceeded = false;
    bool unreachable = false;
  };
  // Echo messages differ by family: after ICMPv4 the body counts as a Payload layer, while the
  // ICMPv6 record announces a kind the decoder has no step for, so the list ends at two layers.
  // Parse accepts both, because a missing step matters only right after the IP header.
  const Case cases[] = {
      {"UDP probe v4", td::kUDPProbeV4, true, {}},
      {"UDP probe v6", td::kUDPProbeV6, true, {}},
      {"UDP with IP options", td::kUDPWithIPOptionsV4, true, {}},
      {"DNS query", td::kDNSQueryV4, true, {}},
      {"first fragment", td::kFirstFragmentV4, true, {}},
      {"later fragment", td::kLaterFragmentV4, true, {}},
      {"SCTP", td::kSCTPV4, true, {}},
      {"SYN probe", td::kSynProbeV4, false, {K::kIPv4, K::kTCP}},
      {"SYN MSS wscale", td::kSynMssWscaleV4, false, {K::kIPv4, K::kTCP}},
      {"SACK probe, TLS byte", td::kSackProbeV4, false, {K::kIPv4, K::kTCP}},
      {"SYN-ACK v4", td::kSynAckV4, false, {K::kIPv4, K::kTCP}},
      {"SYN-ACK v6", td::kSynAckV6, false, {K::kIPv6, K::kTCP}},
      {"RST", td::kRstV4, false, {K::kIPv4, K::kTCP}},
      {"SACK ACK", td::kSackAckV4, false, {K::kIPv4, K::kTCP}},
      // Payload kinds without a step (TLS, HTTP) end the decode after TCP, successfully.
      {"TLS data", td::kTLSDataV4, false, {K::kIPv4, K::kTCP}},
      {"HTTP data", td::kHTTPDataV4, false, {K::kIPv4, K::kTCP}},
      {"TCP data", td::kTCPDataV4, false, {K::kIPv4, K::kTCP, K::kPayload}},
      {"echo probe v4", td::kEchoProbeV4, false, {K::kIPv4, K::kICMPv4, K::kPayload}},
      {"echo reply v4", td::kEchoReplyV4, false, {K::kIPv4, K::kICMPv4, K::kPayload}},
      {"echo probe v6", td::kEchoProbeV6, false, {K::kIPv6, K::kICMPv6}},
      {"echo reply v6", td::kEchoReplyV6, false, {K::kIPv6, K::kICMPv6}},
      {"neighbour solicitation", td::kNeighborSolicitationV6, false, {K::kIPv6, K::kICMPv6}},
      {"time exceeded v4", td::kTimeExceededV4, false, {K::kIPv4, K::kICMPv4, K::kPayload}, true},
      {"time exceeded v4 short",
       td::kTimeExceededV4Short,
       false,
       {K::kIPv4, K::kICMPv4, K::kPayload},
       true},
      {"port unreachable v4",
       td::kPortUnreachableV4,
       false,
       {K::kIPv4, K::kICMPv4, K::kPayload},
       false,
       true},
      {"time exceeded v6", td::kTimeExceededV6, false, {K::kIPv6, K::kICMPv6, K::kPayload}, true},
      {"unreachable v6",
       td::kDestUnreachableV6,
       false,
       {K::kIPv6, K::kICMPv6, K::kPayload},
       false,
       true},
  };
  // One parser serves all rows, so a kind or record left over from an earlier frame would show up
  // as a wrong result in a later one.
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser's records point into this buffer, so it has to live until the last getter of the
    // iteration has run.
    const Frame frame = td::FromHex(c.hex);
    Result<void> r = parser->Parse(frame);
    if (c.ignored) {
      ASSERT_FALSE(r);
      // It must be the one shared error and not merely one with the same text, since callers
      // recognise ignored frames by comparing with it.
      EXPECT_TRUE(r.error().SameAs(ErrIgnoredLayerType()));
      EXPECT_TRUE(CheckProbeRetryable(r.error()));
      // The checks below index the expected layers, which are empty for an ignored row.
      continue;
    }
    // A fatal assertion is needed here: after a failed Parse the records and getters have no
    // meaning for this frame.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Kinds(parser->Layers), c.layers);
    EXPECT_EQ(parser->GetIPLayer(), c.layers[0]);
    EXPECT_EQ(parser->GetTransportLayer(), c.layers[1]);
    EXPECT_EQ(parser->IsTTLExceeded(), c.ttl_exceeded);
    EXPECT_EQ(parser->IsDestinationUnreachable(), c.unreachable);
  }
}

// Each frame gets a variable of its own that outlives its checks, because the record fields are
// read from the frame's bytes and not from a copy.
TEST(FrameParser, RecordsHoldTheLastFrame) {
  auto parser = NewFrameParser();
  const Frame synack = td::FromHex(td::kSynAckV4);
  ASSERT_TRUE(parser->Parse(synack));
  EXPECT_EQ(parser->IP4.src(), td::kTarget4);
  EXPECT_EQ(parser->TCP.src_port(), 443);
  EXPECT_EQ(parser->TCP.seq(), 5000u);
  EXPECT_TRUE(parser->TCP.Has(layers::kTCPSyn | layers::kTCPAck));

  // The shared TCP record now describes the IPv6 frame.
  const Frame synack6 = td::FromHex(td::kSynAckV6);
  ASSERT_TRUE(parser->Parse(synack6));
  EXPECT_EQ(parser->IP6.src(), td::kTarget6);
  EXPECT_EQ(parser->TCP.seq(), 7000u);
  EXPECT_EQ(parser->TCP.ack(), 2u);

  const Frame data = td::FromHex(td::kTCPDataV4);
  ASSERT_TRUE(parser->Parse(data));
  // Payload.data is a view of bytes, so it is copied into a string to be compared with the text.
  EXPECT_EQ(std::string(parser->Payload.data.begin(), parser->Payload.data.end()), "data");
}

// Two calls must return the same object, as the error is a function-local static built once. The
// text joins the prefix of the no-packet error with the parser's own words.
TEST(FrameParser, ErrIgnoredLayerTypeIsOneRetryableNoPacketError) {
  const Error& err = ErrIgnoredLayerType();
  EXPECT_TRUE(err.SameAs(ErrIgnoredLayerType()));
  EXPECT_EQ(err.Message(),
            "ReceiveProbe() didn't find any new packets: FrameParser saw an a layer type not "
            "used by traceroute (e.g. SCTP) and decided to ignore it");
  // The concrete type has to be recoverable from the generic Error.
  ASSERT_NE(errors::As<common::ReceiveProbeNoPktError>(err), nullptr);
  EXPECT_TRUE(CheckProbeRetryable(err));
}

// --- Parse failures ----------------------------------------------------------------

TEST(FrameParser, ParseFailuresHaveExactMessagesAndRetryability) {
  Frame ihl4 = IPv4Frame(6, Frame(20, 0));
  // The version stays 4, so the IPv4 decoder is still chosen, but a header length of 4 words is 16
  // bytes and below the minimum of 20. The 20 payload bytes keep the frame from failing for being
  // short.
  ihl4[0] = 0x44;
  // The size is the 20 fixed bytes plus the 4 option bytes that data offset 6 announces. The
  // header length is therefore right, and the option alone makes the decode fail.
  Frame bad_tcp_option = Frame(24, 0);
  bad_tcp_option[12] = 0x60;  // data offset 6: 4 option bytes
  bad_tcp_option[20] = layers::kTCPOptMSS;
  bad_tcp_option[21] = 1;  // length below 2
  // An acknowledgement with a 60-byte TCP header (timestamps and three SACK blocks) of
  // which a capture kept the first 78 bytes of the packet.
  Frame long_tcp_header = Frame(60, layers::kTCPOptNop);
  long_tcp_header[12] = 0xf0;  // data offset 15
  long_tcp_header[13] = 0x10;  // ACK
  // The whole packet is 20 + 60 = 80 bytes. Keeping 78 leaves 58 of the 60 TCP header bytes while
  // the IP header still claims 80, which is how cutByCapture tells a short capture from a
  // malformed header.
  const Frame cut_tcp = First(IPv4Frame(6, long_tcp_header), 78);
  // Here the whole packet is 40 + 60 = 100 bytes, so the same cut leaves 38 TCP bytes against a
  // claimed payload length of 60.
  const Frame cut_tcp6 = First(IPv6Frame(6, long_tcp_header), 78);
  // `message` is the complete text of the returned error. `bad_packet_inner` is filled exactly for
  // the rows that expect a BadPacketError, and `cause` for those where the "parse:" wrapper is the
  // outermost error.
  struct Case {
    std::string_view name;
    Frame frame;
    std::string message;
    bool retryable;
    std::string bad_packet_inner = "";  // the BadPacketError's own error, when one
    std::string cause = "";             // the wrapped codec error of "parse: %w"
  };
  // A frame that ends after its IP header decodes without error but yields one layer. GetIPLayer
  // reports kUnknown below two layers, which is why the message calls the first layer Unknown
  // although an IP header was read. The short TCP and ICMP rows are not retryable: their IP
  // lengths match the frame, so the capture did not cut them.
  const Case cases[] = {
      {"empty", {}, "getParser: buffer was empty", false},
      {"version 5",
       {0x50, 0, 0, 20},
       "Failed to parse packet: unexpected IP version 5",
       true,
       "unexpected IP version 5"},
      {"version 0",
       {0x00},
       "Failed to parse packet: unexpected IP version 0",
       true,
       "unexpected IP version 0"},
      {"version 15",
       {0xff, 1, 2},
       "Failed to parse packet: unexpected IP version 15",
       true,
       "unexpected IP version 15"},
      {"IPv4 header only", IPv4Frame(6, {}),
       "Failed to parse packet: CheckLayers: first layer Unknown is not IP", true,
       "CheckLayers: first layer Unknown is not IP"},
      {"IPv6 header only", IPv6Frame(58, {}),
       "Failed to parse packet: CheckLayers: first layer Unknown is not IP", true,
       "CheckLayers: first layer Unknown is not IP"},
      // Bytes after the total length are link padding, not a transport header.
      {"IPv4 header and padding", Cat(IPv4Frame(1, {}), Frame(6, 0)),
       "Failed to parse packet: CheckLayers: first layer Unknown is not IP", true,
       "CheckLayers: first layer Unknown is not IP"},
      {"IPv4 short", First(IPv4Frame(6, {}), 19), "parse: IPv4 header too short: 19 bytes, need 20",
       false, "", "IPv4 header too short: 19 bytes, need 20"},
      {"IPv4 IHL 4", ihl4, "parse: invalid IPv4 header length: IHL 4 is below 5", false, "",
       "invalid IPv4 header length: IHL 4 is below 5"},
      {"IPv6 short", Frame{0x60, 0, 0, 0, 0, 0, 6, 64},
       "parse: IPv6 header too short: 8 bytes, need 40", false, "",
       "IPv6 header too short: 8 bytes, need 40"},
      {"TCP short", IPv4Frame(6, Frame(10, 0)), "parse: TCP header too short: 10 bytes, need 20",
       false, "", "TCP header too short: 10 bytes, need 20"},
      {"TCP over IPv6 short", IPv6Frame(6, Frame(19, 0)),
       "parse: TCP header too short: 19 bytes, need 20", false, "",
       "TCP header too short: 19 bytes, need 20"},
      {"TCP bad option", IPv4Frame(6, bad_tcp_option),
       "parse: invalid TCP option MSS at header byte 20: it has a length below 2", false, "",
       "invalid TCP option MSS at header byte 20: it has a length below 2"},
      {"TCP header cut by the capture", cut_tcp,
       "Failed to parse packet: parse: TCP header truncated: data offset 15 words (60 bytes) "
       "but only 58 available",
       true, "parse: TCP header truncated: data offset 15 words (60 bytes) but only 58 available"},
      {"TCP over IPv6 cut by the capture", cut_tcp6,
       "Failed to parse packet: parse: TCP header truncated: data offset 15 words (60 bytes) "
       "but only 38 available",
       true, "parse: TCP header truncated: data offset 15 words (60 bytes) but only 38 available"},
      {"ICMPv4 short", IPv4Frame(1, {11, 0, 0, 0}),
       "parse: ICMPv4 message too short: 4 bytes, need 8", false, "",
       "ICMPv4 message too short: 4 bytes, need 8"},
      {"ICMPv6 short", IPv6Frame(58, {3, 0}), "parse: ICMPv6 message too short: 2 bytes, need 4",
       false, "", "ICMPv6 message too short: 2 bytes, need 4"},
  };
  // The parser is reused across failures, so a failed frame must not change the error of the next
  // one.
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = parser->Parse(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // Retryability decides whether a run goes on: a retryable error skips the frame, any other one
    // ends the run.
    EXPECT_EQ(CheckProbeRetryable(r.error()), c.retryable);
    // A broken frame must not pass for a well-formed one of an uninteresting protocol.
    EXPECT_FALSE(errors::Is(r.error(), ErrIgnoredLayerType()));
    const auto* bad = errors::As<BadPacketError>(r.error());
    // This checks both directions: a BadPacketError appears where the row names its inner error,
    // and nowhere else.
    ASSERT_EQ(bad != nullptr, !c.bad_packet_inner.empty());
    if (bad != nullptr) {
      // The inner error has the text without the "Failed to parse packet: " prefix that the outer
      // message carries.
      EXPECT_EQ(bad->Err.Message(), c.bad_packet_inner);
    }
    if (!c.cause.empty()) {
      // parseLayered puts the codec's error into the text and also keeps it as the cause, so a
      // caller can reach it without taking the message apart.
      ASSERT_EQ(r.error().Causes().size(), 1u);
      EXPECT_EQ(r.error().Causes()[0].Message(), c.cause);
    }
  }
}

// These frames reach the layered decoders, which stop after the IP header because they have no
// step for the next kind. That leaves an incomplete outcome with one layer, the condition under
// which parseLayered returns the shared error.
TEST(FrameParser, ProtocolsWithoutAStepAreIgnored) {
  struct Case {
    std::string_view name;
    Frame frame;
  };
  // Each IP version has a decoder with only its own ICMP, so ICMP of the other family counts as an
  // unknown protocol. An IPv6 extension header is not followed to the transport behind it either:
  // next header 0 already ends the walk.
  const Case cases[] = {
      {"UDP over IPv4", IPv4Frame(17, kUDPHeader)},
      {"UDP over IPv6", IPv6Frame(17, kUDPHeader)},
      {"ICMPv6 over IPv4", IPv4Frame(58, ICMP6(3, 0, kUnused4))},
      {"ICMPv4 over IPv6", IPv6Frame(1, ICMP4(11, 0))},
      {"GRE", IPv4Frame(47, Frame(8, 0))},
      {"unnamed protocol 253", IPv4Frame(253, Frame(8, 0))},
      {"IPv6 hop-by-hop header", IPv6Frame(0, Frame(8, 0))},
      // A malformed header of an ignored protocol is never looked at.
      {"UDP shorter than its header", IPv4Frame(17, {1, 2, 3})},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = parser->Parse(c.frame);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrIgnoredLayerType()));
  }
}

// --- Classification ----------------------------------------------------------------

TEST(FrameParser, ClassifiesICMPByTypeAndCode) {
  // Both flags stand in every row, since a message may be neither kind but must never be both.
  struct Case {
    std::string_view name;
    Frame frame;
    bool ttl_exceeded;
    bool unreachable;
  };
  // The same number means different things per family: type 3 is unreachable in ICMPv4 but time
  // exceeded in ICMPv6, type 1 is unreachable only in ICMPv6, and type 11 is time exceeded only in
  // ICMPv4. The code counts only for time exceeded, where code 1 reports a failed reassembly and
  // not a hop that dropped the probe.
  const Case cases[] = {
      {"v4 time exceeded in transit", IPv4Frame(1, ICMP4(11, 0)), true, false},
      {"v4 reassembly time exceeded", IPv4Frame(1, ICMP4(11, 1)), false, false},
      {"v4 port unreachable", IPv4Frame(1, ICMP4(3, 3)), false, true},
      {"v4 net unreachable", IPv4Frame(1, ICMP4(3, 0)), false, true},
      {"v4 admin prohibited", IPv4Frame(1, ICMP4(3, 13)), false, true},
      {"v4 echo reply", IPv4Frame(1, ICMP4(0, 0)), false, false},
      {"v4 type 1", IPv4Frame(1, ICMP4(1, 0)), false, false},
      {"v6 time exceeded in transit", IPv6Frame(58, ICMP6(3, 0, kUnused4)), true, false},
      {"v6 reassembly time exceeded", IPv6Frame(58, ICMP6(3, 1, kUnused4)), false, false},
      {"v6 port unreachable", IPv6Frame(58, ICMP6(1, 4, kUnused4)), false, true},
      {"v6 no route", IPv6Frame(58, ICMP6(1, 0, kUnused4)), false, true},
      {"v6 type 11", IPv6Frame(58, ICMP6(11, 0, kUnused4)), false, false},
      {"v6 packet too big", IPv6Frame(58, ICMP6(2, 0, kUnused4)), false, false},
      {"v6 echo reply", IPv6Frame(58, ICMP6(129, 0, kUnused4)), false, false},
      {"TCP", td::FromHex(td::kRstV4), false, false},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages without a quoted packet still parse, as two layers are enough. The quote is looked
    // at only by GetICMPInfo.
    ASSERT_TRUE(parser->Parse(c.frame));
    EXPECT_EQ(parser->IsTTLExceeded(), c.ttl_exceeded);
    EXPECT_EQ(parser->IsDestinationUnreachable(), c.unreachable);
  }
}

// Before the first Parse the layer list is empty, so both kind getters return kUnknown and the
// others fall into the default branch of their switch instead of reading unset records.
TEST(FrameParser, GettersOfAFreshParserSeeNoLayers) {
  auto parser = NewFrameParser();
  EXPECT_EQ(parser->GetIPLayer(), K::kUnknown);
  EXPECT_EQ(parser->GetTransportLayer(), K::kUnknown);
  EXPECT_FALSE(parser->IsTTLExceeded());
  EXPECT_FALSE(parser->IsDestinationUnreachable());

  Result<IPPair> pair = parser->GetIPPair();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(), "GetIPPair: unexpected IP layer type Unknown");
  // Asking without a parsed frame is a caller's mistake that another read cannot cure, so the
  // error must not be retryable.
  EXPECT_FALSE(CheckProbeRetryable(pair.error()));

  Result<ICMPInfo> info = parser->GetICMPInfo();
  ASSERT_FALSE(info);
  // GetICMPInfo asks for the outer pair first and passes its error on unchanged, hence the other
  // method's name in the text.
  EXPECT_EQ(info.error().Message(), "GetIPPair: unexpected IP layer type Unknown");
}

// --- Address pairs -----------------------------------------------------------------

TEST(FrameParser, GetIPPairKeepsEachFamily) {
  // Ten zero bytes, two of 0xff and then four IPv4 bytes form an IPv4-mapped IPv6 address.
  const std::array<std::uint8_t, 16> mapped = {0, 0, 0,    0,    0,   0,  0, 0,
                                               0, 0, 0xff, 0xff, 198, 18, 0, 2};
  struct Case {
    std::string_view name;
    Frame frame;
    IPPair want;
  };
  // The mapped row guards the rule that the family follows the frame's IP version: a conversion
  // that unmapped the source would give an IPv4 address and an unequal pair.
  const Case cases[] = {
      {"IPv4", td::FromHex(td::kTimeExceededV4), {V4(td::kRouter4), V4(td::kClient4)}},
      {"IPv6", td::FromHex(td::kSynAckV6), {V6(td::kTarget6), V6(td::kClient6)}},
      {"IPv4-mapped IPv6 stays IPv6",
       IPv6Frame(58, ICMP6(1, 4, kUnused4), mapped, td::kClient6),
       {V6(mapped), V6(td::kClient6)}},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parser->Parse(c.frame));
    Result<IPPair> pair = parser->GetIPPair();
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(*pair, c.want);
    // The expected pair is built by hand from the row, so the check does not lean on Flipped
    // itself.
    EXPECT_EQ(pair->Flipped(), (IPPair{c.want.DstAddr, c.want.SrcAddr}));
  }
  // Unset addresses have to compare equal as well, so that a default pair equals its own flip.
  EXPECT_TRUE(IPPair{}.Flipped() == IPPair{});
}

// --- Quoted packets ----------------------------------------------------------------

TEST(FrameParser, ICMPv4TimeExceededQuotingHeaderAndEightUDPBytes) {
  auto parser = NewFrameParser();
  const Frame frame = td::FromHex(td::kTimeExceededV4Short);
  ASSERT_TRUE(parser->Parse(frame));
  ASSERT_TRUE(parser->IsTTLExceeded());
  // GetICMPInfo returns an ICMPErrorInfo. Storing it as the base type keeps the addresses, the ID
  // and the payload and drops the type, code, TTL and extensions, which this test does not look
  // at.
  Result<ICMPInfo> info = parser->GetICMPInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->OuterPair, (IPPair{V4(td::kRouter4), V4(td::kClient4)}));
  EXPECT_EQ(info->QuotedPacketID, 0xa360);
  // The quoted pair runs the other way from the outer one: the router answers the client, and the
  // quote shows the client's probe on its way to the target.
  EXPECT_EQ(info->QuotedPair, (IPPair{V4(td::kClient4), V4(td::kTarget4)}));
  // The quoted IP header claims more than was quoted, so the payload is whatever arrived, here the
  // UDP header alone.
  ASSERT_EQ(info->QuotedPayload.size(), 8u);
  Result<UDPFirstBytes> udp = ParseUDPFirstBytes(info->QuotedPayload);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->SrcPort, 40000);
  EXPECT_EQ(udp->DstPort, 33434);
  // The length still describes the whole probe, 8 header and 8 data bytes, although the data was
  // not quoted.
  EXPECT_EQ(udp->Length, 16);
  EXPECT_EQ(udp->Checksum, 0xc9c0);
}

TEST(FrameParser, GetICMPInfoOfQuotedPackets) {
  // An ICMPv4 error quoting an IPv4 header whose total length is `total` and IHL `ihl`,
  // followed by `after` bytes of 0xab.
  auto quoting4 = [](std::uint16_t total, std::uint8_t ihl, std::size_t after) {
    // The header is first built with consistent lengths and then overwritten, so the quoted total
    // length and IHL can contradict the bytes that are really there.
    Frame quoted = IPv4Frame(17, Frame(after, 0xab), td::kClient4, td::kTarget4, 0x1234);
    // With `ihl` 6 the first 4 of the 0xab bytes become header options and leave the payload.
    quoted[0] = static_cast<std::uint8_t>(0x40 | ihl);
    quoted[2] = static_cast<std::uint8_t>(total >> 8);
    quoted[3] = static_cast<std::uint8_t>(total);
    // The outer header is built from the full quote, so the outer frame is always consistent and
    // only the quoted header is odd.
    return IPv4Frame(1, ICMP4(11, 0, quoted));
  };
  // An ICMPv6 error quoting an IPv6 header with this next header and payload length,
  // followed by the 8 UDP header bytes.
  auto quoting6 = [](std::uint8_t next_header, std::uint16_t length) {
    // `length` is only what the quoted header claims. The 8 UDP bytes follow whatever it says.
    const Frame quoted = IPv6Frame(next_header, kUDPHeader, td::kClient6, td::kTarget6, length);
    return IPv6Frame(58, ICMP6(3, 0, Cat(kUnused4, quoted)));
  };
  const IPPair out4{V4(td::kRouter4), V4(td::kClient4)};
  // The same probe direction serves every IPv4 row, while the outer sender differs between a
  // router and the target itself.
  const IPPair probe4{V4(td::kClient4), V4(td::kTarget4)};
  const IPPair out6{V6(td::kRouter6), V6(td::kClient6)};
  const IPPair probe6{V6(td::kClient6), V6(td::kTarget6)};
  // These are the 8 UDP header bytes and 6 data bytes. Their sum of 14 is also the IPv6 payload
  // length, which the v6 rows expect as the packet ID.
  const Frame udp6 = td::FromHex("9c40829a000ea6814e534d4e434e");
  struct Case {
    std::string_view name;
    Frame frame;
    ICMPInfo want;
  };
  // A quoted total length of 28 minus a 20-byte header keeps 8 of the 12 bytes, and a total length
  // of zero keeps all 12. With IHL 6 and total length 32 the header takes 24 bytes, so only 4 of
  // the quoted 28 remain. For IPv6 a claimed 60 with 8 bytes present keeps 8 and becomes the ID
  // for UDP, but the ID is 0 for TCP.
  const Case cases[] = {
      // The whole probe is quoted: its payload after the 8 UDP bytes too.
      {"v4 whole probe",
       td::FromHex(td::kTimeExceededV4),
       {out4, 0xa360, probe4, td::FromHex("9c40829a0010c9c04e534d4e4300a360")}},
      {"v4 port unreachable",
       td::FromHex(td::kPortUnreachableV4),
       {{V4(td::kTarget4), V4(td::kClient4)}, 0xa360, probe4, td::FromHex("9c40829a0010c9c0")}},
      // Quoted bytes beyond the quoted total length are not the probe's.
      {"v4 cut at total length", quoting4(28, 5, 12), {out4, 0x1234, probe4, Frame(8, 0xab)}},
      {"v4 zero total length", quoting4(0, 5, 12), {out4, 0x1234, probe4, Frame(12, 0xab)}},
      {"v4 quoted options", quoting4(32, 6, 8), {out4, 0x1234, probe4, Frame(4, 0xab)}},
      {"v4 header only", quoting4(20, 5, 0), {out4, 0x1234, probe4, {}}},
      {"v6 whole probe", td::FromHex(td::kTimeExceededV6), {out6, 14, probe6, udp6}},
      {"v6 unreachable",
       td::FromHex(td::kDestUnreachableV6),
       {{V6(td::kTarget6), V6(td::kClient6)}, 14, probe6, udp6}},
      {"v6 UDP, payload length 60", quoting6(17, 60), {out6, 60, probe6, kUDPHeader}},
      {"v6 TCP, payload length 60", quoting6(6, 60), {out6, 0, probe6, kUDPHeader}},
      {"v6 cut at payload length", quoting6(17, 4), {out6, 4, probe6, First(kUDPHeader, 4)}},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parser->Parse(c.frame));
    Result<ICMPInfo> info = parser->GetICMPInfo();
    ASSERT_TRUE(info) << info.error().Message();
    // The fields are compared one by one, not with the struct's own equality, so a failure names
    // the field that differs.
    EXPECT_EQ(info->OuterPair, c.want.OuterPair);
    EXPECT_EQ(info->QuotedPacketID, c.want.QuotedPacketID);
    EXPECT_EQ(info->QuotedPair, c.want.QuotedPair);
    EXPECT_EQ(info->QuotedPayload, c.want.QuotedPayload);
  }
}

// Time exceeded from a Linux router with net.ipv4.icmp_errors_extension_mask=1 (and the
// IPv6 one), captured in the lab: the quote of Debian traceroute's UDP probe (TTL 1 left)
// padded to 128 bytes, then an RFC 4884 extension structure holding an RFC 5837
// interface-information object (ifindex 2, 198.18.2.2 / 2001:db8:2::2, "trv-l2b", MTU 1500).
constexpr std::string_view kExtendedTimeExceededV4 =
    "45c000c8645700003f0186f6c6120202c61201010b0067d5002000004500003cc7de000001115fabc6120101"
    "c612050282e1829a00289261404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000002000291c0028020f0000000200010000c6120202"
    "147472762d6c3262000000000000000000000000000005dc";
constexpr std::string_view kExtendedTimeExceededV6 =
    "600ec65500c03a3f20010db800020000000000000000000220010db80001000000000000000000010300d0e11000"
    "0000600554030028110120010db800010000000000000000000120010db8000500000000000000000002cb82829a"
    "00285bb4404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f00000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000002000c3660034020f"
    "000000020002000020010db8000200000000000000000002147472762d6c3262000000000000000000000000000005"
    "dc";

// What an error says besides the quoted flow: its type and code, the quoted packet's TTL
// and protocol, and the extension structure exactly as received (none without one).
TEST(FrameParser, GetICMPInfoKeepsTheWholeAnswer) {
  // A `replyTTL` of 0 means that the row checks neither TTL, and its `quotedTTL` is then unused.
  struct Case {
    std::string_view name;
    std::string frame;
    std::uint8_t type, code, quotedTTL, quotedProtocol, replyTTL;
    std::string_view extensionsHex;
  };
  // Two hex digits stand for one byte, so this keeps 156 bytes: the IP header, the ICMP header and
  // the 128 quoted bytes, with the structure cut off.
  const std::string cutV4 = std::string(kExtendedTimeExceededV4).substr(0, (20 + 8 + 128) * 2);
  // In the cut row the length field says 32 units of 4 bytes, so the quote fills all 128 bytes of
  // the body. ICMPExtensions needs 4 more for a structure header and returns nothing, while the
  // rest of the answer is still read.
  const Case cases[] = {
      {"v4 with extensions", std::string(kExtendedTimeExceededV4), 11, 0, 1, 17, 63,
       "2000291c0028020f0000000200010000c6120202147472762d6c3262000000000000000000000000000005dc"},
      {"v6 with extensions", std::string(kExtendedTimeExceededV6), 3, 0, 1, 17, 63,
       "2000c3660034020f000000020002000020010db8000200000000000000000002147472762d6c326200000000000"
       "0"
       "000000000000000005dc"},
      // The length field says 128 bytes are quoted, but nothing follows them.
      {"v4 length field, no structure", cutV4, 11, 0, 1, 17, 63, ""},
      {"v4 without extensions", std::string(td::kTimeExceededV4), 11, 0, 0, 17, 0, ""},
      {"v4 port unreachable", std::string(td::kPortUnreachableV4), 3, 3, 0, 17, 0, ""},
      {"v6 unreachable", std::string(td::kDestUnreachableV6), 1, 4, 0, 17, 0, ""},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = td::FromHex(c.frame);
    // The outer total length is lowered from 200 to the 156 bytes left, so the frame looks like a
    // complete packet and not like a cut capture. The row is found by its name, so renaming it in
    // the table alone would silently skip this step.
    if (c.name == "v4 length field, no structure") {
      frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);  // the outer total length
      frame[3] = static_cast<std::uint8_t>(frame.size());
    }
    ASSERT_TRUE(parser->Parse(frame));
    Result<ICMPErrorInfo> info = parser->GetICMPInfo();
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Type, c.type);
    EXPECT_EQ(info->Code, c.code);
    // QuotedTTL is what the probe had left at the router, and ReplyTTL is what the answer itself
    // arrived with. They come from different headers and are easy to mix up.
    if (c.replyTTL != 0) {
      EXPECT_EQ(info->QuotedTTL, c.quotedTTL);
      EXPECT_EQ(parser->ReplyTTL(), c.replyTTL);
    }
    EXPECT_EQ(info->QuotedProtocol, c.quotedProtocol);
    // The comparison covers the raw bytes from the version and checksum header to the end of the
    // ICMP body, so a shifted start or a lost tail is noticed.
    EXPECT_EQ(info->Extensions, td::FromHex(c.extensionsHex));
  }
}

// What a reader of the structure makes of it, in one line: the checksum's verdict, then
// each object (MPLS entries as label/TC/S/TTL, interface objects as role, ifindex,
// address, name, MTU, any other as class/C-Type/length), then "truncated" when the walk
// met an object that does not fit. Objects are not read under an invalid checksum.
std::string describeExtensions(layers::Bytes ext) {
  layers::ExtensionStructure st;
  // An empty span is the normal answer for no structure. The other text would show that
  // GetICMPInfo had handed out bytes that do not start with a usable header.
  if (!st.Decode(ext)) return ext.empty() ? "" : "not a structure";
  std::string out;
  switch (st.checksum()) {
    case layers::ExtensionChecksum::kAbsent:
      out = "absent";
      break;
    case layers::ExtensionChecksum::kValid:
      out = "valid";
      break;
    case layers::ExtensionChecksum::kInvalid:
      // Returning here keeps objects of a damaged structure out of the description.
      return "invalid";
  }
  layers::ExtensionObject obj;
  // Next fills `obj` and returns false at the end or at an object that does not fit.
  while (st.Next(obj)) {
    layers::InterfaceInfo ifi;
    // The order of the tests makes the fallback work: an object that is neither a readable MPLS
    // stack nor a consistent interface object ends in the last branch, so a malformed one is still
    // listed by its class, type and length.
    if (const std::size_t n = layers::MPLSEntryCount(obj); n > 0) {
      out += " mpls";
      for (std::size_t i = 0; i < n; ++i) {
        const layers::MPLSEntry e = layers::MPLSEntryAt(obj, i);
        out += fmt::format(" {}/{}/{}/{}", e.label, e.trafficClass, e.bottomOfStack ? 1 : 0, e.ttl);
      }
    } else if (layers::DecodeInterfaceInfo(obj, ifi)) {
      out += fmt::format(" if {}", static_cast<int>(ifi.role));
      if (ifi.hasIfIndex) out += fmt::format(" #{}", ifi.ifIndex);
      // FromSlice can be dereferenced because a decoded address that is not empty has 4 or 16
      // bytes.
      if (!ifi.address.empty()) out += " " + IPAddr::FromSlice(ifi.address)->String();
      if (ifi.hasName) out += fmt::format(" \"{}\"", ifi.name);
      if (ifi.hasMTU) out += fmt::format(" mtu {}", ifi.mtu);
    } else {
      out += fmt::format(" other {}/{}/{}", obj.classNum, obj.cType, obj.length);
    }
  }
  // The flag is read after the loop, since only the walk finds out whether an object overruns the
  // structure.
  if (st.truncated()) out += " truncated";
  return out;
}

// Sets the structure's checksum (at `start` in the frame) for the bytes as they are now.
void reseal(Frame& f, std::size_t start) {
  // The checksum field has to be zero while the sum is taken, otherwise the old value would be
  // counted in.
  f[start + 2] = f[start + 3] = 0;
  // The sum runs from `start` to the end of the frame, so the structure must be the last thing in
  // it.
  const std::uint16_t sum = layers::Checksum(layers::Bytes(f).subspan(start));
  f[start + 2] = static_cast<std::uint8_t>(sum >> 8);
  f[start + 3] = static_cast<std::uint8_t>(sum);
}

// Where the structure lies (length field and padding rules), whether its checksum holds,
// and what its objects say: forged with scapy's MPLS objects, and captured from Linux
// routers sending interface information. The error itself is read in every case: a
// structure that cannot be used never costs the hop its answer.
TEST(FrameParser, ExtensionObjects) {
  static constexpr std::size_t kAt4 = 20 + 8 + 128;  // after 128 bytes of IPv4 quote
  // The 8 bytes here are the 4-byte ICMPv6 header and the 4 bytes before the quote, one of which
  // is the length field. The structure therefore starts at byte 176, against 156 for IPv4.
  static constexpr std::size_t kAt6 = 40 + 8 + 128;
  // Each entry reads label, traffic class, bottom-of-stack bit and TTL. Only the second entry has
  // the bit set, as it closes the stack.
  const std::string mpls = "valid mpls 16005/0/0/1 24001/5/1/255";
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::string want;
    // Changes made to the frame before parsing.
    std::function<void(Frame&)> change = nullptr;
  };
  // One byte set, then the checksum of the structure at `start` made to hold again.
  const auto set = [](std::size_t at, std::uint8_t v, std::size_t start) {
    // The returned function runs after `set` has returned, so it must capture the offset, the
    // value and the start by value.
    return [=](Frame& f) {
      f[at] = v;
      reseal(f, start);
    };
  };
  // With a length field a structure is handed on even if its checksum is wrong, so the reader says
  // "invalid". Without one, the bytes at 128 are taken only under a valid checksum, so both a
  // flipped bit and a zeroed checksum give nothing. The rows that change a byte through `set` get
  // a fresh checksum, which leaves the changed field as the only reason for their result.
  const Case cases[] = {
      {"v4 MPLS stack", td::kTimeExceededMPLSV4, mpls},
      {"v6 MPLS stack", td::kTimeExceededMPLSV6, mpls},
      {"v4 unreachable, no length field, structure at 128", td::kUnreachableMPLSNoLengthV4, mpls},
      {"no length field, checksum off", td::kUnreachableMPLSNoLengthV4, "",
       [](Frame& f) { f.back() ^= 1; }},
      {"no length field, no checksum", td::kUnreachableMPLSNoLengthV4, "",
       [](Frame& f) { f[kAt4 + 2] = f[kAt4 + 3] = 0; }},
      {"bad checksum", td::kTimeExceededMPLSBadChecksumV4, "invalid"},
      {"length field below 128 bytes", td::kTimeExceededShortLengthV4, ""},
      {"length field past the end", td::kTimeExceededLengthPastEndV4, ""},
      {"unknown class kept", td::kTimeExceededUnknownClassV4,
       "valid other 9/3/12 mpls 16005/0/1/1"},
      {"object longer than the rest", td::kTimeExceededTruncatedObjectV4,
       "valid mpls 16005/0/1/1 truncated"},
      {"v4 interface information", td::kTimeExceededInterfaceV4,
       "valid if 0 #2 198.18.2.2 \"trv-l2b\" mtu 1500"},
      {"v6 interface information", td::kTimeExceededInterfaceV6,
       "valid if 0 #2 2001:db8:2::2 \"trv-l2b\" mtu 1500"},
      // The v4 object: header (4), ifindex (4), address (8), name (20), MTU (4). Its name
      // sub-object's length made 21, not a multiple of 4: the parts no longer add up and
      // the object stays a class/type/length entry.
      {"interface name length malformed", td::kTimeExceededInterfaceV4, "valid other 2/15/40",
       set(kAt4 + 4 + 4 + 4 + 8, 21, kAt4)},
      // The MTU flag cleared: four bytes are left over after the name.
      {"interface flags disagree with the payload", td::kTimeExceededInterfaceV4,
       "valid other 2/14/40", set(kAt4 + 4 + 3, 0x0e, kAt4)},
      {"interface outgoing role, no checksum", td::kTimeExceededInterfaceV6,
       "absent if 2 #2 2001:db8:2::2 \"trv-l2b\" mtu 1500",
       [](Frame& f) {
         // The offset skips the 4-byte structure header and reaches the object's last header byte,
         // its C-Type. The top two bits of 0x8f give role 2, and the low four bits keep the flags
         // for index, address, name and MTU.
         f[kAt6 + 4 + 3] = 0x8f;
         // A zero checksum means that none was sent. The length field still locates the structure,
         // so its objects are read and the verdict is "absent".
         f[kAt6 + 2] = f[kAt6 + 3] = 0;
       }},
      {"version 1 header", td::kTimeExceededMPLSV4, "", set(kAt4, 0x10, kAt4)},
      {"no structure", td::kTimeExceededV4, ""},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = td::FromHex(c.hex);
    // The change has to come before Parse, because the records read directly from this buffer.
    if (c.change) c.change(frame);
    ASSERT_TRUE(parser->Parse(frame));
    Result<ICMPErrorInfo> info = parser->GetICMPInfo();
    ASSERT_TRUE(info) << info.error().Message();
    // This holds for the rows with a rejected structure too, which shows that the quoted probe is
    // read independently of the extensions.
    EXPECT_EQ(info->QuotedProtocol, 17);
    EXPECT_EQ(describeExtensions(info->Extensions), c.want);
  }
}

// Every frame here parses, because Parse does not look inside the quote. The failure comes only
// when GetICMPInfo decodes it.
TEST(FrameParser, GetICMPInfoFailures) {
  Frame v4_quote = IPv4Frame(17, kUDPHeader, td::kClient4, td::kTarget4);
  Frame ihl15 = v4_quote;
  // 0x4f claims 15 words, or 60 header bytes, while the total length stays at 20 + 8 = 28.
  ihl15[0] = 0x4f;
  Frame v6_quote = IPv6Frame(17, kUDPHeader, td::kClient6, td::kTarget6);
  // The 4 unused bytes are in place, so the version check really meets the quoted header and finds
  // 4 where it needs 6.
  Frame v4_inside_v6 = Cat(kUnused4, v4_quote);
  struct Case {
    std::string_view name;
    Frame frame;
    std::string message;
    std::string cause = "";
  };
  // The echo reply shows that GetICMPInfo does not test the message type: it tries the 1-byte body
  // as a quoted header. Without the unused bytes, the check at offset 4 lands on the quoted
  // payload length, whose high byte is 0, so it sees version 0. The TCP row fails in the switch
  // before any decoding and so has no cause.
  const Case cases[] = {
      {"v4 echo reply quotes nothing", td::FromHex(td::kEchoReplyV4),
       "GetICMPInfo failed to decode inner packet: IPv4 header too short: 1 bytes, need 20",
       "IPv4 header too short: 1 bytes, need 20"},
      {"v4 quoted IHL beyond the bytes", IPv4Frame(1, ICMP4(11, 0, ihl15)),
       "GetICMPInfo failed to decode inner packet: invalid IPv4 header length: 60 header bytes "
       "exceed the total length 28",
       "invalid IPv4 header length: 60 header bytes exceed the total length 28"},
      {"v6 quoting IPv4", IPv6Frame(58, ICMP6(3, 0, v4_inside_v6)),
       "GetICMPInfo failed to decode inner packet: cannot locate IPv6 header in payload",
       "cannot locate IPv6 header in payload"},
      {"v6 without the unused bytes", IPv6Frame(58, ICMP6(3, 0, v6_quote)),
       "GetICMPInfo failed to decode inner packet: cannot locate IPv6 header in payload"},
      {"v6 quote of 4 bytes", IPv6Frame(58, ICMP6(3, 0, {0, 0, 0, 0})),
       "GetICMPInfo failed to decode inner packet: cannot locate IPv6 header in payload"},
      {"v6 quoted header cut", IPv6Frame(58, ICMP6(3, 0, Cat(kUnused4, First(v6_quote, 30)))),
       "GetICMPInfo failed to decode inner packet: IPv6 header too short: 30 bytes, need 40",
       "IPv6 header too short: 30 bytes, need 40"},
      {"TCP", td::FromHex(td::kSynAckV4), "GetICMPInfo: unexpected layer type TCP"},
  };
  auto parser = NewFrameParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parser->Parse(c.frame));
    Result<ICMPInfo> info = parser->GetICMPInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), c.message);
    // The frame was received intact and reading it again would not help, so these failures end the
    // run.
    EXPECT_FALSE(CheckProbeRetryable(info.error()));
    if (!c.cause.empty()) {
      ASSERT_EQ(info.error().Causes().size(), 1u);
      EXPECT_EQ(info.error().Causes()[0].Message(), c.cause);
    }
  }
}

TEST(FrameParser, ICMPInfoOwnsItsBytes) {
  auto parser = NewFrameParser();
  // The frame is not const, because the test overwrites it later.
  Frame frame = td::FromHex(td::kTimeExceededV4Short);
  ASSERT_TRUE(parser->Parse(frame));
  Result<ICMPInfo> info = parser->GetICMPInfo();
  ASSERT_TRUE(info);
  // The capture buffer is reused for the next frame.
  std::fill(frame.begin(), frame.end(), 0);
  const Frame next = td::FromHex(td::kTimeExceededV6);
  // Parsing a second frame also replaces the records, so neither the old buffer nor the old record
  // fields can supply the values checked below.
  ASSERT_TRUE(parser->Parse(next));
  EXPECT_EQ(info->QuotedPayload, td::FromHex("9c40829a0010c9c0"));
  EXPECT_EQ(info->QuotedPair, (IPPair{V4(td::kClient4), V4(td::kTarget4)}));
}

// --- First bytes of quoted transport headers ---------------------------------------

TEST(FirstBytes, ReadBigEndianFieldsOrFailOnShortBuffers) {
  // The input is 10 bytes long, which shows that bytes after the first 8 are ignored. 0x9c40 is
  // 40000 and 0x01bb is 443, the high byte first.
  const Frame tcp = td::FromHex("9c4001bb01020304ffff");
  Result<TCPFirstBytes> t = ParseTCPFirstBytes(tcp);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SrcPort, 40000);
  EXPECT_EQ(t->DstPort, 443);
  EXPECT_EQ(t->Seq, 0x01020304u);

  Result<UDPFirstBytes> u = ParseUDPFirstBytes(kUDPHeader);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SrcPort, 40000);
  EXPECT_EQ(u->DstPort, 33434);
  EXPECT_EQ(u->Length, 16);
  EXPECT_EQ(u->Checksum, 0xc9c0);

  // 0 covers the empty buffer, and 7 is the longest one that must still fail.
  for (std::size_t n : {0, 1, 7}) {
    SCOPED_TRACE(n);
    // Every byte is 0xff, so a reader that accepted a short buffer would return conspicuous values
    // instead of plausible zeros.
    const Frame b(n, 0xff);
    Result<TCPFirstBytes> ts = ParseTCPFirstBytes(b);
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.error().Message(),
              fmt::format("ParseTCPFirstBytes: buffer too short ({} bytes)", n));
    Result<UDPFirstBytes> us = ParseUDPFirstBytes(b);
    ASSERT_FALSE(us);
    EXPECT_EQ(us.error().Message(),
              fmt::format("ParseUDPFirstBytes: buffer too short ({} bytes)", n));
  }
}

// --- Allocation --------------------------------------------------------------------

TEST(FrameParserAllocation, TheCounterSeesHeapAllocations) {
  // The tests below expect a count of zero, which would prove nothing if the counter were not
  // connected. One allocation for the int and one for the vector's storage must give exactly 2.
  const long before = testsupport::ThreadAllocations();
  auto p = std::make_unique<int>(1);
  std::vector<int> v(3);
  EXPECT_EQ(testsupport::ThreadAllocations() - before, 2);
}

TEST(FrameParserAllocation, ParseAllocatesNothing) {
  // All frames are decoded from hex before counting starts, since the vectors they fill allocate.
  std::vector<Frame> frames;
  for (std::string_view hex :
       {td::kTimeExceededV4, td::kTimeExceededV4Short, td::kPortUnreachableV4, td::kSynAckV4,
        td::kRstV4, td::kSackAckV4, td::kTLSDataV4, td::kTCPDataV4, td::kEchoReplyV4,
        td::kTimeExceededV6, td::kDestUnreachableV6, td::kSynAckV6, td::kEchoReplyV6,
        td::kNeighborSolicitationV6,
        // Ignored frames answer with the shared error, which costs nothing either.
        td::kUDPProbeV4, td::kUDPProbeV6, td::kFirstFragmentV4, td::kSCTPV4}) {
    frames.push_back(td::FromHex(hex));
  }
  // The parser itself lives on the heap, so it too is created before the baseline is read.
  auto parser = NewFrameParser();
  const long before = testsupport::ThreadAllocations();
  // The results are only tallied inside the loop and checked after the count is taken, so that the
  // test's own assertions cannot add allocations.
  int parsed = 0, pairs = 0, ttl_exceeded = 0, unreachable = 0;
  for (const Frame& f : frames) {
    if (!parser->Parse(f)) continue;
    ++parsed;
    // What a driver asks of every frame before it decides to look closer.
    pairs += parser->GetIPPair().has_value();
    ttl_exceeded += parser->IsTTLExceeded();
    unreachable += parser->IsDestinationUnreachable();
  }
  // The count is read before the first expectation for the same reason.
  const long allocations = testsupport::ThreadAllocations() - before;
  EXPECT_EQ(allocations, 0);
  // Of the 18 frames the last 4 are ignored, which leaves 14.
  EXPECT_EQ(parsed, 14);
  EXPECT_EQ(pairs, 14);
  // These are the two IPv4 time exceeded frames and the IPv6 one. The unreachable ones are one of
  // each family.
  EXPECT_EQ(ttl_exceeded, 3);
  EXPECT_EQ(unreachable, 2);
}

// Walking a structure and reading its objects works on the frame's bytes alone.
TEST(FrameParserAllocation, ExtensionObjectsAllocateNothing) {
  const Frame frames[] = {td::FromHex(td::kTimeExceededInterfaceV6),
                          td::FromHex(td::kTimeExceededMPLSV4),
                          td::FromHex(td::kTimeExceededUnknownClassV4)};
  auto parser = NewFrameParser();
  std::size_t seen = 0;
  for (const Frame& f : frames) {
    ASSERT_TRUE(parser->Parse(f));
    const bool v6 = parser->GetTransportLayer() == K::kICMPv6;
    // The body is taken from the record because GetICMPInfo would copy the extensions and so
    // allocate.
    const layers::Bytes body = v6 ? parser->ICMP6.payload() : parser->ICMP4.payload();
    const long before = testsupport::ThreadAllocations();
    // The two families keep the length field in different places: in the first body byte for
    // ICMPv6, whose quote starts 4 bytes later, and in header byte 5 for ICMPv4. The unit is 8
    // bytes for one and 4 for the other, as in GetICMPInfo.
    const layers::Bytes ext = v6 ? ICMPExtensions(body.subspan(4), body[0], 8)
                                 : ICMPExtensions(body, parser->ICMP4.header()[5], 4);
    layers::ExtensionStructure st;
    // The result is stored and checked after the count, so that the expectation stays outside the
    // measured part.
    const bool decoded = st.Decode(ext);
    layers::ExtensionObject obj;
    layers::InterfaceInfo ifi;
    while (st.Next(obj)) {
      seen += layers::MPLSEntryCount(obj) + (layers::DecodeInterfaceInfo(obj, ifi) ? 1 : 0);
    }
    EXPECT_EQ(testsupport::ThreadAllocations() - before, 0);
    EXPECT_TRUE(decoded);
  }
  // The terms follow the order of the frames: one interface object, two MPLS entries, and one MPLS
  // entry next to an object of unknown class that adds nothing.
  EXPECT_EQ(seen, 1u + 2u + 1u);
}

// The expected count is exactly one. These fixtures have no extensions, so assigning the empty
// range needs no memory.
TEST(FrameParserAllocation, ParseAndGetICMPInfoAllocateAtMostOnce) {
  auto parser = NewFrameParser();
  for (std::string_view hex :
       {td::kTimeExceededV4, td::kTimeExceededV4Short, td::kPortUnreachableV4, td::kTimeExceededV6,
        td::kDestUnreachableV6}) {
    SCOPED_TRACE(hex);
    const Frame frame = td::FromHex(hex);
    const long before = testsupport::ThreadAllocations();
    bool ok = parser->Parse(frame).has_value();
    // Turning the result into the base type must move the payload vector, since a copy would be a
    // second allocation.
    Result<ICMPInfo> info = parser->GetICMPInfo();
    // The checks are folded into one flag so that no assertion runs before the count is read.
    ok = ok && info && ParseUDPFirstBytes(info->QuotedPayload);
    const long allocations = testsupport::ThreadAllocations() - before;
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 1);  // the copy of the quoted payload
  }
}

}  // namespace

// The records and kind lists the codec's layered decoders give for a frame, decoded
// separately from the parser, which takes its own path for the common frames.
struct LayeredReference {
  layers::IPv4 ip4;
  layers::IPv6 ip6;
  layers::TCP tcp;
  layers::ICMPv4 icmp4;
  layers::ICMPv6 icmp6;
  layers::Payload payload;
  // The decoders are built from the records, so they must be declared after them. As in the
  // parser, both share the TCP and Payload records.
  layers::LayeredDecoder v4{ip4, tcp, icmp4, payload};
  layers::LayeredDecoder v6{ip6, tcp, icmp6, payload};
  layers::LayerList kinds;
  bool decoded = false;  // false when no decoder takes the frame (empty, not IP)
  // Set when the decoder returned an error. A stop at a kind without a step does not count as one.
  bool malformed = false;

  void Decode(layers::Bytes frame) {
    decoded = !frame.empty() && ((frame[0] >> 4) == 4 || (frame[0] >> 4) == 6);
    // The object is reused for all frames, so both flags are set afresh on each call. `kinds`
    // keeps its old content when no decoder takes the frame, so it may be read only if `decoded`
    // is true.
    malformed = false;
    if (!decoded) return;
    const layers::LayeredDecoder& d = (frame[0] >> 4) == 6 ? v6 : v4;
    malformed = !d.Decode(frame, kinds).has_value();
  }
};

// Both sides decode the same buffer, so equal views must start at the same address and not just
// hold equal bytes. This catches a field read from the wrong place that happens to contain the
// same values.
bool sameBytes(layers::Bytes a, layers::Bytes b) {
  return a.data() == b.data() && a.size() == b.size();
}

// Every prefix of each fixture, and each fixture with any one of its first 64 bytes set
// to 0x00 or 0xff, parse to the kinds and record fields the layered decoders give.
TEST(FrameParserTest, AgreesWithTheLayeredDecodersOnCutAndDamagedFrames) {
  const std::string_view fixtures[] = {
      td::kSynAckV4,       td::kSynAckV6,          td::kTimeExceededV4,
      td::kTimeExceededV6, td::kDestUnreachableV6, td::kPortUnreachableV4,
      td::kEchoProbeV4,    td::kEchoProbeV6,       td::kRstV4,
      td::kSynMssWscaleV4, td::kUDPProbeV4,        td::kUDPWithIPOptionsV4,
      td::kSackAckV4,
  };
  std::vector<Frame> frames;
  for (std::string_view hex : fixtures) {
    const Frame whole = td::FromHex(hex);
    // The bounds include 0 and the full size, so both the empty and the undamaged frame are among
    // the cases.
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      frames.emplace_back(whole.begin(), whole.begin() + n);
    }
    // 64 bytes cover the IP header and at least the start of the transport header in both
    // families. Shorter fixtures are damaged over their whole length.
    for (std::size_t i = 0; i < std::min<std::size_t>(whole.size(), 64); ++i) {
      for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
        Frame damaged = whole;
        damaged[i] = v;
        frames.push_back(std::move(damaged));
      }
    }
  }

  // The one parser keeps the TCP option layout it remembers from frame to frame, so the shortcut
  // for known layouts is tested against the reference as well.
  FrameParser parser;
  LayeredReference ref;
  int parsed = 0;
  for (const Frame& frame : frames) {
    SCOPED_TRACE(fmt::format("frame {:02x}", fmt::join(frame, "")));
    const bool ok = parser.Parse(frame).has_value();
    ref.Decode(frame);
    // The reference has no kinds for such a frame, so only the refusal can be compared.
    if (!ref.decoded) {
      EXPECT_FALSE(ok);
      continue;
    }
    // The kinds are compared before the outcome is looked at: even for a refused frame the parser
    // must list the layers that the decoders got through.
    EXPECT_TRUE(std::ranges::equal(parser.Layers, ref.kinds));
    // The reverse does not hold. The parser also refuses frames the decoders accept, such as UDP
    // or an IP header with nothing behind it.
    if (ref.malformed) {
      EXPECT_FALSE(ok);
    }
    // Record fields have a meaning only after a successful Parse.
    if (!ok) continue;
    if (parser.GetIPLayer() == K::kIPv4) {
      EXPECT_TRUE(sameBytes(parser.IP4.header(), ref.ip4.header()));
      EXPECT_TRUE(sameBytes(parser.IP4.payload(), ref.ip4.payload()));
      EXPECT_EQ(parser.IP4.id(), ref.ip4.id());
      EXPECT_EQ(parser.IP4.truncated(), ref.ip4.truncated());
      EXPECT_EQ(parser.IP4.src(), ref.ip4.src());
      EXPECT_EQ(parser.IP4.dst(), ref.ip4.dst());
    } else {
      EXPECT_TRUE(sameBytes(parser.IP6.payload(), ref.ip6.payload()));
      EXPECT_EQ(parser.IP6.payload_length(), ref.ip6.payload_length());
      EXPECT_EQ(parser.IP6.truncated(), ref.ip6.truncated());
      EXPECT_EQ(parser.IP6.flow_label(), ref.ip6.flow_label());
      EXPECT_EQ(parser.IP6.traffic_class(), ref.ip6.traffic_class());
      EXPECT_EQ(parser.IP6.src(), ref.ip6.src());
    }
    switch (parser.GetTransportLayer()) {
      case K::kTCP:
        EXPECT_TRUE(sameBytes(parser.TCP.options(), ref.tcp.options()));
        EXPECT_TRUE(sameBytes(parser.TCP.payload(), ref.tcp.payload()));
        EXPECT_EQ(parser.TCP.seq(), ref.tcp.seq());
        EXPECT_EQ(parser.TCP.flags(), ref.tcp.flags());
        break;
      case K::kICMPv4:
        EXPECT_TRUE(sameBytes(parser.ICMP4.payload(), ref.icmp4.payload()));
        EXPECT_EQ(parser.ICMP4.type(), ref.icmp4.type());
        EXPECT_EQ(parser.ICMP4.seq(), ref.icmp4.seq());
        break;
      // After a successful Parse the only transport kind left is ICMPv6.
      default:
        EXPECT_TRUE(sameBytes(parser.ICMP6.payload(), ref.icmp6.payload()));
        EXPECT_EQ(parser.ICMP6.type(), ref.icmp6.type());
        break;
    }
    // A frame may have only two layers, in which case the Payload record still holds data from an
    // earlier frame and must not be compared.
    if (parser.Layers.At(2) == K::kPayload) {
      EXPECT_TRUE(sameBytes(parser.Payload.data, ref.payload.data));
    }
    ++parsed;
  }
  // The table holds frames of both outcomes.
  EXPECT_GT(parsed, 0);
  // Together with the check above, this keeps the loop from passing when every frame takes the
  // same outcome and half of the comparisons never run.
  EXPECT_LT(static_cast<std::size_t>(parsed), frames.size());
}

}  // namespace trelvik::packets
