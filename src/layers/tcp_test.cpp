/*
 * Checks TCP decoding, option walking and remembered option layouts against fixture segments and
 * hand-made bytes. The common path is Segment, which cuts the TCP bytes out of an IPv4 frame, then
 * Decode, then the field accessors and Walk, which turns the options into comparable values. A
 * decoded record only points into the bytes it was given, so those bytes have to stay in a live
 * variable for as long as a test reads the record. Where one record decodes several segments in
 * turn, the later expectations also show that nothing of the earlier header is left.
 */
#include "layers/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layers/checksum.h"
#include "layers/ip.h"
#include "layers/testdata.h"

namespace trelvik::layers {
namespace {

using testdata::FromHex;

// The TCP segment of an IPv4 fixture, copied so that tests may change it.
std::vector<std::uint8_t> Segment(std::string_view hex) {
  const auto frame = FromHex(hex);
  IPv4 ip;
  // ASSERT_TRUE needs a function returning void, so a bad fixture is only recorded as a failure
  // here and the caller carries on with whatever payload the record holds.
  EXPECT_TRUE(ip.Decode(frame));
  return {ip.payload().begin(), ip.payload().end()};
}

// An owning copy of one option. TCPOption holds its data as a view, whereas the vector here lets
// the defaulted operator== compare the data byte by byte.
struct Opt {
  std::string name;
  std::uint8_t length;
  std::vector<std::uint8_t> data;
  bool operator==(const Opt&) const = default;
};

// Copies each option out, because the loop variable refers to the iterator's own current option,
// which the next increment overwrites.
std::vector<Opt> Walk(const TCP& tcp) {
  std::vector<Opt> out;
  for (const TCPOption& o : tcp.Options()) {
    out.push_back({std::string(TCPOptionName(o.kind)), o.length, {o.data.begin(), o.data.end()}});
  }
  return out;
}

TEST(TCP, DecodesASynAckWithItsOptions) {
  const auto frame = FromHex(testdata::kSynAckV4);
  IPv4 ip;
  ASSERT_TRUE(ip.Decode(frame));
  TCP tcp;
  ASSERT_TRUE(tcp.Decode(ip.payload()));
  EXPECT_EQ(tcp.src_port(), 443);
  EXPECT_EQ(tcp.dst_port(), 40000);
  EXPECT_EQ(tcp.seq(), 5000u);
  EXPECT_EQ(tcp.ack(), 1000u);
  // Ten words make 40 header bytes, 20 of them options. With no payload, 40 is also the TCP length
  // given to the pseudo-header sum below.
  EXPECT_EQ(tcp.data_offset(), 10);
  EXPECT_EQ(tcp.flags(), kTCPSyn | kTCPAck);
  EXPECT_TRUE(tcp.Has(kTCPSyn | kTCPAck));
  EXPECT_FALSE(tcp.Has(kTCPRst));
  EXPECT_EQ(tcp.window(), 65160);
  EXPECT_EQ(tcp.checksum(), 0xeb3e);
  EXPECT_EQ(tcp.urgent(), 0);
  EXPECT_EQ(tcp.header().size(), 40u);
  EXPECT_EQ(tcp.options().size(), 20u);
  EXPECT_TRUE(tcp.payload().empty());
  // scapy's checksum over the pseudo-header holds.
  EXPECT_EQ(Checksum(ip.payload(), PseudoHeaderSum(ip.src(), ip.dst(), 6, 40)), 0);

  // The lengths add up to 4 + 2 + 10 + 1 + 3 = 20, so the list fills the option bytes exactly and
  // the walk ends without an EndList.
  const std::vector<Opt> want = {
      {"MSS", 4, {0x05, 0xb4}},
      {"SACKPermitted", 2, {}},
      {"Timestamps", 10, {0, 0, 0x0b, 0xb8, 0, 0, 0x07, 0xd5}},  // TSval 3000, TSecr 2005
      {"NOP", 1, {}},
      {"WindowScale", 3, {7}},
  };
  EXPECT_EQ(Walk(tcp), want);
}

TEST(TCP, DecodesRstSackAndDataSegments) {
  TCP tcp;
  auto rst = Segment(testdata::kRstV4);
  ASSERT_TRUE(tcp.Decode(rst));
  EXPECT_EQ(tcp.flags(), kTCPRst | kTCPAck);
  EXPECT_EQ(tcp.src_port(), 81);
  EXPECT_EQ(tcp.ack(), 0x01020305u);
  EXPECT_EQ(tcp.window(), 0);
  EXPECT_TRUE(Walk(tcp).empty());

  // The SACK length 18 is the kind and length bytes plus two 8-byte blocks, 1007 to 1008 and 1012
  // to 1013.
  auto sack = Segment(testdata::kSackAckV4);
  ASSERT_TRUE(tcp.Decode(sack));
  const std::vector<Opt> want = {
      {"NOP", 1, {}},
      {"NOP", 1, {}},
      {"Timestamps", 10, {0, 0, 0x0c, 0x1c, 0, 0, 0x08, 0x0c}},
      {"NOP", 1, {}},
      {"NOP", 1, {}},
      {"SACK", 18, {0, 0, 0x03, 0xef, 0, 0, 0x03, 0xf0, 0, 0, 0x03, 0xf4, 0, 0, 0x03, 0xf5}},
  };
  EXPECT_EQ(Walk(tcp), want);

  auto probe = Segment(testdata::kSackProbeV4);
  ASSERT_TRUE(tcp.Decode(probe));
  EXPECT_EQ(tcp.flags(), kTCPPsh | kTCPAck);
  EXPECT_EQ(tcp.seq(), 1005u);
  ASSERT_EQ(tcp.payload().size(), 1u);
  EXPECT_EQ(tcp.payload()[0], 5);

  auto ns = Segment(testdata::kRstV4);
  // Byte 12 holds the data offset in its high four bits, so setting the low bit adds NS without
  // changing the header length. The checksum no longer fits the bytes, which Decode does not
  // check.
  ns[12] |= 0x01;
  ASSERT_TRUE(tcp.Decode(ns));
  EXPECT_EQ(tcp.flags(), kTCPNs | kTCPRst | kTCPAck);
}

TEST(TCP, PayloadOnWellKnownPortsAnnouncesTheApplication) {
  const struct {
    std::string_view hex;
    std::size_t payload;
    LayerKind next;
  } cases[] = {
      {testdata::kTLSDataV4, 10, LayerKind::kTLS},
      {testdata::kHTTPDataV4, 8, LayerKind::kHTTP},
      {testdata::kTCPDataV4, 4, LayerKind::kPayload},
  };
  // NextLayerKind looks at the two ports and not at the payload bytes, so the fixtures' port
  // numbers decide the expected kind.
  for (const auto& c : cases) {
    auto seg = Segment(c.hex);
    TCP tcp;
    ASSERT_TRUE(tcp.Decode(seg));
    EXPECT_EQ(tcp.payload().size(), c.payload);
    EXPECT_EQ(tcp.NextLayerKind(), c.next);
  }
}

TEST(TCP, OptionsEndAtEndListAndTheRestIsPadding) {
  // SYN probe grown to data offset 7: MSS, EndList, then bytes that are no option.
  auto seg = Segment(testdata::kSynProbeV4);
  // Seven words are 28 bytes: the bare 20-byte probe plus the 8 added below. Were the walk to go
  // on after the EndList, the next option would claim 255 bytes with 3 left, and Decode would
  // fail.
  seg[12] = 0x70;
  seg.insert(seg.end(), {2, 4, 0x05, 0xb4, 0, 0xff, 0xff, 0xff});
  TCP tcp;
  ASSERT_TRUE(tcp.Decode(seg));
  const std::vector<Opt> want = {{"MSS", 4, {0x05, 0xb4}}, {"EndList", 1, {}}};
  EXPECT_EQ(Walk(tcp), want);
}

TEST(TCP, RejectsMalformedHeadersWithTheReason) {
  const auto synack = Segment(testdata::kSynAckV4);  // options start at byte 20
  // Takes the bytes by value, so each case damages its own copy and synack stays intact.
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto dangling = Segment(testdata::kSynProbeV4);
  // Six words are 24 bytes, so after three NOPs the MSS kind is the last header byte, 23, and its
  // length byte would lie outside the header.
  dangling[12] = 0x60;
  dangling.insert(dangling.end(), {1, 1, 1, 2});
  // In synack, byte 21 is the MSS length and byte 38 the WindowScale length. Raising the latter
  // from 3 to 4 makes an option that starts at 37 end at 41, one past the 40-byte header.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view message;
  } cases[] = {
      {"19 bytes",
       {synack.begin(), synack.begin() + 19},
       "TCP header too short: 19 bytes, need 20"},
      {"data offset 4", with(synack, 12, 0x40), "TCP data offset too small: 4 words, at least 5"},
      {"data offset past the end", with(synack, 12, 0xf0),
       "TCP header truncated: data offset 15 words (60 bytes) but only 40 available"},
      {"option length 1", with(synack, 21, 1),
       "invalid TCP option MSS at header byte 20: it has a length below 2"},
      {"option past the header", with(synack, 38, 4),
       "invalid TCP option WindowScale at header byte 37: it runs past the end of the header"},
      {"no length byte", dangling,
       "invalid TCP option MSS at header byte 23: it has no length byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCP tcp;
    Result<void> r = tcp.Decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// A record that has remembered an option layout must judge every header as a record that
// never saw one does. Every option byte of three real segments (SYN-ACK: MSS, SACK
// permitted, timestamps, NOP, window scale; SACK acknowledgement: NOP, NOP, timestamps,
// NOP, NOP, SACK; SYN probe with MSS and window scale) is set to values that keep,
// break, shorten or lengthen options, each decoded right after the original segment
// taught the record its layout.
TEST(TCP, ARememberedOptionLayoutJudgesHeadersAsTheWalkDoes) {
  // As a kind, 0 ends the list and 1 shrinks an option to one byte. As a length, both are too
  // small, and 0xff exceeds the 40 option bytes a header can hold.
  const std::uint8_t values[] = {0, 1, 2, 3, 4, 5, 8, 10, 18, 19, 20, 40, 0xff};
  int accepted = 0;
  int rejected = 0;
  for (std::string_view hex :
       {testdata::kSynAckV4, testdata::kSackAckV4, testdata::kSynMssWscaleV4}) {
    const auto original = Segment(hex);
    const std::size_t header_len = std::size_t{original[12]} / 16 * 4;
    ASSERT_GT(header_len, kTCPMinHeaderLen);
    std::vector<std::size_t> layout;  // where the original's kind and length bytes lie
    // Finds the positions without TCPOptionLayout, so the expectation is independent of the code
    // under test. For the SYN-ACK they are 20, 21, 24, 25, 26, 27, 36, 37 and 38. The loop needs
    // well-formed options, as a length of 0 would never advance.
    for (std::size_t at = kTCPMinHeaderLen; at < header_len;) {
      layout.push_back(at);
      if (original[at] == kTCPOptEndList) break;
      if (original[at] == kTCPOptNop) {
        ++at;
        continue;
      }
      layout.push_back(at + 1);
      at += original[at + 1];
    }
    TCP warm;
    for (std::size_t at = kTCPMinHeaderLen; at < header_len; ++at) {
      for (std::uint8_t v : values) {
        auto changed = original;
        changed[at] = v;
        SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{v});
        // Needed on every round: the previous changed segment either replaced the remembered
        // layout or, if rejected, left none.
        ASSERT_TRUE(warm.Decode(original));
        const bool known = warm.TryDecodeKnownLayout(changed);
        // Points the record back at the original, so that the data pointer check below can only
        // pass if the next Decode moved it.
        ASSERT_TRUE(warm.Decode(original));
        Result<void> got = warm.Decode(changed);
        TCP fresh;
        Result<void> want = fresh.Decode(changed);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
          EXPECT_EQ(got.error().Message(), want.error().Message());
          EXPECT_FALSE(known);
          ++rejected;
          continue;
        }
        ++accepted;
        EXPECT_EQ(Walk(warm), Walk(fresh));
        EXPECT_EQ(warm.header().data(), changed.data());
        // The known-layout path accepts it whenever the changed byte is no kind or
        // length byte of the original, or holds the same value.
        const bool same_layout =
            std::find(layout.begin(), layout.end(), at) == layout.end() || original[at] == v;
        // Nothing is asserted for an altered layout byte, since false from the known-layout path
        // only means that the header needs the option walk.
        if (same_layout) {
          EXPECT_TRUE(known);
        }
      }
    }
  }
  // The sweep reaches both verdicts often.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(rejected, 50);
}

TEST(TCPOptionLayout, RemembersOnlyListsThatPassInWholeWords) {
  const std::vector<std::uint8_t> nops(44, kTCPOptNop);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool fits;
    bool remembered;
  } cases[] = {
      {"MSS", {2, 4, 5, 0xb4}, true, true},
      {"40 NOPs", {nops.begin(), nops.begin() + 40}, true, true},
      {"44 NOPs", nops, true, false},
      {"3 bytes", {1, 1, 1}, true, false},
      {"7 bytes", {2, 4, 5, 0xb4, 1, 1, 1}, true, false},
      {"length 1", {2, 1, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPOptionLayout layout;
    // Four NOPs have the same size as the MSS case, so there the final check fails on the bytes:
    // kind 1 and length 1 against the remembered 2 and 4.
    const std::vector<std::uint8_t> word = {1, 1, 1, 1};
    ASSERT_TRUE(layout.Learn(word.data(), word.size()));
    EXPECT_EQ(layout.Learn(c.bytes.data(), c.bytes.size()), c.fits);
    EXPECT_EQ(layout.Matches(c.bytes.data(), c.bytes.size()), c.remembered);
    // Whatever came of it, the layout learned before is gone.
    EXPECT_FALSE(layout.Matches(word.data(), word.size()));
  }
}

TEST(TCP, WalkingHandMadeOptionsStopsAtWhatDoesNotFit) {
  const struct {
    std::vector<std::uint8_t> raw;
    std::vector<std::string> kinds;
  } cases[] = {
      {{1, 2, 10, 1}, {"NOP"}},  // MSS claims 10 bytes
      {{1, 3}, {"NOP"}},         // no length byte
      {{4, 0, 1}, {}},           // length 0 would never advance
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    // Without Decode, only the iterator's own check stops a bad option: it empties the remaining
    // bytes, which makes the iterator equal to end(). In the first case, 10 bytes are claimed with
    // 3 left.
    for (const TCPOption& o : TCPOptions(c.raw)) kinds.emplace_back(TCPOptionName(o.kind));
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(TCP, OptionNames) {
  const std::vector<std::string_view> want = {"EndList",
                                              "NOP",
                                              "MSS",
                                              "WindowScale",
                                              "SACKPermitted",
                                              "SACK",
                                              "Echo",
                                              "EchoReply",
                                              "Timestamps",
                                              "PartialOrderConnectionPermitted",
                                              "PartialOrderServiceProfile",
                                              "CC",
                                              "CCNew",
                                              "CCEcho",
                                              "AltChecksum",
                                              "AltChecksumData"};
  for (std::uint8_t k = 0; k < want.size(); ++k) EXPECT_EQ(TCPOptionName(k), want[k]);
  // 16 is the first kind past the table; with 254 it covers two-digit and three-digit numbers.
  EXPECT_EQ(TCPOptionName(16), "Unknown(16)");
  EXPECT_EQ(TCPOptionName(254), "Unknown(254)");
}

}  // namespace
}  // namespace trelvik::layers
