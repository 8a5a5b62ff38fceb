// The raw-socket programs run over the captured frames of the drivers' fixtures, by a
// small classic-BPF interpreter that reads packet data as the kernel does for these
// sockets: a raw IPv4 socket's program sees the frame from its IPv4 header, a raw ICMPv6
// socket's the ICMPv6 message, with the IPv6 header in front of it reachable only at
// SKF_NET_OFF; a load beyond the data ends the program with 0 (drop). Every program is
// also attached to an ordinary socket, so that the kernel's own checker passes it.
#include "packets/raw_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "icmp/testdata.h"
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

// A frame as a socket's program meets it: the IP frame and where the program's data
// starts in it (40 on a raw ICMPv6 socket, past the IPv6 header; 0 otherwise).
struct Frame {
  std::vector<uint8_t> bytes;
  size_t data = 0;
};

// Runs `prog` over `f` with the semantics of the kernel's classic BPF for the
// instructions the builder emits; anything else fails the test.
uint32_t Interpret(const std::vector<sock_filter>& prog, const Frame& f) {
  uint32_t a = 0;
  uint32_t x = 0;
  // The bytes at offset `off` from the data, or nothing when they lie outside the frame.
  auto load = [&](int64_t off, size_t size) -> std::optional<uint32_t> {
    int64_t at = static_cast<int64_t>(f.data) + off;
    if (off < 0) {
      if (off < SKF_NET_OFF || off >= SKF_NET_OFF + 0x10000) {
        ADD_FAILURE() << "negative offset outside SKF_NET_OFF: " << off;
        return std::nullopt;
      }
      at = off - SKF_NET_OFF;  // the network header is the frame's first byte
    }
    if (at < 0 || static_cast<size_t>(at) + size > f.bytes.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | f.bytes[static_cast<size_t>(at) + i];
    return v;
  };
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    const auto k = static_cast<int64_t>(static_cast<int32_t>(in.k));
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
      case BPF_LD | BPF_H | BPF_ABS:
      case BPF_LD | BPF_B | BPF_ABS:
      case BPF_LD | BPF_W | BPF_IND:
      case BPF_LD | BPF_H | BPF_IND:
      case BPF_LD | BPF_B | BPF_IND: {
        const size_t size = BPF_SIZE(in.code) == BPF_W ? 4 : BPF_SIZE(in.code) == BPF_H ? 2 : 1;
        const int64_t off = BPF_MODE(in.code) == BPF_IND ? int64_t{x} + k : k;
        auto v = load(off, size);
        if (!v) return 0;
        a = *v;
        break;
      }
      case BPF_LDX | BPF_B | BPF_MSH: {
        auto v = load(k, 1);
        if (!v) return 0;
        x = 4 * (*v & 0x0f);
        break;
      }
      case BPF_ALU | BPF_AND | BPF_K:
        a &= in.k;
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
        a <<= in.k;
        break;
      case BPF_ALU | BPF_ADD | BPF_X:
        a += x;
        break;
      case BPF_MISC | BPF_TAX:
        x = a;
        break;
      case BPF_JMP | BPF_JA:
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += (a == in.k) ? in.jt : in.jf;
        break;
      case BPF_RET | BPF_K:
        return in.k;
      default:
        ADD_FAILURE() << fmt::format("instruction {:#x} at {} is not interpreted", in.code, pc);
        return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

Frame V4(std::string_view hex) { return {FromHex(hex), 0}; }
// An IPv6 frame as a raw ICMPv6 socket's program sees it.
Frame V6(std::string_view hex) { return {FromHex(hex), 40}; }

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

class RawFilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RawFilterTable, PassesOnlyWhatCanAnswerTheRun) {
  const Case& c = GetParam();
  auto prog = BuildRawFilter(c.spec, c.kind);
  ASSERT_TRUE(prog.has_value()) << prog.error().Message();
  EXPECT_EQ(Interpret(*prog, c.frame), c.pass ? kRawFilterPass : 0u);

  // The kernel takes the program as it is.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.Valid());
  const sock_fprog fprog{static_cast<unsigned short>(prog->size()), prog->data()};
  EXPECT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog), 0)
      << "the kernel refused the program: " << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Frames, RawFilterTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RawFilter, AnIPv4MappedTargetIsIPv4) {
  PacketFilterSpec spec = EchoRun(it::kTarget4);
  spec.Probes.Target = AddrPort(*IPAddr::Parse("::ffff:198.18.5.2"), 0);
  auto prog = BuildRawFilter(spec, RawSocketKind::kICMPv4);
  ASSERT_TRUE(prog.has_value()) << prog.error().Message();
  EXPECT_EQ(Interpret(*prog, V4(it::kEchoReplyV4)), kRawFilterPass);
}

TEST(RawFilter, RefusesAddressesOfTheOtherFamily) {
  struct Refused {
    PacketFilterSpec spec;
    RawSocketKind kind;
    std::string message;
  };
  PacketFilterSpec tcp6 = TcpRun();
  tcp6.FilterConfig.Src = AddrPort(Addr(lt::kTarget6), 443);
  const std::vector<Refused> refused = {
      {EchoRun(it::kTarget6), RawSocketKind::kICMPv4,
       "packet filter: probe target 2001:db8:5::2 is not an IPv4 address"},
      {UdpRun(lt::kTarget4, 1), RawSocketKind::kICMPv6,
       "packet filter: probe target 198.18.9.9 is not an IPv6 address"},
      {tcp6, RawSocketKind::kTCPv4,
       "packet filter: TCP endpoint 2001:db8:9::9 is not an IPv4 address"},
  };
  for (const Refused& r : refused) {
    auto prog = BuildRawFilter(r.spec, r.kind);
    ASSERT_FALSE(prog.has_value()) << r.message;
    EXPECT_EQ(prog.error().Message(), r.message);
  }
}

}  // namespace
}  // namespace trelvik::packets
