/*
 * Exercises the TCP SYN probe driver and its packet builder without a network: a FakeSourceSink
 * records what is written and hands back reply frames decoded from hex. The builder tests compare
 * whole packets, the identifier tests run newTCPDriver with the real allocator and random source,
 * and the fixture tests use fixed identifiers so that prepared replies match. A fixture test
 * builds a driver, sends its probes, then pushes one frame and reads once. Log lines are captured
 * beside the results, because a dropped frame otherwise looks just like a read that timed out. The
 * packet ID allocator, log writer and log level are process-wide, so the tests that touch them set
 * or restore them.
 */
#include "tcp/tcp_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/reply_detail_testing.h"
#include "layers/frame_testing.h"
#include "layers/testdata.h"
#include "log/log.h"
#include "log/testing.h"
#include "packets/frame_parser.h"
#include "packets/packetid_alloc.h"
#include "packets/packetid_alloc_testing.h"
#include "packets/testing/fake_source_sink.h"
#include "tcp/testdata.h"

namespace trelvik::tcp {
namespace {

namespace td = testdata;
using layers::testdata::FromHex;
using packets::testing::FakeSourceSink;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Turns a fixture's four address bytes into the IPAddr that replies and write destinations are
// compared with.
IPAddr ip4(const std::array<uint8_t, 4>& b) { return IPAddr::From4(b); }

// Captures log lines at trace level for the length of a test.
class LogCapture {
 public:
  // The writer keeps a pointer to this object, so the capture must stay at one address and outlive
  // whatever logs through it. The level is lowered to Trace because the driver explains most
  // ignored frames only at that level.
  LogCapture() {
    log::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    log::SetLogLevel(log::LogLevel::Trace);
  }
  // The writer is removed before the members go, since it would otherwise append to a destroyed
  // vector.
  ~LogCapture() {
    log::SetWriter(nullptr);
    log::testing::Reset();
  }
  // Lines other than the driver's own "sending probe" lines.
  std::vector<std::string> Replies() {
    // The writer takes the same mutex, so a line logged from another thread cannot change the
    // vector during this walk. The result is a copy and stays valid as more lines arrive.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Filters on the fixed text that LogProbe writes. If that wording changes, probe lines pass
      // for reply lines and the tests that count replies fail.
      if (l.find("sending probe with") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fields of a written probe that the identifier schemes decide.
struct sentFields {
  // Byte 8 of the IPv4 header.
  uint8_t ttl;
  // Bytes 4 and 5 of the IPv4 header, high byte first.
  uint16_t id;
  // Bytes 24 to 27: the TCP sequence number starts 4 bytes into the segment, which follows a
  // 20-byte IPv4 header.
  uint32_t seq;
};
// Reads at fixed offsets, so it holds only for IPv4 probes without IP options and of at least 28
// bytes. An IPv6 probe would give meaningless values.
sentFields fieldsOf(const std::vector<uint8_t>& p) {
  return {p[8], static_cast<uint16_t>(p[4] << 8 | p[5]), layers::Load32(p, 24)};
}

// The run behind most tests: TTLs 1 to 30, no delay, a one-second timeout. NewTCPv4 leaves srcIP
// empty and srcPort 0, so both are filled in here; the driver needs them to build probes and to
// recognise replies to its own flow.
TCPv4 fixtureConfig(bool paris) {
  TCPv4 cfg = NewTCPv4(td::kTarget, td::kDestPort, 1, 30, 0ms, 1s, paris, false);
  cfg.srcIP.assign(td::kClient.begin(), td::kClient.end());
  cfg.srcPort = td::kSrcPort;
  return cfg;
}

// Compares whole packets with known bytes, so header fields, options and both checksums are
// covered at once. A change to any byte of the probe format shows up here first.
TEST(CreateRawTCPSynBuffer, MatchesScapyProbes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    std::array<uint8_t, 4> dst;
    uint16_t srcPort;
    uint16_t id;
    uint32_t seq;
    uint8_t ttl;
    std::string_view want;
  };
  const std::vector<uint8_t> client(td::kClient.begin(), td::kClient.end());
  // The same client as the 16-byte IPv4-mapped form the local address lookup may give.
  std::vector<uint8_t> mapped(10, 0);
  // Ten zero bytes, then ff ff, then the four address bytes make the 16-byte form. The case that
  // uses it expects the same packet as the plain 4-byte source, so the builder has to unmap the
  // address before it writes the header.
  mapped.insert(mapped.end(), {0xff, 0xff});
  mapped.insert(mapped.end(), td::kClient.begin(), td::kClient.end());
  const std::vector<uint8_t> layersClient(layers::testdata::kClient4.begin(),
                                          layers::testdata::kClient4.end());
  // The IDs follow the two modes: 33 is base 30 plus TTL 3 in normal mode, while both Paris cases
  // carry the constant 41821 and differ in sequence number and TTL. The last case has other
  // addresses and ports, so a builder tied to one flow would fail it.
  const Case cases[] = {
      {"normal", client, td::kTarget, td::kSrcPort, 33, td::kSeq, 3, td::kProbeTTL3},
      {"paris", client, td::kTarget, td::kSrcPort, 41821, td::kParisSeq5, 5, td::kParisProbeTTL5},
      {"seq all ones", client, td::kTarget, td::kSrcPort, 41821, td::kParisSeq6, 6,
       td::kParisProbeTTL6},
      {"mapped source", mapped, td::kTarget, td::kSrcPort, 33, td::kSeq, 3, td::kProbeTTL3},
      {"codec fixture", layersClient, layers::testdata::kTarget4, 40000, 7, 0x01020304, 4,
       layers::testdata::kSynProbeV4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Paris mode stays off even for the Paris cases: the builder writes the ID and sequence number
    // it is handed, and choosing them by mode is the codec's work.
    TCPv4 cfg = NewTCPv4(c.dst, 443, 1, 30, 0ms, 1s, false, false);
    cfg.srcIP = c.src;
    cfg.srcPort = c.srcPort;
    auto got = cfg.createRawTCPSynBuffer(c.id, c.seq, c.ttl);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), FromHex(c.want));
  }
}

// The returned bytes are a view into a buffer the config owns, so each build overwrites the
// previous packet. A caller has to write or copy a probe before it asks for the next one.
TEST(CreateRawTCPSynBuffer, ReusesOneBuffer) {
  TCPv4 cfg = fixtureConfig(false);
  // Room for a whole probe is there before the first build, so that build need not allocate
  // either.
  ASSERT_GE(cfg.buffer().capacity(), kSynProbeSize);
  auto first = cfg.createRawTCPSynBuffer(1, 1, 1);
  ASSERT_TRUE(first);
  const uint8_t* data = first->data();
  const size_t capacity = cfg.buffer().capacity();
  auto second = cfg.createRawTCPSynBuffer(33, td::kSeq, 3);
  ASSERT_TRUE(second);
  // The same address and an unchanged capacity show that the second build did not reallocate. The
  // byte comparison below then shows that nothing of the first packet is left in the second.
  EXPECT_EQ(second->data(), data);
  EXPECT_EQ(cfg.buffer().capacity(), capacity);
  EXPECT_EQ(std::vector<uint8_t>(second->begin(), second->end()), FromHex(td::kProbeTTL3));
}

// Both failures come back as errors rather than as a malformed packet. The source is IPv4 and the
// target IPv6 at first; afterwards the families would agree but the source is empty.
TEST(CreateRawTCPSynBuffer, RefusesAMissingAddressOrAPairOfTwoFamilies) {
  TCPv4 cfg = NewTCPv4(layers::testdata::kTarget6, 443, 1, 30, 0ms, 1s, false, false);
  cfg.srcIP.assign(td::kClient.begin(), td::kClient.end());
  auto got = cfg.createRawTCPSynBuffer(1, 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to serialize packet: source 198.18.1.1 and destination 2001:db8:9::9 differ "
            "in family");

  // The target becomes IPv4 so that the empty source is the only thing left to refuse.
  cfg.Target.assign(td::kTarget.begin(), td::kTarget.end());
  cfg.srcIP.clear();
  got = cfg.createRawTCPSynBuffer(1, 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to serialize packet: invalid source IP <nil> for an IP header");
}

// Over IPv6 the SYN goes behind its own IPv6 header: hop limit the TTL, next header TCP,
// the same TCP header as over IPv4, its checksum over the IPv6 pseudo-header.
TEST(CreateRawTCPSynBuffer, AnIPv6ProbeCarriesTheHopLimitAndTheSameSegment) {
  const auto src = IPAddr::Parse("2001:db8:1::1")->As16();
  TCPv4 cfg = NewTCPv4(layers::testdata::kTarget6, 443, 1, 30, 0ms, 1s, false, false);
  cfg.srcIP.assign(src.begin(), src.end());
  cfg.srcPort = 40000;
  // The ID 77 has no place in a plain IPv6 header. It is passed again for the IPv4 build below, so
  // that both builds get the same arguments.
  auto got = cfg.createRawTCPSynBuffer(77, td::kSeq, 5);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), kSynProbeSizeV6);
  packets::FrameParser p;
  ASSERT_TRUE(p.Parse(*got));
  EXPECT_EQ(p.GetTransportLayer(), layers::LayerKind::kTCP);
  EXPECT_EQ(p.IP6.hop_limit(), 5);
  EXPECT_EQ(p.IP6.src(), src);
  EXPECT_EQ(p.IP6.dst(), IPAddr::FromSlice(layers::testdata::kTarget6)->As16());
  EXPECT_EQ(p.TCP.src_port(), 40000);
  EXPECT_EQ(p.TCP.dst_port(), 443);
  EXPECT_EQ(p.TCP.seq(), td::kSeq);
  EXPECT_TRUE(p.TCP.Has(layers::kTCPSyn));
  EXPECT_FALSE(p.TCP.Has(layers::kTCPAck));
  // The segment after the IPv6 header is the IPv4 probe's but for its checksum.
  cfg.Target.assign(td::kTarget.begin(), td::kTarget.end());
  cfg.srcIP.assign(td::kClient.begin(), td::kClient.end());
  // Copied before the next build, because that build reuses the buffer `got` points into. The
  // first 40 bytes are the IPv6 header.
  const std::vector<uint8_t> v6(got->begin() + 40, got->end());
  auto v4 = cfg.createRawTCPSynBuffer(77, td::kSeq, 5);
  ASSERT_TRUE(v4);
  std::vector<uint8_t> a(v6), b(v4->begin() + 20, v4->end());
  // Bytes 16 and 17 of a TCP header are its checksum, which covers the IP addresses through the
  // pseudo-header and so differs between the families. It is cleared on both sides and everything
  // else must be equal.
  a[16] = a[17] = b[16] = b[17] = 0;
  EXPECT_EQ(a, b);
}

// The source address, source port and normal-mode packet ID start out empty or zero; they belong
// to a run and are set later. In Paris mode the packet ID is fixed from the start and the base
// sequence number stays 0, because each probe draws its own.
TEST(NewTCPv4, ChoosesBaseValuesByMode) {
  TCPv4 normal = NewTCPv4(td::kTarget, 443, 2, 9, 5ms, 2s, false, true);
  EXPECT_EQ(normal.Target, std::vector<uint8_t>(td::kTarget.begin(), td::kTarget.end()));
  EXPECT_EQ(normal.DestPort, 443);
  EXPECT_EQ(normal.MinTTL, 2);
  EXPECT_EQ(normal.MaxTTL, 9);
  EXPECT_EQ(normal.Delay, 5ms);
  EXPECT_EQ(normal.Timeout, 2s);
  EXPECT_TRUE(normal.UseWindowsDriver);
  EXPECT_FALSE(normal.LoosenICMPSrc);
  EXPECT_THAT(normal.srcIP, IsEmpty());
  EXPECT_EQ(normal.srcPort, 0);
  EXPECT_EQ(normal.basePacketID, 0);

  TCPv4 paris = NewTCPv4(td::kTarget, 443, 1, 30, 0ms, 1s, true, false);
  EXPECT_TRUE(paris.ParisTracerouteMode);
  EXPECT_EQ(paris.baseSeqNumber, 0u);
  EXPECT_EQ(paris.basePacketID, 41821);
  EXPECT_TRUE(paris.Close());
}

// newTCPDriver with the real allocator and random source: what goes on the wire.
TEST(TCPDriverIdentifiers, NormalModeTakesConsecutiveBlocksAndOneSequenceNumber) {
  // With the allocator at 0 the expected IDs are exact: the first run gets base 0 and sends 1 to
  // 30, the second gets base 30 and sends 31 to 60. Without the reset they would depend on which
  // tests ran before.
  packets::testing::ResetPacketID(0);
  std::vector<uint32_t> seqs;
  for (int run = 0; run < 2; ++run) {
    TCPv4 cfg = fixtureConfig(false);
    auto fake = std::make_shared<FakeSourceSink>();
    auto driver = newTCPDriver(cfg, fake, fake);
    for (int ttl = 1; ttl <= 30; ++ttl) ASSERT_TRUE(driver->SendProbe(static_cast<uint8_t>(ttl)));
    const auto written = fake->Written();
    ASSERT_EQ(written.size(), 30u);
    const uint32_t seq = fieldsOf(written[0]).seq;
    for (size_t i = 0; i < written.size(); ++i) {
      const sentFields f = fieldsOf(written[i]);
      EXPECT_EQ(f.ttl, i + 1);
      // For example, run 1 at index 4 is TTL 5 and must carry 1 * 30 + 4 + 1 = 35. An ID shared by
      // two runs would leave their ICMP answers to be told apart by sequence number alone.
      EXPECT_EQ(f.id, run * 30 + i + 1) << "run " << run << " ttl " << i + 1;
      EXPECT_EQ(f.seq, seq);
      EXPECT_EQ(fake->WrittenTo()[i], AddrPort(ip4(td::kTarget), td::kDestPort));
    }
    seqs.push_back(seq);
  }
  // Random 32-bit values: equal only with probability 2^-32.
  EXPECT_NE(seqs[0], seqs[1]);
}

// The block starts at 65530, so TTL 5 gives 65535, TTL 6 gives 65536, which is 0 in 16 bits, and
// TTL 10 gives 65540, which is 4. The wrap is harmless to matching, since the IDs within a block
// stay distinct.
TEST(TCPDriverIdentifiers, NormalModePacketIDsWrapAt16Bits) {
  packets::testing::ResetPacketID(65530);
  TCPv4 cfg = fixtureConfig(false);
  // MaxTTL is also the size of the block the driver allocates, so it must be set before
  // newTCPDriver and cover the highest TTL sent.
  cfg.MaxTTL = 10;
  auto fake = std::make_shared<FakeSourceSink>();
  auto driver = newTCPDriver(cfg, fake, fake);
  for (uint8_t ttl : {5, 6, 10}) ASSERT_TRUE(driver->SendProbe(ttl));
  const auto written = fake->Written();
  EXPECT_EQ(fieldsOf(written[0]).id, 65535);
  EXPECT_EQ(fieldsOf(written[1]).id, 0);
  EXPECT_EQ(fieldsOf(written[2]).id, 4);
  // Puts the process-wide allocator back to 0 so that later tests do not start near the wrap.
  packets::testing::ResetPacketID(0);
}

TEST(TCPDriverIdentifiers, ParisModeFixesTheIDAndDrawsASequenceNumberPerProbe) {
  packets::testing::ResetPacketID(0);
  TCPv4 cfg = fixtureConfig(true);
  auto fake = std::make_shared<FakeSourceSink>();
  auto driver = newTCPDriver(cfg, fake, fake);
  for (int ttl = 1; ttl <= 20; ++ttl) ASSERT_TRUE(driver->SendProbe(static_cast<uint8_t>(ttl)));
  std::set<uint32_t> seqs;
  for (const auto& p : fake->Written()) {
    EXPECT_EQ(fieldsOf(p).id, kParisPacketID);
    // Same flow for every probe.
    EXPECT_EQ(layers::Load16(p, 20), td::kSrcPort);
    EXPECT_EQ(layers::Load16(p, 22), td::kDestPort);
    seqs.insert(fieldsOf(p).seq);
  }
  // Twenty draws form 190 pairs, so a chance repeat among 32-bit values has a probability of about
  // 190 / 2^32, or 4 in 100 million.
  EXPECT_EQ(seqs.size(), 20u);
  // Paris mode takes no block from the process-wide allocator.
  EXPECT_EQ(packets::AllocPacketID(1), 0);
}

// A driver over the fixture run: normal mode with packet IDs from 30 and sequence number
// kSeq; Paris mode drawing kParisSeq5 and then kParisSeq6.
class TCPDriverTest : public ::testing::Test {
 protected:
  // May be called repeatedly in one test. The new driver is built before the old one is destroyed,
  // and the old one then closes the shared fake, so the looping tests rely on the fake still
  // working after a close. Log lines also carry over from one call to the next.
  void makeDriver(bool paris, bool loosen = false) {
    cfg_ = fixtureConfig(paris);
    cfg_.LoosenICMPSrc = loosen;
    // Held by shared_ptr so that every copy of the std::function takes from one queue. There are
    // two values, so a Paris driver made here may send at most two probes; a third would call
    // front() on an empty deque.
    auto draws = std::make_shared<std::deque<uint32_t>>(
        std::deque<uint32_t>{td::kParisSeq5, td::kParisSeq6});
    driver_ = std::make_unique<tcpDriver>(cfg_, fake_, fake_, td::kBasePacketID, td::kSeq, [draws] {
      const uint32_t v = draws->front();
      draws->pop_front();
      return v;
    });
  }
  // Queues one frame and reads once. A frame that is dropped does not end the read, so each
  // rejected frame costs the test the full 100 ms.
  Result<common::ProbeResponsePtr> receive(std::string_view hex) {
    fake_->Push(FromHex(hex));
    return driver_->ReceiveProbe(100ms);
  }

