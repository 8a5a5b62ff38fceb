// Proves that decoding frames and encoding into a reserved buffer make no heap
// allocation. This file replaces the global operator new and delete for the whole
// layers_test program with counting versions over malloc and free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "layers/decoder.h"
#include "layers/encode.h"
#include "layers/icmp.h"
#include "layers/ip.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "layers/udp.h"

#include "testsupport/counting_new.h"

namespace trelvik::layers {
namespace {

// The tests read this before and after the code they measure and compare the difference, so
// allocations made during setup don't count.
long Allocations() { return testsupport::ThreadAllocations(); }

TEST(Allocation, TheCounterSeesHeapAllocations) {
  const long before = Allocations();
  auto p = std::make_unique<int>(1);
  std::vector<int> v(100);
  // One allocation comes from make_unique and one from the vector's 100 ints. If the counting
  // operator new were not in effect, the zero results below would prove nothing.
  EXPECT_EQ(Allocations() - before, 2);
}

TEST(Allocation, DecodingFramesAllocatesNothing) {
  struct Frame {
    std::vector<std::uint8_t> bytes;
    bool v6;
  };
  std::vector<Frame> frames;
  for (std::string_view hex :
       {testdata::kTimeExceededV4, testdata::kTimeExceededV4Short, testdata::kPortUnreachableV4,
        testdata::kSynAckV4, testdata::kRstV4, testdata::kSackAckV4, testdata::kTLSDataV4,
        testdata::kTCPDataV4, testdata::kEchoReplyV4, testdata::kUDPProbeV4,
        testdata::kFirstFragmentV4, testdata::kSCTPV4, testdata::kDNSQueryV4}) {
    frames.push_back({testdata::FromHex(hex), false});
  }
  for (std::string_view hex :
       {testdata::kTimeExceededV6, testdata::kDestUnreachableV6, testdata::kSynAckV6,
        testdata::kEchoReplyV6, testdata::kNeighborSolicitationV6, testdata::kUDPProbeV6}) {
    frames.push_back({testdata::FromHex(hex), true});
  }
  IPv4 ip4, quoted4;
  IPv6 ip6, quoted6;
  TCP tcp;
  UDP udp;
  ICMPv4 icmp4;
  ICMPv6 icmp6;
  Payload payload;
  const LayeredDecoder v4(ip4, tcp, icmp4, payload);
  const LayeredDecoder v6(ip6, tcp, icmp6, payload);
  LayerList layers;

  // The frames, records and decoders are built before this reading, because FromHex returns
  // vectors that allocate.
  const long before = Allocations();
  int decoded = 0, quotes = 0, options = 0;
  for (const Frame& f : frames) {
    Result<Outcome> r = (f.v6 ? v6 : v4).Decode(f.bytes, layers);
    decoded += r.has_value();
    // What the frame parser and the drivers do next with ICMP errors and TCP answers.
    if (layers.At(1) == LayerKind::kICMPv4 && icmp4.type() != kICMPv4EchoReply) {
      quotes += quoted4.DecodeQuoted(icmp4.payload()) && udp.Decode(quoted4.payload());
    }
    // ICMPv6 types below 128 are errors, which quote the packet that caused them. The record takes
    // a 4-byte header, so subspan(4) skips the remaining 4 bytes of the error's fixed part to
    // reach the quoted IPv6 header.
    if (layers.At(1) == LayerKind::kICMPv6 && icmp6.type() < 128) {
      quotes += quoted6.DecodeQuoted(icmp6.payload().subspan(4)) && udp.Decode(quoted6.payload());
    }
    if (layers.At(1) == LayerKind::kTCP) {
      for (const TCPOption& o : tcp.Options()) options += o.length;
    }
  }
  // Read before the EXPECT lines, so that nothing the test framework allocates is counted.
  const long allocations = Allocations() - before;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(decoded, static_cast<int>(frames.size()));
  // Three of the IPv4 frames and two of the IPv6 frames are ICMP errors, and each must yield a
  // quoted UDP header. Together with the option total, this shows that the measured paths really
  // ran.
  EXPECT_EQ(quotes, 5);
  EXPECT_GT(options, 0);
}

TEST(Allocation, EncodingIntoAReservedBufferAllocatesNothing) {
  Buffer buf;
  // The largest packet below is TCP over IPv6: 40 + 20 header bytes, 19 option bytes padded to 20,
  // and 8 data bytes, 88 in all.
  ASSERT_TRUE(buf.Reserve(128));
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const IPv4Fields v4{.ttl = 3, .src = testdata::kClient4, .dst = testdata::kTarget4};
  const IPv6Fields v6{.hop_limit = 3, .src = testdata::kClient6, .dst = testdata::kTarget6};

  const long before = Allocations();
  TCPOptionBuilder opts;
  opts.MSS(1460).SACKPermitted().Timestamps(1, 2).WindowScale(7);
  bool ok = opts.Finish().has_value();
  // The options refer to bytes inside `opts`, so the builder has to stay alive and unchanged until
  // the last EncodeTCP.
  const TCPFields tcp{.flags = kTCPSyn, .options = opts.Finish().value_or(Bytes{})};
  ok = ok && EncodeUDP(buf, v4, {1, 2}, data) && EncodeUDP(buf, v6, {1, 2}, data);
  ok = ok && EncodeTCP(buf, v4, tcp, data) && EncodeTCP(buf, v6, tcp, data);
  ok = ok && EncodeICMPv4(buf, v4, {8, 0, 1, 3}, data) &&
       EncodeICMPv6(buf, v6, {128, 0, 1, 3}, data);
  const long allocations = Allocations() - before;

  EXPECT_TRUE(ok);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace trelvik::layers
