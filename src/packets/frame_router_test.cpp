// The routing of the shared receive sockets' frames, over the captured frames of the
// drivers' fixtures: a run's spec passes what can answer it (FramePasses), and the router
// hands a frame to exactly the runs whose spec passes it, among runs of other identities
// filed beside it.
#include "packets/frame_router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "icmp/testdata.h"
#include "layers/encode.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "tcp/testdata.h"
#include "udp/testdata.h"

namespace trelvik::packets {
namespace {

using layers::testdata::FromHex;
namespace lt = layers::testdata;
namespace ut = udp::testdata;
namespace it = icmp::testdata;
namespace tt = tcp::testdata;

// A frame as the receive thread hands it on: from its IP header (rebuilt for IPv6) on.
struct Frame {
  std::vector<uint8_t> bytes;
};

Frame V4(std::string_view hex) { return {FromHex(hex)}; }
Frame V6(std::string_view hex) { return {FromHex(hex)}; }

// The frame with `n` bytes of IPv4 options (no-operation) after its first IPv4 header,
// whose header length grows to match.
Frame WithOuterOptions(Frame f, size_t n) {
  f.bytes[0] = static_cast<uint8_t>(0x40 | ((20 + n) / 4));
  f.bytes.insert(f.bytes.begin() + 20, n, 1);
  return f;
}

// An ICMPv4 time exceeded from the fixtures' router quoting the UDP datagram whose IPv4
// header carries an option (quoted header length 24).
Frame TimeExceededQuotingOptionsV4() {
  Frame f = V4(lt::kTimeExceededV4);
  f.bytes.resize(28);
  const auto quoted = FromHex(lt::kUDPWithIPOptionsV4);
  f.bytes.insert(f.bytes.end(), quoted.begin(), quoted.end());
  return f;
}

// The fixtures' ICMPv6 echo reply with our identifier, from another address.
Frame EchoReplyFromElsewhereV6() {
  Frame f = V6(it::kEchoReplyV6);
  f.bytes[8 + 15] ^= 0x40;
  return f;
}

IPAddr Addr(std::span<const uint8_t> b) { return *IPAddr::FromSlice(b); }

// Runs of the fixtures: the layer and UDP fixtures probe from port 40000 to
// 198.18.9.9:33434 (2001:db8:9::9 over IPv6), the ICMP ones carry echo id 7 to
// 198.18.5.2 (2001:db8:5::2), the TCP ones go from 198.18.1.1:40000 to 198.18.5.2:443.
PacketFilterSpec UdpRun(std::span<const uint8_t> target, uint16_t srcPort) {
  return {.FilterType = PacketFilterType::FilterTypeICMP,
          .FilterConfig = {},
          .Probes = {.Protocol = ProbeProtocol::kUDP,
                     .Target = AddrPort(Addr(target), 33434),
                     .SrcPort = srcPort}};
}
PacketFilterSpec EchoRun(std::span<const uint8_t> target) {
  return {.FilterType = PacketFilterType::FilterTypeICMP,
          .FilterConfig = {},
          .Probes = {.Protocol = ProbeProtocol::kICMPEcho,
                     .Target = AddrPort(Addr(target), 0),
                     .EchoID = it::kOurID}};
}
PacketFilterSpec TcpRun(PacketFilterType type = PacketFilterType::FilterTypeTCP) {
  const AddrPort target(Addr(tt::kTarget), tt::kDestPort);
  return {.FilterType = type,
          .FilterConfig = {.Src = target, .Dst = AddrPort(Addr(tt::kClient), tt::kSrcPort)},
          .Probes = {.Protocol = ProbeProtocol::kTCP, .Target = target, .SrcPort = tt::kSrcPort}};
}

// A run of TCP SYN probes over IPv6, from the layer fixtures' client port 40000 to their
// target's port 443, and frames for it built by the encoder: the target's SYN-ACK to
// `localPort`, and a router's time exceeded quoting the probe from `srcPort`.
PacketFilterSpec Tcp6Run() {
  const AddrPort target(Addr(lt::kTarget6), 443);
  return {.FilterType = PacketFilterType::FilterTypeTCP,
          .FilterConfig = {.Src = target, .Dst = AddrPort(Addr(lt::kClient6), 40000)},
          .Probes = {.Protocol = ProbeProtocol::kTCP, .Target = target, .SrcPort = 40000}};
}
Frame SynAck6(uint16_t localPort) {
  layers::Buffer buf;
  auto enc = layers::EncodeTCP(buf, layers::IPv6Fields{.src = lt::kTarget6, .dst = lt::kClient6},
                               {.src_port = 443,
                                .dst_port = localPort,
                                .flags = layers::kTCPSyn | layers::kTCPAck,
                                .window = 1024},
                               {});
  return {std::vector<uint8_t>(enc->packet.begin(), enc->packet.end())};
}
Frame TimeExceededQuotingSyn6(uint16_t srcPort) {
  layers::Buffer probe;
  auto syn = layers::EncodeTCP(
      probe, layers::IPv6Fields{.hop_limit = 1, .src = lt::kClient6, .dst = lt::kTarget6},
      {.src_port = srcPort, .dst_port = 443, .seq = 7, .flags = layers::kTCPSyn, .window = 1024},
      {});
  // Identifier and sequence fill the error's 4 unused bytes; the quote follows.
  const std::vector<uint8_t> quote(syn->packet.begin(), syn->packet.end());
  layers::Buffer buf;
  auto enc = layers::EncodeICMPv6(buf, layers::IPv6Fields{.src = lt::kRouter6, .dst = lt::kClient6},
                                  {.type = 3, .code = 0, .id = 0, .seq = 0}, quote);
  return {std::vector<uint8_t>(enc->packet.begin(), enc->packet.end())};
}

struct Case {
  std::string name;
  PacketFilterSpec spec;
  RawSocketKind kind;
  Frame frame;
  bool pass;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  using K = RawSocketKind;
  const auto udp4 = UdpRun(lt::kTarget4, 40000);
  const auto udp4Loose = UdpRun(lt::kTarget4, 0);
  const auto udp6 = UdpRun(lt::kTarget6, 40000);
  const auto echo4 = EchoRun(it::kTarget4);
  const auto echo6 = EchoRun(it::kTarget6);
  const auto tcp = TcpRun();
  return {
      // UDP over IPv4: errors quoting the run's flow, whoever sends them and whatever
      // their code; the quoted source address is left to the driver.
      {"UdpTimeExceeded", udp4, K::kICMPv4, V4(lt::kTimeExceededV4), true},
      {"UdpTimeExceededShortQuote", udp4, K::kICMPv4, V4(lt::kTimeExceededV4Short), true},
      {"UdpPortUnreachableFromTarget", udp4, K::kICMPv4, V4(lt::kPortUnreachableV4), true},
      {"UdpPortUnreachableFromRouter", udp4, K::kICMPv4, V4(ut::kPortUnreachFromRouterV4), true},
      {"UdpAdminProhibited", udp4, K::kICMPv4, V4(ut::kAdminProhibitedV4), true},
      {"UdpReassemblyTimeExceeded", udp4, K::kICMPv4, V4(ut::kReassemblyTimeExceededV4), true},
      {"UdpOtherSourceAddress", udp4, K::kICMPv4, V4(ut::kTimeExceededOtherSrcAddrV4), true},
      {"UdpQuotedHeaderWithOptions", udp4, K::kICMPv4, TimeExceededQuotingOptionsV4(), true},
      {"UdpOuterHeaderWithOptions", udp4, K::kICMPv4, WithOuterOptions(V4(lt::kTimeExceededV4), 8),
       true},
      {"UdpQuotedPortsOnly", udp4, K::kICMPv4, V4(ut::kTimeExceededShortUDPV4), true},
      {"UdpOtherRunsSourcePort", udp4, K::kICMPv4, V4(ut::kTimeExceededOtherSrcPortV4), false},
      {"UdpOtherSourcePortLoosened", udp4Loose, K::kICMPv4, V4(ut::kTimeExceededOtherSrcPortV4),
       true},
      {"UdpOtherDestinationPort", udp4, K::kICMPv4, V4(ut::kTimeExceededOtherDstPortV4), false},
      {"UdpOtherDestinationPortLoosened", udp4Loose, K::kICMPv4,
       V4(ut::kTimeExceededOtherDstPortV4), false},
      {"UdpOtherDestination", udp4, K::kICMPv4, V4(ut::kTimeExceededOtherDstAddrV4), false},
      {"UdpQuoteWithoutPorts", udp4, K::kICMPv4, V4(ut::kTimeExceededShortIPV4), false},
      {"UdpQuotingEcho", udp4, K::kICMPv4, V4(it::kTimeExceededV4), false},
      {"UdpEchoReply", udp4, K::kICMPv4, V4(lt::kEchoReplyV4), false},
      {"UdpNothingOnTcpSocket", udp4, K::kTCPv4, V4(lt::kSynAckV4), false},
      // UDP over IPv6: the socket's data is the ICMPv6 message.
      {"Udp6TimeExceeded", udp6, K::kICMPv6, V6(lt::kTimeExceededV6), true},
      {"Udp6PortUnreachable", udp6, K::kICMPv6, V6(lt::kDestUnreachableV6), true},
      {"Udp6AdminProhibited", udp6, K::kICMPv6, V6(ut::kAdminProhibitedV6), true},
      {"Udp6ReassemblyTimeExceeded", udp6, K::kICMPv6, V6(ut::kReassemblyTimeExceededV6), true},
      {"Udp6OtherRunsSourcePort", udp6, K::kICMPv6, V6(ut::kTimeExceededOtherSrcPortV6), false},
      {"Udp6EchoReply", udp6, K::kICMPv6, V6(lt::kEchoReplyV6), false},
      {"Udp6NeighborSolicitation", udp6, K::kICMPv6, V6(lt::kNeighborSolicitationV6), false},
      // ICMP echo over IPv4: errors quoting the run's identifier, its replies from the target.
      {"EchoTimeExceeded", echo4, K::kICMPv4, V4(it::kTimeExceededV4), true},
      {"EchoReassemblyTimeExceeded", echo4, K::kICMPv4, V4(it::kTimeExceededCode1V4), true},
      {"EchoAdminProhibited", echo4, K::kICMPv4, V4(it::kAdminProhibitedV4), true},
      {"EchoOtherSourceAddress", echo4, K::kICMPv4, V4(it::kTimeExceededOtherSourceV4), true},
      {"EchoOtherRunsId", echo4, K::kICMPv4, V4(it::kTimeExceededOtherIDV4), false},
      {"EchoOtherDestination", echo4, K::kICMPv4, V4(it::kTimeExceededOtherDestV4), false},
      {"EchoQuoteWithoutId", echo4, K::kICMPv4, V4(it::kTimeExceededShortQuoteV4), false},
      {"EchoQuotingUdp", echo4, K::kICMPv4, V4(it::kTimeExceededQuotingUDPV4), false},
      {"EchoReply", echo4, K::kICMPv4, V4(it::kEchoReplyV4), true},
      {"EchoReplyAnySequence", echo4, K::kICMPv4, V4(it::kEchoReplySeq259V4), true},
      {"EchoReplyOuterOptions", echo4, K::kICMPv4, WithOuterOptions(V4(it::kEchoReplyV4), 4), true},
      {"EchoReplyOtherRunsId", echo4, K::kICMPv4, V4(it::kEchoReplyOtherIDV4), false},
      {"EchoReplyFromElsewhere", echo4, K::kICMPv4, V4(it::kEchoReplyFromElsewhereV4), false},
      {"EchoRequestToUs", echo4, K::kICMPv4, V4(it::kEchoRequestInV4), false},
      {"EchoNothingOnTcpSocket", echo4, K::kTCPv4, V4(tt::kSynAck), false},
      // ICMP echo over IPv6: the reply's sender is read from the IPv6 header.
      {"Echo6TimeExceeded", echo6, K::kICMPv6, V6(it::kTimeExceededV6), true},
      {"Echo6AdminProhibited", echo6, K::kICMPv6, V6(it::kAdminProhibitedV6), true},
      {"Echo6OtherSourceAddress", echo6, K::kICMPv6, V6(it::kTimeExceededOtherSourceV6), true},
      {"Echo6QuoteCutInBody", echo6, K::kICMPv6, V6(it::kTimeExceededShortEchoV6), true},
      {"Echo6OtherRunsId", echo6, K::kICMPv6, V6(it::kTimeExceededOtherIDV6), false},
      {"Echo6QuotingUdp", echo6, K::kICMPv6, V6(it::kTimeExceededQuotingUDPV6), false},
      {"Echo6Reply", echo6, K::kICMPv6, V6(it::kEchoReplyV6), true},
      {"Echo6ReplyAnySequence", echo6, K::kICMPv6, V6(it::kEchoReplySeq259V6), true},
      {"Echo6ReplyShortBody", echo6, K::kICMPv6, V6(it::kEchoReplyShortV6), true},
      {"Echo6ReplyOtherRunsId", echo6, K::kICMPv6, V6(it::kEchoReplyOtherIDV6), false},
      {"Echo6ReplyFromElsewhere", echo6, K::kICMPv6, EchoReplyFromElsewhereV6(), false},
      {"Echo6NeighborSolicitation", echo6, K::kICMPv6, V6(lt::kNeighborSolicitationV6), false},
      // TCP SYN: errors quoting the run's flow on the ICMP socket.
      {"TcpTimeExceeded", tcp, K::kICMPv4, V4(tt::kTimeExceededTTL2), true},
      {"TcpTimeExceededQuote8", tcp, K::kICMPv4, V4(tt::kTimeExceededTTL3Quote8), true},
      {"TcpTimeExceededQuotePortsOnly", tcp, K::kICMPv4, V4(tt::kTimeExceededQuote4), true},
      {"TcpAdminProhibited", tcp, K::kICMPv4, V4(tt::kAdminProhibited), true},
      {"TcpOtherSourceAddress", tcp, K::kICMPv4, V4(tt::kTimeExceededOtherSrcAddr), true},
      {"TcpOtherRun", tcp, K::kICMPv4, V4(tt::kTimeExceededOtherRun), false},
      {"TcpOtherDestinationPort", tcp, K::kICMPv4, V4(tt::kTimeExceededOtherDstPort), false},
      {"TcpOtherTarget", tcp, K::kICMPv4, V4(tt::kTimeExceededOtherTarget), false},
      {"TcpNoQuote", tcp, K::kICMPv4, V4(tt::kTimeExceededNoQuote), false},
      {"TcpEchoReply", tcp, K::kICMPv4, V4(it::kEchoReplyV4), false},
      // TCP SYN: segments from the target's port to the run's port on the TCP socket.
      {"TcpSynAck", tcp, K::kTCPv4, V4(tt::kSynAck), true},
      {"TcpRst", tcp, K::kTCPv4, V4(tt::kRst), true},
      {"TcpRstAck", tcp, K::kTCPv4, V4(tt::kRstAck), true},
      {"TcpBareAck", tcp, K::kTCPv4, V4(tt::kAckOnly), true},
      {"TcpSynAckOuterOptions", tcp, K::kTCPv4, WithOuterOptions(V4(tt::kSynAck), 12), true},
      {"TcpSynAckOtherLocalPort", tcp, K::kTCPv4, V4(tt::kSynAckOtherDstPort), false},
      {"TcpSynAckOtherRemotePort", tcp, K::kTCPv4, V4(tt::kSynAckOtherSrcPort), false},
      {"TcpSynAckOtherHost", tcp, K::kTCPv4, V4(tt::kSynAckOtherHost), false},
      {"TcpSegmentOfAnotherFlow", tcp, K::kTCPv4, V4(lt::kHTTPDataV4), false},
      {"SynAckAnyLocalPort", TcpRun(PacketFilterType::FilterTypeSYNACK), K::kTCPv4,
       V4(tt::kSynAckOtherDstPort), true},
      {"SynAckOtherHost", TcpRun(PacketFilterType::FilterTypeSYNACK), K::kTCPv4,
       V4(tt::kSynAckOtherHost), false},
      // TCP SYN over IPv6: the same on the IPv6 sockets.
      {"Tcp6SynAck", Tcp6Run(), K::kTCPv6, SynAck6(40000), true},
      {"Tcp6SynAckOtherLocalPort", Tcp6Run(), K::kTCPv6, SynAck6(40001), false},
      {"Tcp6TimeExceeded", Tcp6Run(), K::kICMPv6, TimeExceededQuotingSyn6(40000), true},
      {"Tcp6OtherRun", Tcp6Run(), K::kICMPv6, TimeExceededQuotingSyn6(40001), false},
      // What narrows nothing.
      {"NoneOnIcmpSocket", {}, K::kICMPv4, V4(tt::kTimeExceededOtherRun), true},
      {"NoneOnTcpSocket", {}, K::kTCPv4, V4(tt::kSynAckOtherHost), true},
      {"NoneOnIcmp6Socket", {}, K::kICMPv6, V6(lt::kNeighborSolicitationV6), true},
      {"UnknownTypeOnTcpSocket",
       {static_cast<PacketFilterType>(99), {}},
       K::kTCPv4,
       V4(tt::kSynAckOtherHost),
       true},
      {"IcmpWithoutProbes",
       {PacketFilterType::FilterTypeICMP, {}},
       K::kICMPv4,
       V4(tt::kTimeExceededOtherRun),
       true},
      {"Icmp6WithoutProbes",
       {PacketFilterType::FilterTypeUDP, {}},
       K::kICMPv6,
       V6(lt::kNeighborSolicitationV6),
       true},
      {"TcpTypeWithoutEndpoints",
       {PacketFilterType::FilterTypeTCP, {}},
       K::kTCPv4,
       V4(lt::kHTTPDataV4),
       true},
  };
}

// The case's run is filed beside a neighbour of another identity (local port, echo
// identifier) to the same target: a frame reaches each run whose spec passes it, and no
// other.
PacketFilterSpec Neighbour(PacketFilterSpec s) {
  if (s.Probes.SrcPort != 0) s.Probes.SrcPort ^= 1;
  s.Probes.EchoID ^= 1;
  if (s.FilterConfig.Dst.Port() != 0) {
    s.FilterConfig.Dst = AddrPort(s.FilterConfig.Dst.Addr(), s.FilterConfig.Dst.Port() ^ 1);
  }
  return s;
}

class FrameRouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameRouterTable, PassesOnlyWhatCanAnswerTheRun) {
  const Case& c = GetParam();
  EXPECT_EQ(FramePasses(c.spec, c.kind, c.frame.bytes), c.pass);