  // Members are destroyed in reverse order, so the driver goes first, while the config it refers
  // to, the fake and the log capture still exist. Keep driver_ last and logs_ first.
  LogCapture logs_;
  std::shared_ptr<FakeSourceSink> fake_ = std::make_shared<FakeSourceSink>();
  TCPv4 cfg_;
  std::unique_ptr<tcpDriver> driver_;
};

// A time exceeded whose quote is ours in every field but the protocol is not ours.
TEST_F(TCPDriverTest, QuotedProtocolMustBeTCP) {
  // The IP protocol numbers of ICMP, TCP and UDP. Only the TCP quote may match; the other two must
  // be refused before their bytes are read as TCP ports and a sequence number.
  for (uint8_t protocol : {1, 6, 17}) {
    SCOPED_TRACE(int{protocol});
    makeDriver(false, false);
    ASSERT_TRUE(driver_->SendProbe(2));
    auto got = receive(layers::testing::QuotingProtocol(td::kTimeExceededTTL2, protocol));
    if (protocol == 6) {
      ASSERT_TRUE(got) << got.error().Message();
      // The quoted ID is 32, which is base 30 plus TTL 2.
      EXPECT_EQ((*got)->TTL, 2);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(common::CheckProbeRetryable(got.error())) << got.error().Message();
    EXPECT_THAT(logs_.Replies().back(),
                HasSubstr(fmt::format("tcpDriver ignored an ICMP error quoting another protocol: "
                                      "expected=6, actual={}",
                                      protocol)));
  }
}

// Each case sends probes with TTL 2 and 3 and feeds in one frame. An ICMP error is matched by the
// ID and sequence number it quotes, so it can name the older probe; a direct TCP answer can only
// belong to the newest, TTL 3. The rejected frames mostly differ from a good one in a single
// field, so each check in Classify has a case that fails on it alone.
TEST_F(TCPDriverTest, MatchesRepliesToTheProbesOfTheRun) {
  // kNoMatch and kBadPacket are checked in the same way; the two names only tell the reader
  // whether the frame was foreign or could not be parsed.
  enum class Want { kHop, kNoMatch, kBadPacket };
  struct Case {
    const char* name;
    std::string_view frame;
    Want want;
    bool loosen = false;
    uint8_t ttl = 0;              // kHop
    std::array<uint8_t, 4> ip{};  // kHop
    bool isDest = false;          // kHop
    // A case that leaves this out checks only that exactly one line was logged, not what it says.
    std::string text{};           // kNoMatch, kBadPacket: what the one log line says
  };
  const std::string seq = std::to_string(td::kSeq);
  // The expected numbers follow from the fixture: packetID=33 is base 30 plus TTL 3. The SYN-ACK
  // that names kSeq + 4 has an acknowledgement number of kSeq + 5, since the driver subtracts 1
  // before it compares.
  const Case cases[] = {
      {"time exceeded for an earlier probe", td::kTimeExceededTTL2, Want::kHop, false, 2,
       td::kRouter2},
      {"time exceeded quoting 8 bytes", td::kTimeExceededTTL3Quote8, Want::kHop, false, 3,
       td::kRouter3},
      {"SYN-ACK", td::kSynAck, Want::kHop, false, 3, td::kTarget, true},
      {"RST without ACK", td::kRst, Want::kHop, false, 3, td::kTarget, true},
      {"RST-ACK", td::kRstAck, Want::kHop, false, 3, td::kTarget, true},
      {"other source accepted when loosened", td::kTimeExceededOtherSrcAddr, Want::kHop, true, 3,
       td::kRouter3},
      {"quoted TCP header short",
       td::kTimeExceededQuote4,
       Want::kBadPacket,
       false,
       0,
       {},
       false,
       "tcpDriver failed to parse TCP info: ParseTCPFirstBytes: buffer too short (4 bytes)"},
      {"no quoted packet",
       td::kTimeExceededNoQuote,
       Want::kBadPacket,
       false,
       0,
       {},
       false,
       "tcpDriver failed to get ICMP info: GetICMPInfo failed to decode inner packet: "},
      {"reassembly time exceeded", td::kReassemblyTimeExceeded, Want::kNoMatch},
      // A router refusing the probe is its hop (the text view marks it !X); the target
      // refusing it ends the path.
      {"administratively prohibited", td::kAdminProhibited, Want::kHop, false, 3, td::kRouter3},
      {"port unreachable from the target", td::kPortUnreachableFromTarget, Want::kHop, false, 3,
       td::kTarget, true},
      {"time exceeded with an MPLS extension", td::kTimeExceededMPLS, Want::kHop, false, 3,
       td::kRouter3},
      {"bare ACK", td::kAckOnly, Want::kNoMatch},
      {"ICMPv6 time exceeded", layers::testdata::kTimeExceededV6, Want::kNoMatch},
      {"quoted sequence number differs",
       td::kTimeExceededOtherSeq,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[WARN] couldn't find probe matching packetID=33 and seqNum=" +
           std::to_string(td::kSeq + 1)},
      {"quoted packet ID unknown",
       td::kTimeExceededOtherID,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[WARN] couldn't find probe matching packetID=99 and seqNum=" + seq},
      {"unreachable quoting another sequence number",
       td::kAdminProhibitedOtherSeq,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[WARN] couldn't find probe matching packetID=33 and seqNum=" +
           std::to_string(td::kSeq + 1)},
      {"unreachable quoting another run's probe",
       td::kAdminProhibitedOtherRun,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another source: expected=198.18.1.1:40000, "
       "actual=198.18.1.1:40001"},
      {"another run's probe",
       td::kTimeExceededOtherRun,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another source: expected=198.18.1.1:40000, "
       "actual=198.18.1.1:40001"},
      {"quoted source address differs",
       td::kTimeExceededOtherSrcAddr,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another source: expected=198.18.1.1:40000, "
       "actual=198.18.1.9:40000"},
      {"quoted destination port differs",
       td::kTimeExceededOtherDstPort,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored ICMP packet which had another destination: "
       "expected=198.18.5.2:443, actual=198.18.5.2:80"},
      {"quoted destination address differs",
       td::kTimeExceededOtherTarget,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored ICMP packet which had another destination: "
       "expected=198.18.5.2:443, actual=198.18.7.7:443"},
      {"SYN-ACK acknowledging another number",
       td::kSynAckBadAck,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[WARN] got ack flag but couldn't find probe matching seqNum=" +
           std::to_string(td::kSeq + 4)},
      {"SYN-ACK to another local port",
       td::kSynAckOtherDstPort,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another dstPort: expected=40000, actual=40001"},
      {"SYN-ACK from another port",
       td::kSynAckOtherSrcPort,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another srcPort: expected=443, actual=8443"},
      {"SYN-ACK from another host",
       td::kSynAckOtherHost,
       Want::kNoMatch,
       false,
       0,
       {},
       false,
       "[TRACE] tcpDriver ignored packet which had another IP pair: "
       "expected={SrcAddr:198.18.5.2 DstAddr:198.18.1.1}, "
       "actual={SrcAddr:198.18.7.7 DstAddr:198.18.1.1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lives as long as the test, so the lines of earlier cases are counted here and
    // skipped below.
    const size_t logsBefore = logs_.Replies().size();
    makeDriver(false, c.loosen);
    // Two probes are needed: with one, a reply matched by its key and a reply matched to the
    // newest probe would give the same TTL.
    ASSERT_TRUE(driver_->SendProbe(2));
    ASSERT_TRUE(driver_->SendProbe(3));
    auto got = receive(c.frame);
    switch (c.want) {
      case Want::kHop: {
        ASSERT_TRUE(got) << got.error().Message();
        const common::ProbeResponse& r = **got;
        EXPECT_EQ(r.TTL, c.ttl);
        EXPECT_EQ(r.IP, ip4(c.ip));
        EXPECT_EQ(r.IsDest, c.isDest);
        // Only a plausibility check: the time must be positive and not absurdly long. A tight
        // bound would fail on a busy machine.
        EXPECT_GT(r.RTT, 0ns);
        EXPECT_LT(r.RTT, 5s);
        break;
      }
      case Want::kNoMatch:
      case Want::kBadPacket:
        // Dropped: the read goes on to its deadline and ends as one that saw nothing.
        ASSERT_FALSE(got);
        // Retryable is what lets the caller go on reading after a foreign frame instead of ending
        // the run.
        EXPECT_TRUE(common::CheckProbeRetryable(got.error())) << got.error().Message();
        break;
    }
    // A reply logs nothing; a dropped frame logs one line: why it is not ours (trace), or
    // the probe its key names that was never sent (warning).
    const auto lines = logs_.Replies();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(logsBefore),
                                         lines.end());
    if (c.want == Want::kHop) {
      EXPECT_THAT(added, IsEmpty());
    } else {
      ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
      EXPECT_THAT(added[0], HasSubstr(c.text));
    }
  }
}

// The ID cannot separate probes in this mode, so the answers are fed in reverse order to show that
// the sequence number alone picks the right TTL.
TEST_F(TCPDriverTest, ParisModeTellsProbesApartBySequenceNumber) {
  makeDriver(true);
  ASSERT_TRUE(driver_->SendProbe(5));
  ASSERT_TRUE(driver_->SendProbe(6));
  const auto written = fake_->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], FromHex(td::kParisProbeTTL5));
  EXPECT_EQ(written[1], FromHex(td::kParisProbeTTL6));

  // Both ICMP answers carry ID 41821; only the quoted sequence numbers differ.
  auto six = receive(td::kParisTimeExceededTTL6);
  ASSERT_TRUE(six) << six.error().Message();
  EXPECT_EQ((*six)->TTL, 6);
  EXPECT_EQ((*six)->IP, ip4(td::kRouter6));
  auto five = receive(td::kParisTimeExceededTTL5);
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ((*five)->TTL, 5);
  EXPECT_EQ((*five)->IP, ip4(td::kRouter5));

  // A late SYN-ACK to the older probe fails the acknowledgement check, silently.
  auto late = receive(td::kParisSynAckTTL5);
  ASSERT_FALSE(late);
  EXPECT_TRUE(common::CheckProbeRetryable(late.error())) << late.error().Message();
  EXPECT_THAT(logs_.Replies(), IsEmpty());

  // The newest probe's sequence number is 0xffffffff: its SYN-ACK acknowledges 0.
  auto dest = receive(td::kParisSynAckTTL6);
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ((*dest)->TTL, 6);
  EXPECT_TRUE((*dest)->IsDest);
  EXPECT_EQ((*dest)->IP, ip4(td::kTarget));
}

TEST_F(TCPDriverTest, LogsEachProbeAtTraceLevel) {
  makeDriver(false);
  ASSERT_TRUE(driver_->SendProbe(3));
  // All() is used here because Replies() leaves out the very line under test.
  const auto lines = logs_.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[TRACE] sending probe with ttl=3, packetID=33, seqNum=" +
                                  std::to_string(td::kSeq)));
}

// An answer that arrives before any probe left answers none of ours: it is dropped, and
// the run goes on to match the next probe's answer.
TEST_F(TCPDriverTest, DirectAnswerBeforeAnyProbeIsNotOurs) {
  makeDriver(false);
  auto early = receive(td::kSynAck);
  ASSERT_FALSE(early);
  EXPECT_TRUE(common::CheckProbeRetryable(early.error())) << early.error().Message();
  // A bare RST carries no acknowledgement, so there is no sequence number to report and the drop
  // is silent. That is why the two early frames leave a single log line.
  auto bare = receive(td::kRst);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(common::CheckProbeRetryable(bare.error())) << bare.error().Message();
  const auto lines = logs_.Replies();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] got ack flag but couldn't find probe matching seqNum=" +
                                  std::to_string(td::kSeq)));

  ASSERT_TRUE(driver_->SendProbe(3));
  // The same bytes that were dropped before now match, so the early frame left no state that
  // spoils later matching.
  auto dest = receive(td::kSynAck);
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ((*dest)->TTL, 3);
  EXPECT_TRUE((*dest)->IsDest);
}

