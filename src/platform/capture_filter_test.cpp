/*
 * Checks record decoding, the packet matcher and the generated BPF program against shared records
 * and frames. Rec values are encoded to bytes and decoded by ParseDataFilter, so the filters under
 * test have passed the real checks. A table of written-out verdicts pins the matcher, and the
 * program is then compared with the matcher over many combinations, so confidence in the program
 * rests on that table. Programs are also attached to a UDP socket, which makes the running kernel
 * apply its own checker; those tests need Linux and permission to open a socket.
 */
#include "platform/capture_filter.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "layers/testdata.h"
#include "platform/filter_testutil.h"
#include "platform/testdata.h"
#include "platform/win32.h"

namespace trelvik::platform {
namespace {

using layers::testdata::FromHex;
using testutil::Encode;
using testutil::Rec;
using testutil::RunBpf;
using testutil::V4;
using testutil::V6;

// The ASSERT macros return without a value and so cannot be used in a function with a result. A
// refused record is reported and replaced by a default DataFilter, which restricts nothing, so
// verdicts that follow such a failure carry no meaning.
DataFilter Parsed(const Rec& r) {
  auto f = ParseDataFilter(Encode(r));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
  return f.value_or(DataFilter{});
}

// The records a run installs, and a few that exercise single rules.
const Rec kIcmp4{.af = kAfInet, .protocol = 1};
const Rec kIcmp6{.af = kAfInet6, .protocol = 58};
const Rec kTcp4{.af = kAfInet,
                .local = V4("198.18.1.1"),
                .remote = V4("198.18.5.2"),
                .localPort = 50000,
                .remotePort = 443,
                .protocol = 6};
// Equal to kTcp4 except for discard, so a packet selected through it would mean that the flag was
// ignored.
const Rec kTcp4Discard{.af = kAfInet,
                       .local = V4("198.18.1.1"),
                       .remote = V4("198.18.5.2"),
                       .localPort = 50000,
                       .remotePort = 443,
                       .protocol = 6,
                       .discard = 1};
// Leaves the local end open: a frame for another local port, which kTcp4 refuses, matches here.
const Rec kSynAck4{.af = kAfInet, .remote = V4("198.18.5.2"), .remotePort = 443, .protocol = 6};
const Rec kTcp6{.af = kAfInet6,
                .local = V6("2001:db8:1::1"),
                .remote = V6("2001:db8:5::2"),
                .localPort = 50000,
                .remotePort = 443,
                .protocol = 6};
const Rec kAll4{.af = kAfInet};
const Rec kAny{};
// Has neither family nor protocol. The port alone limits it to TCP and UDP, over IPv4 as well as
// IPv6, and the program needs a block for each pair of family and direction.
const Rec kRemotePort443{.remotePort = 443};
const Rec kRemoteNet24{.af = kAfInet, .remote = V4("198.18.5.0", 0xFFFFFF00)};
const Rec kIcmpInboundOnly{.af = kAfInet, .protocol = 1, .direction = 1};
const Rec kUdpOutboundOnly{.af = kAfInet, .protocol = 17, .direction = 2};
const Rec kIfindex7{.af = kAfInet, .ifindex = 7};
// The decoder accepts this record, but ICMP has no ports, so neither the matcher nor the program
// may select a packet with it.
const Rec kIcmpWithPort{.af = kAfInet, .localPort = 5, .protocol = 1};

struct NamedFrame {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

std::vector<NamedFrame> Frames() {
  std::vector<NamedFrame> f = {
      {"UdpProbeV4", FromHex(testdata::kUdpProbeV4)},
      {"TimeExceededV4", FromHex(testdata::kTimeExceededV4)},
      {"SynAckV4", FromHex(testdata::kSynAckV4)},
      {"RstV4", FromHex(testdata::kRstV4)},
      {"SynAckOtherPortV4", FromHex(testdata::kSynAckOtherPortV4)},
      {"SynAckOptionsV4", FromHex(testdata::kSynAckOptionsV4)},
      {"TcpFragmentV4", FromHex(testdata::kTcpFragmentV4)},
      {"TcpOtherHostV4", FromHex(testdata::kTcpOtherHostV4)},
      {"TimeExceededV6", FromHex(testdata::kTimeExceededV6)},
      {"SynAckV6", FromHex(testdata::kSynAckV6)},
      {"UdpProbeV6", FromHex(testdata::kUdpProbeV6)},
  };
  // Cut short inside the TCP ports, and inside the fixed IPv4 header.
  std::vector<std::uint8_t> cut = FromHex(testdata::kSynAckV4);
  // 22 bytes hold the 20-byte header and the source port but not the destination port. A record
  // with ports must refuse this frame, while one that names only the family still matches it. The
  // 12-byte cut ends just before the source address and matches nothing.
  f.push_back({"SynAckV4Cut22", {cut.begin(), cut.begin() + 22}});
  f.push_back({"SynAckV4Cut12", {cut.begin(), cut.begin() + 12}});
  return f;
}

// Frames start at the IP header and carry no link protocol, so it is derived from the version in
// the high four bits: 0x60 gives 6 and thus IPv6, and other values count as IPv4.
std::uint16_t EthertypeOf(const std::vector<std::uint8_t>& p) {
  // An empty frame has no first byte to read; 0 is a link protocol that matches no record.
  if (p.empty()) return 0;
  return (p[0] >> 4) == 6 ? 0x86DD : 0x0800;
}

// The default interface 2 is neither the loopback index 1 nor the 7 of kIfindex7, so callers that
// leave it out trigger neither rule.
PacketInfo Info(const std::vector<std::uint8_t>& p, std::uint8_t pktType,
                std::uint32_t ifindex = 2) {
  return PacketInfo{pktType, ifindex, EthertypeOf(p)};
}

std::optional<std::size_t> Match(const std::vector<Rec>& recs, const std::vector<std::uint8_t>& p,
                                 const PacketInfo& info, CaptureContext ctx = {}) {
  std::vector<DataFilter> fs;
  for (const Rec& r : recs) fs.push_back(Parsed(r));
  // The frame's size is also passed as the full length, so a shortened frame acts as a short
  // packet and not as a long one captured in part.
  return MatchDataFilters(fs, p, p.size(), info, ctx);
}

TEST(ParseDataFilterTest, DecodesEveryField) {
  // The two ends and the two ports get different values, so a decoder that swapped local and
  // remote would be noticed. 50000 needs all 16 bits of a port.
  auto f = ParseDataFilter(Encode(Rec{.layer = 1,
                                      .af = kAfInet,
                                      .local = V4("198.51.100.7"),
                                      .remote = V4("192.0.2.1"),
                                      .localPort = 50000,
                                      .remotePort = 443,
                                      .protocol = 6,
                                      .direction = 1,
                                      .ifindex = 9,
                                      .discard = 1}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->layer, 1u);
  EXPECT_EQ(f->af, kAfInet);
  EXPECT_EQ(f->local.af, kAfInet);
  EXPECT_EQ(f->local.v4, (std::array<std::uint8_t, 4>{198, 51, 100, 7}));
  EXPECT_EQ(f->local.mask, 0xFFFFFFFFu);
  EXPECT_EQ(f->remote.v4, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(f->localPort, 50000);
  EXPECT_EQ(f->remotePort, 443);
  EXPECT_EQ(f->protocol, 6);
  EXPECT_EQ(f->direction, 1);
  EXPECT_EQ(f->ifindex, 9u);
  EXPECT_TRUE(f->discard);
}

TEST(ParseDataFilterTest, RefusesMalformedRecords) {
  // Rows start from a default record that the decoder accepts and change only what their name
  // says, so a refusal points to one check. The row with a local IPv4 and a remote IPv6 address
  // leaves the record's family at 0, which shows that the ends are also compared with each other.
  const struct {
    const char* name;
    Rec rec;
  } cases[] = {
      {"version", Rec{.version = 0x00005A7C00000016ULL}},
      {"size field", Rec{.size = 152}},
      {"family", Rec{.af = 5}},
      {"address family", Rec{.local = testutil::Addr{.af = 3}}},
      {"record v4, address v6", Rec{.af = kAfInet, .local = V6("2001:db8::1")}},
      {"local v4, remote v6", Rec{.local = V4("198.18.1.1"), .remote = V6("2001:db8::1")}},
      {"IPv4 mask wider than 32 bits", Rec{.local = V4("198.18.1.1", 0x1FFFFFFFFULL)}},
      {"IPv6 partial mask",
       Rec{.local = testutil::Addr{.af = kAfInet6, .mask = 0xFFFFFFFF00000000ULL}}},
      {"local port", Rec{.localPort = 65536}},
      {"remote port", Rec{.remotePort = 1ULL << 40}},
      {"protocol", Rec{.protocol = 256}},
      {"direction", Rec{.direction = 3}},
      {"interface index", Rec{.ifindex = 1ULL << 32}},
      {"discard", Rec{.discard = 2}},
  };
  for (const auto& c : cases) {
    auto f = ParseDataFilter(Encode(c.rec));
    // Stops here on an accepted record, because the next line reads an error that only a refusal
    // has.
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(CodeOf(f.error()), ERROR_INVALID_PARAMETER) << c.name;
  }
  std::vector<std::uint8_t> shortRecord = Encode(Rec{});
  // 159 bytes here and 161 below: trailing bytes are refused just like missing ones.
  shortRecord.pop_back();
  EXPECT_EQ(CodeOf(ParseDataFilter(shortRecord).error()), ERROR_INVALID_PARAMETER);
  std::vector<std::uint8_t> longRecord = Encode(Rec{});
  longRecord.push_back(0);
  EXPECT_EQ(CodeOf(ParseDataFilter(longRecord).error()), ERROR_INVALID_PARAMETER);
}

// What each rule selects, frame by frame. `dir` is the capture direction.
TEST(MatchDataFiltersTest, SelectsByFamilyProtocolEndsPortsDirectionAndInterface) {
  const auto frames = Frames();
  // An unknown name is reported as a failure and yields an empty frame. Its link protocol is 0, so
  // the row cannot match by accident.
  auto frame = [&frames](const std::string& name) {
    for (const auto& f : frames) {
      if (name == f.name) return f.bytes;
    }
    ADD_FAILURE() << "no frame " << name;
    return std::vector<std::uint8_t>{};
  };
  constexpr std::uint8_t in = PACKET_HOST;
  constexpr std::uint8_t out = PACKET_OUTGOING;
  const struct {
    const char* what;
    std::vector<Rec> recs;
    const char* frame;
    std::uint8_t pktType;
    std::uint32_t ifindex;
    // The index counts the whole list, discard records included: with kTcp4Discard before
    // kSynAck4, the SYN-ACK frame wants 1 and not 0.
    std::optional<std::size_t> want;
  } cases[] = {
      {"ICMP answer", {kIcmp4}, "TimeExceededV4", in, 2, 0},
      {"ICMP record, UDP probe", {kIcmp4}, "UdpProbeV4", out, 2, std::nullopt},
      {"ICMP record, ICMPv6 answer", {kIcmp4}, "TimeExceededV6", in, 2, std::nullopt},
      {"ICMPv6 answer", {kIcmp6}, "TimeExceededV6", in, 2, 0},
      {"TCP answer to the local end", {kTcp4}, "SynAckV4", in, 2, 0},
      {"TCP answer seen outbound swaps the ends", {kTcp4}, "SynAckV4", out, 2, std::nullopt},
      {"host's RST leaving from the local end", {kTcp4}, "RstV4", out, 2, 0},
      {"host's RST as if inbound", {kTcp4}, "RstV4", in, 2, std::nullopt},
      {"other local port", {kTcp4}, "SynAckOtherPortV4", in, 2, std::nullopt},
      {"IPv4 options move the ports", {kTcp4}, "SynAckOptionsV4", in, 2, 0},
      {"later fragment has no ports", {kTcp4}, "TcpFragmentV4", in, 2, std::nullopt},
      {"other remote host", {kTcp4}, "TcpOtherHostV4", in, 2, std::nullopt},
      {"discard record selects nothing", {kTcp4Discard}, "SynAckV4", in, 2, std::nullopt},
      {"SYN-ACK record, any local port", {kSynAck4}, "SynAckOtherPortV4", in, 2, 0},
      {"SYN-ACK record, other remote", {kSynAck4}, "TcpOtherHostV4", in, 2, std::nullopt},
      {"IPv6 TCP answer", {kTcp6}, "SynAckV6", in, 2, 0},
      {"IPv6 TCP answer outbound", {kTcp6}, "SynAckV6", out, 2, std::nullopt},
      {"family only", {kAll4}, "UdpProbeV4", out, 2, 0},
      {"family only, other family", {kAll4}, "TimeExceededV6", in, 2, std::nullopt},
      {"empty record, IPv6", {kAny}, "TimeExceededV6", in, 2, 0},
      {"empty record, IPv4", {kAny}, "UdpProbeV4", out, 2, 0},
      {"remote port, inbound", {kRemotePort443}, "SynAckV4", in, 2, 0},
      {"remote port, outbound", {kRemotePort443}, "RstV4", out, 2, 0},
      {"remote port, ICMP has none", {kRemotePort443}, "TimeExceededV4", in, 2, std::nullopt},
      {"remote port, IPv6", {kRemotePort443}, "SynAckV6", in, 2, 0},
      {"remote /24", {kRemoteNet24}, "SynAckV4", in, 2, 0},
      {"remote /24, other net", {kRemoteNet24}, "TcpOtherHostV4", in, 2, std::nullopt},
      {"inbound only, inbound", {kIcmpInboundOnly}, "TimeExceededV4", in, 2, 0},
      {"inbound only, outbound", {kIcmpInboundOnly}, "TimeExceededV4", out, 2, std::nullopt},
      {"outbound only, outbound", {kUdpOutboundOnly}, "UdpProbeV4", out, 2, 0},
      {"outbound only, inbound", {kUdpOutboundOnly}, "UdpProbeV4", in, 2, std::nullopt},
      {"interface 7 on 7", {kIfindex7}, "UdpProbeV4", in, 7, 0},
      {"interface 7 on 2", {kIfindex7}, "UdpProbeV4", in, 2, std::nullopt},
      {"ports on ICMP never match", {kIcmpWithPort}, "TimeExceededV4", in, 2, std::nullopt},
      {"cut inside the ports", {kTcp4}, "SynAckV4Cut22", in, 2, std::nullopt},
      {"cut inside the ports, family record", {kAll4}, "SynAckV4Cut22", in, 2, 0},
      {"cut inside the IP header", {kAll4}, "SynAckV4Cut12", in, 2, std::nullopt},
      {"other host's traffic", {kAny}, "SynAckV4", PACKET_OTHERHOST, 2, std::nullopt},
      {"broadcast counts as inbound", {kTcp4}, "SynAckV4", PACKET_BROADCAST, 2, 0},
      // A run's TCP set: ICMP, ICMPv6, the TCP record and its discard twin.
      {"run set, TCP answer", {kIcmp4, kIcmp6, kTcp4, kTcp4Discard}, "SynAckV4", in, 2, 2},
      {"run set, ICMPv6", {kIcmp4, kIcmp6, kTcp4, kTcp4Discard}, "TimeExceededV6", in, 2, 1},
      {"discard records keep their index", {kTcp4Discard, kSynAck4}, "SynAckV4", in, 2, 1},
      {"first matching record wins", {kAll4, kTcp4}, "SynAckV4", in, 2, 0},
  };
  for (const auto& c : cases) {
    const auto p = frame(c.frame);
    EXPECT_EQ(Match(c.recs, p, Info(p, c.pktType, c.ifindex)), c.want) << c.what;
  }
}

TEST(MatchDataFiltersTest, SkipsTheOutboundCopyOnLoopback) {
  const auto p = FromHex(testdata::kUdpProbeV4);
  // With interface 1 as loopback, the outgoing copy of the packet is skipped and the received copy
  // matches record 0. On interface 2 the outgoing packet matches, so the rule depends on both
  // direction and interface.
  const CaptureContext lo1{.loopbackIfindex = 1};
  EXPECT_EQ(Match({kAny}, p, Info(p, PACKET_OUTGOING, 1), lo1), std::nullopt);
  EXPECT_EQ(Match({kAny}, p, Info(p, PACKET_HOST, 1), lo1), 0u);
  EXPECT_EQ(Match({kAny}, p, Info(p, PACKET_OUTGOING, 2), lo1), 0u);
}

// Every record set is compiled and run over every frame in every direction; the kernel
// program and the user-space matcher must decide alike, and the kernel must accept the
// program.
TEST(BuildCaptureProgramTest, AgreesWithTheMatcherAndPassesTheKernelCheck) {
  // Sets of one record isolate a rule. Mixed sets show that a packet refused by one block still
  // reaches the later ones, and the empty set must give a program that accepts nothing.
  const std::vector<std::vector<Rec>> sets = {
      {kIcmp4},
      {kIcmp6},
      {kTcp4},
      {kTcp4Discard},
      {kSynAck4},
      {kTcp6},
      {kAll4},
      {kAny},
      {kRemotePort443},
      {kRemoteNet24},
      {kIcmpInboundOnly},
      {kUdpOutboundOnly},
      {kIfindex7},
      {kIcmpWithPort},
      {kIcmp4, kIcmp6, kTcp4, kTcp4Discard},
      {kIcmp4,
       kIcmp6,
       kSynAck4,
       {.af = kAfInet, .remote = V4("198.18.5.2"), .remotePort = 443, .protocol = 6, .discard = 1}},
      {kIcmp4, kIcmp6, kTcp6, kRemotePort443},
      {},
  };
  const auto frames = Frames();
  const std::uint8_t pktTypes[] = {PACKET_HOST, PACKET_OUTGOING, PACKET_BROADCAST,
                                   PACKET_OTHERHOST};
  // Interface 7 satisfies kIfindex7. Interface 1 is loopback in the second context only, so an
  // outgoing packet on it can match under the first context and is skipped under the second.
  const std::uint32_t ifindexes[] = {1, 7};
  const CaptureContext ctxs[] = {{.loopbackIfindex = 0}, {.loopbackIfindex = 1}};
  // Used only to make the kernel check the programs; no traffic passes through it. Attaching a
  // filter replaces the previous one, so a single socket serves all sets.
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(probe.Valid());
  // 18 sets, 2 contexts, 13 frames, 4 packet types and 2 interfaces make 3744 comparisons. The
  // bounds at the end then require 375 to 3369 acceptances, so two sides that agree by refusing or
  // accepting everything cannot pass.
  int compared = 0;
  int accepted = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    std::vector<DataFilter> fs;
    for (const Rec& r : sets[s]) fs.push_back(Parsed(r));
    for (const CaptureContext& ctx : ctxs) {
      const auto prog = BuildCaptureProgram(fs, ctx);
      // The structure takes a pointer to non-const instructions, hence the cast; the kernel copies
      // them from prog during the call.
      sock_fprog fprog{static_cast<unsigned short>(prog.size()),
                       const_cast<sock_filter*>(prog.data())};
      EXPECT_EQ(setsockopt(probe.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog), 0)
          << "set " << s << ": " << std::strerror(errno);
      for (const auto& f : frames) {
        for (std::uint8_t t : pktTypes) {
          for (std::uint32_t ifx : ifindexes) {
            const PacketInfo info = Info(f.bytes, t, ifx);
            // The program returns a byte count, so a non-zero value means acceptance. It does not
            // tell which record matched, so only yes or no is compared with the matcher, not the
            // index.
            const bool bpf = RunBpf(prog, f.bytes, info) != 0;
            const bool user = MatchDataFilters(fs, f.bytes, f.bytes.size(), info, ctx).has_value();
            EXPECT_EQ(bpf, user) << "set " << s << " frame " << f.name << " pkttype " << int(t)
                                 << " ifindex " << ifx << " lo " << ctx.loopbackIfindex;
            ++compared;
            accepted += user ? 1 : 0;
          }
        }
      }
    }
  }
  // The table is only meaningful when both verdicts occur often.
  EXPECT_GT(accepted, compared / 10);
  EXPECT_LT(accepted, compared - compared / 10);
}

TEST(BuildCaptureProgramTest, LargestProgramStaysWithinKernelLimits) {
  std::vector<DataFilter> fs;
  // The addresses fix the family to IPv6, so each record gives two blocks, inbound and outbound,
  // of 34 instructions each. 32 records make 2176, and with 14 for the prologue and 1 for the
  // final return the program has 2191.
  for (std::size_t i = 0; i < kMaxCaptureFilters; ++i) {
    fs.push_back(Parsed(Rec{.local = V6("2001:db8:1::1"),
                            .remote = V6("2001:db8:5::2"),
                            .localPort = 50000 + i,
                            .remotePort = 443,
                            .ifindex = 3}));
  }
  const auto prog = BuildCaptureProgram(fs, {.loopbackIfindex = 1});
  // BPF_MAXINSNS is 4096. A separate size test tells an overlong program apart from one that the
  // kernel refuses for another reason.
  EXPECT_LE(prog.size(), std::size_t{BPF_MAXINSNS});
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), const_cast<sock_filter*>(prog.data())};
  // The attach covers what a size cannot show: the kernel also verifies that jumps stay inside the
  // program and that scratch words are stored before they are loaded.
  EXPECT_EQ(setsockopt(probe.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog), 0)
      << std::strerror(errno);
}

}  // namespace
}  // namespace trelvik::platform