  const bool v6 = c.kind == RawSocketKind::kICMPv6 || c.kind == RawSocketKind::kTCPv6;
  const PacketFilterSpec other = Neighbour(c.spec);
  FrameRouter router;
  ASSERT_TRUE(router.Set(1, v6, c.spec).has_value());
  ASSERT_TRUE(router.Set(2, v6, other).has_value());
  std::vector<FrameRouter::RunID> want;
  if (c.pass) want.push_back(1);
  if (FramePasses(other, c.kind, c.frame.bytes)) want.push_back(2);
  std::vector<FrameRouter::RunID> got;
  router.Route(c.kind, c.frame.bytes, got);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameRouterTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(FrameRouter, AnIPv4MappedTargetIsIPv4) {
  PacketFilterSpec spec = EchoRun(it::kTarget4);
  spec.Probes.Target = AddrPort(*IPAddr::Parse("::ffff:198.18.5.2"), 0);
  FrameRouter router;
  ASSERT_TRUE(router.Set(7, false, spec).has_value());
  std::vector<FrameRouter::RunID> got;
  router.Route(RawSocketKind::kICMPv4, V4(it::kEchoReplyV4).bytes, got);
  EXPECT_EQ(got, std::vector<FrameRouter::RunID>{7});
}

TEST(FrameRouter, RefusesAddressesOfTheOtherFamily) {
  struct Refused {
    PacketFilterSpec spec;
    bool ipv6;
    std::string message;
  };
  PacketFilterSpec tcp6 = TcpRun();
  tcp6.FilterConfig.Src = AddrPort(Addr(lt::kTarget6), 443);
  const std::vector<Refused> refused = {
      {EchoRun(it::kTarget6), false,
       "packet filter: probe target 2001:db8:5::2 is not an IPv4 address"},
      {UdpRun(lt::kTarget4, 1), true,
       "packet filter: probe target 198.18.9.9 is not an IPv6 address"},
      {tcp6, false, "packet filter: TCP endpoint 2001:db8:9::9 is not an IPv4 address"},
  };
  for (const Refused& r : refused) {
    FrameRouter router;
    const PacketFilterSpec before = r.ipv6 ? EchoRun(it::kTarget6) : EchoRun(it::kTarget4);
    ASSERT_TRUE(router.Set(1, r.ipv6, before));
    auto set = router.Set(1, r.ipv6, r.spec);
    ASSERT_FALSE(set.has_value()) << r.message;
    EXPECT_EQ(set.error().Message(), r.message);
    // The run keeps the filter it had.
    std::vector<FrameRouter::RunID> got;
    router.Route(r.ipv6 ? RawSocketKind::kICMPv6 : RawSocketKind::kICMPv4,
                 (r.ipv6 ? V6(it::kEchoReplyV6) : V4(it::kEchoReplyV4)).bytes, got);
    EXPECT_EQ(got, std::vector<FrameRouter::RunID>{1});
  }
}

// The raw TCP socket is wanted while some IPv4 run lets TCP through: a SYN run, a SACK
// run's SYN-ACK filter, a run that narrows nothing; not an ICMP or UDP run's.
TEST(FrameRouter, TheTCPSocketIsWantedWhileARunLetsTCPThrough) {
  FrameRouter router;
  ASSERT_TRUE(router.Set(1, false, UdpRun(lt::kTarget4, 40000)));
  ASSERT_TRUE(router.Set(2, false, EchoRun(it::kTarget4)));
  EXPECT_FALSE(router.WantsTCP(false));
  ASSERT_TRUE(router.Set(3, false, TcpRun()));
  EXPECT_TRUE(router.WantsTCP(false));
  ASSERT_TRUE(router.Set(3, false, TcpRun(PacketFilterType::FilterTypeSYNACK)));
  EXPECT_TRUE(router.WantsTCP(false));
  ASSERT_TRUE(router.Set(3, false, UdpRun(lt::kTarget4, 40001)));
  EXPECT_FALSE(router.WantsTCP(false));
  ASSERT_TRUE(router.Set(4, false, PacketFilterSpec{}));
  EXPECT_TRUE(router.WantsTCP(false));
  router.Remove(4);
  EXPECT_FALSE(router.WantsTCP(false));
  std::vector<FrameRouter::RunID> got;
  router.Route(RawSocketKind::kTCPv4, V4(tt::kSynAck).bytes, got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace trelvik::packets