// Every reply keeps the whole answer: the ICMP type and code, both TTLs, the quoted
// fields the match checked and the extension structure; for a TCP answer its flags, its
// ports and the sequence number it acknowledged.
TEST_F(TCPDriverTest, RepliesKeepTheWholeAnswerInDetail) {
  struct Case {
    const char* name;
    std::string_view frame;
    common::ReplyDetail want;
  };
  // An ICMP error quoting the fixture run's probe with this ID (as it arrived: TTL 1).
  auto icmpError = [](uint8_t type, uint8_t code, uint8_t replyTTL, uint16_t id,
                      std::vector<uint8_t> extensions = {}) {
    return common::ReplyDetail{.ICMP = true,
                               .ICMPType = type,
                               .ICMPCode = code,
                               .ReplyTTL = replyTTL,
                               .QuotedTTL = 1,
                               .SrcPort = td::kSrcPort,
                               .DstPort = td::kDestPort,
                               .ID = id,
                               .Seq = td::kSeq,
                               .Extensions = std::move(extensions)};
  };
  // A segment from the target's port to ours (TTL 60) with ACK `acked` + 1 (0: no ACK).
  auto segment = [](uint16_t flags, uint32_t acked) {
    return common::ReplyDetail{.TCPFlags = flags,
                               .ReplyTTL = 60,
                               .SrcPort = td::kDestPort,
                               .DstPort = td::kSrcPort,
                               .Seq = acked};
  };
  // Types 11 and 3 are time exceeded and destination unreachable; code 13 is the administrative
  // refusal and code 3 the unreachable port. ID 32 belongs to the TTL 2 probe, 33 to the TTL 3
  // probe. Only the MPLS case expects extension bytes, so the others also check that none are
  // invented.
  const Case cases[] = {
      {"time exceeded", td::kTimeExceededTTL2, icmpError(11, 0, 64, 32)},
      {"administratively prohibited", td::kAdminProhibited, icmpError(3, 13, 64, 33)},
      {"port unreachable from the target", td::kPortUnreachableFromTarget, icmpError(3, 3, 64, 33)},
      {"time exceeded with an MPLS extension", td::kTimeExceededMPLS,
       icmpError(11, 0, 250, 33, FromHex(td::kMPLSExtension))},
      {"SYN-ACK", td::kSynAck, segment(layers::kTCPSyn | layers::kTCPAck, td::kSeq)},
      {"RST-ACK", td::kRstAck, segment(layers::kTCPRst | layers::kTCPAck, td::kSeq)},
      {"bare RST acknowledges nothing", td::kRst, segment(layers::kTCPRst, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDriver(false);
    ASSERT_TRUE(driver_->SendProbe(2));
    ASSERT_TRUE(driver_->SendProbe(3));
    auto got = receive(c.frame);
    ASSERT_TRUE(got) << got.error().Message();
    common::testing::ExpectDetail((*got)->Detail, c.want);
  }
}

// An expired read must look like a quiet network and not like a broken source, or a single silent
// hop would end the run.
TEST_F(TCPDriverTest, ReadTimeOutStaysRetryable) {
  makeDriver(false);
  ASSERT_TRUE(driver_->SendProbe(1));
  const auto start = std::chrono::steady_clock::now();
  auto got = driver_->ReceiveProbe(50ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(common::CheckProbeRetryable(got.error()));
  EXPECT_THAT(got.error().Message(), StartsWith("ConnHandle failed to Read: "));
  // The bound is 10 ms below the time-out to allow for clock and timer granularity. It catches a
  // read that returns at once, which would turn a waiting caller into a busy loop.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

// The two failures arise at different steps, writing the packet and building it, and the message
// prefix tells which one it was.
TEST_F(TCPDriverTest, SendErrorsNameTheStep) {
  makeDriver(false);
  fake_->FailNextWrite(errors::New("network is down"));
  auto w = driver_->SendProbe(1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "tcpDriver SendProbe failed to write packet: network is down");

  // The change reaches the existing driver because its codec holds a reference to cfg_. The
  // codec's own target address was computed at construction and stays IPv4, so the key is still
  // chosen the IPv4 way and the mismatch appears only when the packet is built.
  cfg_.Target.assign(layers::testdata::kTarget6.begin(), layers::testdata::kTarget6.end());
  auto b = driver_->SendProbe(2);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "tcpDriver SendProbe failed to createRawTCPSynBuffer: failed to serialize packet: "
            "source 198.18.1.1 and destination 2001:db8:9::9 differ in family");
  // Neither attempt counts as sent: the first write failed and the second never got as far as the
  // sink.
  EXPECT_THAT(fake_->Written(), IsEmpty());
}

// A source and sink whose calls fail, counting closes.
class brokenSourceSink : public packets::Source, public packets::Sink {
 public:
  explicit brokenSourceSink(std::string name) : name_(std::move(name)) {}
  Result<void> Close() override {
    // Counted before the failure is returned, so a close that fails still counts as one.
    ++closes;
    return Fail(errors::New(name_ + " close failed"));
  }
  Result<packets::Frame> ReadFrame(std::span<uint8_t>) override {
    // Not reached in these tests: the driver sets the read deadline first, and that already fails.
    return Fail(errors::New("unused"));
  }
  Result<void> SetPacketFilter(const packets::PacketFilterSpec&) override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Fail(errors::New("no clock")); }
  Result<SteadyTime> WriteTo(std::span<const uint8_t>, const AddrPort&) override {
    return std::chrono::steady_clock::now();
  }
  int closes = 0;

 private:
  std::string name_;
};

// The sink and the source are separate objects here, so each has its own close count and the order
// of the joined messages shows which was closed first.
TEST(TCPDriverClose, JoinsSinkAndSourceErrorsOnce) {
  TCPv4 cfg = fixtureConfig(false);
  auto sink = std::make_shared<brokenSourceSink>("sink");
  auto source = std::make_shared<brokenSourceSink>("source");
  {
    // The inner scope ends the driver's life before the counts are checked. The empty random
    // function is replaced by randomUint32 in the codec and is not called at all in normal mode.
    tcpDriver driver(cfg, sink, source, 0, 0, nullptr);
    EXPECT_FALSE(driver.GetDriverInfo().SupportsParallel);

    auto r = driver.ReceiveProbe(10ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tcpDriver failed to SetReadDeadline: no clock");

    auto first = driver.Close();
    ASSERT_FALSE(first);
    // The sink's error comes first because the sink is closed first. A failing sink does not keep
    // the source from being closed.
    EXPECT_EQ(first.error().Message(), "sink close failed\nsource close failed");
    // A repeated Close reports the first result again without touching the sink or source, so a
    // caller that closes late still learns of the failure.
    auto second = driver.Close();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), first.error().Message());
  }
  // The destructor does not close again.
  EXPECT_EQ(sink->closes, 1);
  EXPECT_EQ(source->closes, 1);
}

// Covers the early-exit path, where an owner drops the driver without calling Close and the
// handles must still be released.
TEST(TCPDriverClose, DestructorClosesWhenCloseWasNotCalled) {
  TCPv4 cfg = fixtureConfig(false);
  auto fake = std::make_shared<FakeSourceSink>();
  { tcpDriver driver(cfg, fake, fake, 0, 0, nullptr); }
  EXPECT_EQ(fake->SourceCloses(), 2);  // the sink, then the source: one object here
}

}  // namespace
}  // namespace trelvik::tcp
