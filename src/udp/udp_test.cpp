// Unit tests of the UDP traceroute: probe bytes against scapy-built fixtures, matching of
// captured ICMP errors (tables of own, foreign and malformed answers), the driver's probe
// table and close, and whole runs over the scripted packet source and sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "common/traceroute_types.h"
#include "layers/encode.h"
#include "layers/frame_testing.h"
#include "layers/testdata.h"
#include "log/log.h"
#include "log/testing.h"
#include "packets/frame_parser.h"
#include "packets/testing/fake_source_sink.h"
#include "udp/testdata.h"
#include "udp/udp_driver.h"
#include "udp/udpv4.h"

namespace trelvik::udp {
namespace {

using layers::testdata::FromHex;
using packets::testing::FakeSourceSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace lt = layers::testdata;
namespace ut = udp::testdata;

constexpr uint16_t kSrcPort = 40000;  // the fixtures' client port
constexpr uint16_t kDstPort = 33434;  // the fixtures' target port

// Dereferences the parse result unchecked, so pass only literals known to be valid addresses.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }
// NewUDPv4 takes its target as raw network-order bytes. An IPv4-mapped address keeps its IPv6 form
// here, which lets tests check that the run unmaps it.
std::vector<uint8_t> bytesOf(const IPAddr& a) {
  auto s = a.AsSlice();
  return {s.begin(), s.end()};
}

// Collects log lines at trace level for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The writer captures `this`, so the object must stay in place while it is installed. The lock
    // lets a log line arrive on another thread while All() is reading.
    log::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    log::SetLogLevel(log::LogLevel::Trace);
  }
  // The destructor body runs before mu_ and lines_ are destroyed, so the logger is reset while the
  // captured object is still whole.
  ~LogCapture() { log::testing::Reset(); }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- probe encoding -------------------------------------------------------------------

struct ProbeCase {
  std::string name;
  std::string src, dst;
  uint8_t ttl;
  std::string_view fixture;
  // Over IPv4 the ID is 41821 + TTL, so TTL 3 gives 41824 and TTL 255 gives 42076. Over IPv6 it is
  // the UDP length, 8 header bytes plus a payload of TTL + 5, so TTL 12 gives 25.
  uint16_t probeID;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of a dump of the object's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeBytesTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeBytesTest, MatchesScapy) {
  const ProbeCase& c = GetParam();
  // The run's range of 1 to 30 does not limit the encoder: the TTL 255 case goes through this same
  // configuration and must still be encoded.
  UDPv4 u = NewUDPv4(bytesOf(ip(c.dst)), kDstPort, 1, 30, 0ms, 1s, false);
  auto probe = u.createRawUDPBuffer(ip(c.src), kSrcPort, ip(c.dst), kDstPort, c.ttl);
  ASSERT_TRUE(probe) << probe.error().Message();
  const std::vector<uint8_t> want = FromHex(c.fixture);
  EXPECT_EQ(std::vector<uint8_t>(probe->Packet.begin(), probe->Packet.end()), want);
  EXPECT_EQ(probe->ProbeID, c.probeID);
  // The reported checksum is the one in the UDP header (after a 20- or 40-byte IP header).
  const size_t udpAt = (want[0] >> 4) == 4 ? 20 : 40;
  // The checksum is the last of the UDP header's four 16-bit fields, 6 bytes in: byte 26 of an
  // IPv4 probe, byte 46 of an IPv6 one.
  EXPECT_EQ(probe->Checksum, layers::Load16(want, udpAt + 6));
}

// TTL 1 and 255 are the ends of the IPv4 range. The mapped case shares its fixture and ID with
// V4TTL3, so any trace of the IPv6 form in the output would fail the byte comparison.
INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeBytesTest,
    ::testing::Values(
        ProbeCase{"V4TTL1", "198.18.0.2", "198.18.9.9", 1, ut::kProbeV4TTL1, 41822},
        ProbeCase{"V4TTL3", "198.18.0.2", "198.18.9.9", 3, lt::kUDPProbeV4, 41824},
        ProbeCase{"V4TTL255", "198.18.0.2", "198.18.9.9", 255, ut::kProbeV4TTL255, 42076},
        // An IPv4-mapped destination (and source) still gives the IPv4 probe.
        ProbeCase{"V4Mapped", "::ffff:198.18.0.2", "::ffff:198.18.9.9", 3, lt::kUDPProbeV4, 41824},
        ProbeCase{"V6TTL1", "2001:db8::2", "2001:db8:9::9", 1, lt::kUDPProbeV6, 14},
        ProbeCase{"V6TTL2", "2001:db8::2", "2001:db8:9::9", 2, ut::kProbeV6TTL2, 15},
        ProbeCase{"V6TTL12", "2001:db8::2", "2001:db8:9::9", 12, ut::kProbeV6TTL12, 25}),
    [](const auto& info) { return info.param.name; });

TEST(CreateRawUDPBuffer, ReusesTheRunBufferAndAllocatesOnlyForLargerProbes) {
  UDPv4 u = NewUDPv4(bytesOf(ip("198.18.9.9")), kDstPort, 1, 30, 0ms, 1s, false);
  auto first = u.createRawUDPBuffer(ip("198.18.0.2"), kSrcPort, ip("198.18.9.9"), kDstPort, 1);
  ASSERT_TRUE(first);
  // Packet is a view into storage the run reuses, so the next call overwrites the bytes `first`
  // shows. Only the address is kept for comparison; a caller that needs an earlier probe's bytes
  // has to copy them first.
  const uint8_t* where = first->Packet.data();
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int ttl = 2; ttl <= 255; ++ttl) {
    auto p = u.createRawUDPBuffer(ip("198.18.0.2"), kSrcPort, ip("198.18.9.9"), kDstPort,
                                  static_cast<uint8_t>(ttl));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Packet.data(), where) << "ttl " << ttl;
    // An IPv4 probe has the same size at any TTL: 20 bytes of IP header, 8 of UDP header and 8 of
    // payload (a 6-byte mark and the 2-byte identifier).
    ASSERT_EQ(p->Packet.size(), 36u);
  }
}

TEST(CreateRawUDPBuffer, MismatchedFamiliesFailToSerialize) {
  UDPv4 u = NewUDPv4(bytesOf(ip("198.18.9.9")), kDstPort, 1, 30, 0ms, 1s, false);
  auto p = u.createRawUDPBuffer(ip("2001:db8::2"), kSrcPort, ip("198.18.9.9"), kDstPort, 1);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("failed to serialize packet: "));
  // A default-constructed address belongs to neither family, so it has to fail in the same way as
  // the IPv6 source with an IPv4 target above, not yield a half-built packet.
  auto q = u.createRawUDPBuffer(ip("198.18.0.2"), kSrcPort, IPAddr(), kDstPort, 1);
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(), StartsWith("failed to serialize packet: "));
}

// ---- the driver over the scripted source and sink ----------------------------------------

// A driver for the fixtures' run: client 198.18.0.2:40000 (or 2001:db8::2) to target
// 198.18.9.9:33434 (or 2001:db8:9::9).
struct Rig {
  explicit Rig(bool v6, bool loosen = false)
      : config(NewUDPv4(v6 ? bytesOf(ip("2001:db8:9::9")) : bytesOf(ip("198.18.9.9")), kDstPort, 1,
                        30, 0ms, 1s, false)),
        fake(std::make_shared<FakeSourceSink>()) {
    // A real run fills in the source address and port while it sets itself up. The rig skips that
    // step, so it sets them by hand to the values the captured frames quote; with others, the
    // strict source check would drop the frames.
    config.srcIP = v6 ? bytesOf(ip("2001:db8::2")) : bytesOf(ip("198.18.0.2"));
    config.srcPort = kSrcPort;
    config.LoosenICMPSrc = loosen;
    driver = std::make_unique<udpDriver>(config, fake, fake);
  }
  // Delivers one frame and returns what the driver makes of it.
  Result<common::ProbeResponsePtr> receive(std::string_view hex) {
    // The frame is queued before the read starts, so a match returns at once. A dropped frame
    // leaves the driver reading until the 200 ms run out, which is the time each non-matching case
    // costs.
    fake->Push(FromHex(hex));
    return driver->ReceiveProbe(200ms);
  }

  UDPv4 config;
  std::shared_ptr<FakeSourceSink> fake;
  // Declared last and so destroyed first: the configuration and the fake it was built from are
  // still alive when the driver goes.
  std::unique_ptr<udpDriver> driver;
};

// kNoMatch is a well-formed packet that is not an answer to a sent probe, kBadPacket one whose
// quote cannot be parsed. Both are checked alike, as a dropped frame. With kIgnoredLayer the read
// ends at once with an error of its own.
enum class Outcome { kMatch, kNoMatch, kBadPacket, kIgnoredLayer };

struct MatchCase {
  std::string name;
  std::string_view frame;
  // Sets LoosenICMPSrc, which waives the comparison of the quoted source. The quoted destination
  // is still compared, as the OtherDstPortLoosened case shows.
  bool loosen;
  Outcome outcome;
  // kMatch: the reply's fields.
  uint8_t ttl = 0;
  // Parsed only for kMatch, so the other outcomes may leave it empty; a kMatch case has to name an
  // address.
  std::string from = "";
  bool isDest = false;
  // A text the error or the log must contain ("" for none).
  std::string text = "";
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// The two families have separate suites because their fixtures quote different probes: the IPv4
// tests send TTLs 3 and 5 first, the IPv6 tests 1 and 3.
class MatchV4Test : public ::testing::TestWithParam<MatchCase> {};
class MatchV6Test : public ::testing::TestWithParam<MatchCase> {};

// Sends the given TTLs, delivers one frame and checks the result against the case. The log capture
// is created before the rig, so it sees the lines of the sends too and outlives the driver. A
// failed ASSERT leaves only this function, and the calling test goes on.
void checkMatch(bool v6, const MatchCase& c, std::initializer_list<uint8_t> sentTTLs) {
  LogCapture logs;
  Rig rig(v6, c.loosen);
  for (uint8_t ttl : sentTTLs) ASSERT_TRUE(rig.driver->SendProbe(ttl));
  auto got = rig.receive(c.frame);
  switch (c.outcome) {
    case Outcome::kMatch:
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->TTL, c.ttl);
      EXPECT_EQ((*got)->IP, ip(c.from));
      EXPECT_EQ((*got)->IsDest, c.isDest);
      // The fixture is answered almost immediately, so the bounds only catch a round trip computed
      // from a wrong or unset send time, which would come out negative or huge.
      EXPECT_GE((*got)->RTT, 0ns);
      EXPECT_LT((*got)->RTT, 5s);
      break;
    case Outcome::kNoMatch:
    case Outcome::kBadPacket:
      // Dropped: the read goes on to its deadline and ends as one that saw nothing.
      ASSERT_FALSE(got);
      // Retryable is what keeps a run going: a stray packet must look like a quiet interval, not
      // like a failure that ends the traceroute.
      EXPECT_TRUE(common::CheckProbeRetryable(got.error())) << got.error().Message();
      // An empty text is a substring of any log, so cases without one pass here whatever was
      // logged.
      EXPECT_THAT(logs.All(), HasSubstr(c.text));
      break;
    case Outcome::kIgnoredLayer:
      ASSERT_FALSE(got);
      // This error reaches the caller in place of the usual no-packet one, yet it must also count
      // as retryable, or a single UDP reply from the target would end the run.
      EXPECT_TRUE(errors::Is(got.error(), packets::ErrIgnoredLayerType())) << got.error().Message();
      EXPECT_TRUE(common::CheckProbeRetryable(got.error()));
      break;
  }
}

// A time exceeded whose quote is ours in every field but the protocol is not ours.
TEST(UdpDriver, QuotedProtocolMustBeUDP) {
  // ICMP, TCP, ICMPv6 and SCTP. The last two would matter most if the quote were judged by its
  // ports alone, since SCTP also starts with a source and a destination port.
  for (uint8_t protocol : {1, 6, 58, 132}) {
    SCOPED_TRACE(int{protocol});
    // MatchCase holds the frame as a string_view, so the rewritten text needs a named string that
    // lives until checkMatch returns.
    const std::string frame = layers::testing::QuotingProtocol(lt::kTimeExceededV4, protocol);
    checkMatch(false,
               {"other protocol", frame, false, Outcome::kNoMatch, 0, "", false,
                fmt::format("udpDriver ignored an ICMP error quoting another protocol: "
                            "expected=17, actual={}",
                            protocol)},
               {3, 5});
  }
  // The control: the same helper writes UDP's own number 17 and the frame must match, which shows
  // that the drops above come from the protocol value and not from the rewriting.
  const std::string same = layers::testing::QuotingProtocol(lt::kTimeExceededV4, 17);
  checkMatch(false, {"UDP", same, false, Outcome::kMatch, 3, "198.18.1.1", false}, {3, 5});
}

// The run has sent TTL 3 (the probe the IPv4 fixtures quote) and TTL 5.
TEST_P(MatchV4Test, Classifies) { checkMatch(false, GetParam(), {3, 5}); }

// IsDest follows the sender's address and not the ICMP type, so a port unreachable from a router
// matches without being the destination. In UnsentTTL the quoted ID 41825 is 41821 + 4; the flow
// is right, but only TTLs 3 and 5 were sent, so the lookup finds nothing and warns. Frames that
// fail the source or destination check are dropped with a message showing expected and actual.
INSTANTIATE_TEST_SUITE_P(
    Frames, MatchV4Test,
    ::testing::Values(
        MatchCase{"TimeExceeded", lt::kTimeExceededV4, false, Outcome::kMatch, 3, "198.18.1.1",
                  false},
        MatchCase{"TimeExceededShortQuote", lt::kTimeExceededV4Short, false, Outcome::kMatch, 3,
                  "198.18.1.1", false},
        MatchCase{"PortUnreachableFromTarget", lt::kPortUnreachableV4, false, Outcome::kMatch, 3,
                  "198.18.9.9", true},
        MatchCase{"PortUnreachableFromRouter", ut::kPortUnreachFromRouterV4, false, Outcome::kMatch,
                  3, "198.18.1.1", false},
        MatchCase{"AdminProhibited", ut::kAdminProhibitedV4, false, Outcome::kMatch, 3,
                  "198.18.1.1", false},
        MatchCase{"ReassemblyTimeExceeded", ut::kReassemblyTimeExceededV4, false,
                  Outcome::kNoMatch},
        MatchCase{"OtherSrcPort", ut::kTimeExceededOtherSrcPortV4, false, Outcome::kNoMatch, 0, "",
                  false,
                  "udpDriver ignored packet which had another source: expected=198.18.0.2:40000, "
                  "actual=198.18.0.2:40001"},
        MatchCase{"OtherSrcPortLoosened", ut::kTimeExceededOtherSrcPortV4, true, Outcome::kMatch, 3,
                  "198.18.1.1", false},
        MatchCase{"OtherSrcAddr", ut::kTimeExceededOtherSrcAddrV4, false, Outcome::kNoMatch, 0, "",
                  false,
                  "udpDriver ignored packet which had another source: expected=198.18.0.2:40000, "
                  "actual=198.18.7.7:40000"},
        MatchCase{"OtherDstPort", ut::kTimeExceededOtherDstPortV4, false, Outcome::kNoMatch, 0, "",
                  false,
                  "udpDriver ignored ICMP packet which had another destination: "
                  "expected=198.18.9.9:33434, actual=198.18.9.9:33435"},
        MatchCase{"OtherDstPortLoosened", ut::kTimeExceededOtherDstPortV4, true, Outcome::kNoMatch,
                  0, "", false, "which had another destination"},
        MatchCase{"OtherDstAddr", ut::kTimeExceededOtherDstAddrV4, false, Outcome::kNoMatch, 0, "",
                  false,
                  "udpDriver ignored ICMP packet which had another destination: "
                  "expected=198.18.9.9:33434, actual=198.18.7.7:33434"},
        MatchCase{"UnsentTTL", ut::kTimeExceededUnsentTTLV4, false, Outcome::kNoMatch, 0, "", false,
                  "[WARN] couldn't find probe matching packetID=41825"},
        MatchCase{"EchoReply", lt::kEchoReplyV4, false, Outcome::kNoMatch},
        MatchCase{"TCPReset", lt::kRstV4, false, Outcome::kNoMatch},
        MatchCase{"QuotedUDPHeaderShort", ut::kTimeExceededShortUDPV4, false, Outcome::kBadPacket,
                  0, "", false, "udpDriver failed to parse UDP info: "},
        MatchCase{"QuotedIPHeaderShort", ut::kTimeExceededShortIPV4, false, Outcome::kBadPacket, 0,
                  "", false, "udpDriver failed to get ICMP info: "},
        MatchCase{"UDPReplyFromTarget", ut::kUDPReplyV4, false, Outcome::kIgnoredLayer}),
    [](const auto& info) { return info.param.name; });

// The run has sent hop limit 1 (the probe the IPv6 fixtures quote) and 3.
TEST_P(MatchV6Test, Classifies) { checkMatch(true, GetParam(), {1, 3}); }

// In UnsentTTL the quoted length 15 stands for hop limit 2 (8 + 2 + 5), which lies between the two
// that were sent, 1 and 3. The lookup therefore has to be exact and may not settle for a
// neighbouring probe.
INSTANTIATE_TEST_SUITE_P(
    Frames, MatchV6Test,
    ::testing::Values(
        // Matched through the quoted payload length 14, the probe's UDP length.
        MatchCase{"TimeExceeded", lt::kTimeExceededV6, false, Outcome::kMatch, 1, "2001:db8:1::1",
                  false},
        MatchCase{"PortUnreachableFromTarget", lt::kDestUnreachableV6, false, Outcome::kMatch, 1,
                  "2001:db8:9::9", true},
        MatchCase{"AdminProhibited", ut::kAdminProhibitedV6, false, Outcome::kMatch, 1,
                  "2001:db8:1::1", false},
        MatchCase{"ReassemblyTimeExceeded", ut::kReassemblyTimeExceededV6, false,
                  Outcome::kNoMatch},
        MatchCase{
            "OtherSrcPort", ut::kTimeExceededOtherSrcPortV6, false, Outcome::kNoMatch, 0, "", false,
            "udpDriver ignored packet which had another source: expected=[2001:db8::2]:40000, "
            "actual=[2001:db8::2]:40001"},
        MatchCase{"UnsentTTL", ut::kTimeExceededUnsentTTLV6, false, Outcome::kNoMatch, 0, "", false,
                  "couldn't find probe matching packetID=15"},
        MatchCase{"EchoReply", lt::kEchoReplyV6, false, Outcome::kNoMatch}),
    [](const auto& info) { return info.param.name; });

// A reply keeps what the answer said: its ICMP type and code, its own TTL, the TTL left in
// the quoted probe, and the quoted ports and probe ID it was matched by.
TEST(UdpDriver, RepliesKeepTheWholeAnswer) {
  struct Case {
    std::string_view name;
    bool v6;
    std::string_view frame;
    uint8_t sentTTL, type, code, replyTTL, quotedTTL;
    uint16_t id;
  };
  // ICMPv4 and ICMPv6 number their errors differently: prohibited by an administrator is type 3
  // code 13 in the first and type 1 code 1 in the second. The driver must hand on the numbers as
  // received. The IDs follow from the TTL: 41821 + 3 and 13 + 1.
  const Case cases[] = {
      {"v4 time exceeded", false, lt::kTimeExceededV4, 3, 11, 0, 64, 3, 41824},
      {"v4 admin prohibited", false, ut::kAdminProhibitedV4, 3, 3, 13, 64, 3, 41824},
      {"v6 admin prohibited", true, ut::kAdminProhibitedV6, 1, 1, 1, 64, 1, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new driver, because the family is fixed when it is built and one driver
    // refuses to send the same TTL twice.
    Rig rig(c.v6);
    ASSERT_TRUE(rig.driver->SendProbe(c.sentTTL));
    auto got = rig.receive(c.frame);
    ASSERT_TRUE(got) << got.error().Message();
    const common::ReplyDetail& d = (*got)->Detail;
    EXPECT_TRUE(d.ICMP);
    EXPECT_EQ(d.ICMPType, c.type);
    EXPECT_EQ(d.ICMPCode, c.code);
    EXPECT_EQ(d.ReplyTTL, c.replyTTL);
    EXPECT_EQ(d.QuotedTTL, c.quotedTTL);
    EXPECT_EQ(d.SrcPort, kSrcPort);
    EXPECT_EQ(d.DstPort, kDstPort);
    EXPECT_EQ(d.ID, c.id);
    EXPECT_TRUE(d.Extensions.empty());
  }
}

TEST(UdpDriver, SendsEachProbeToTheTargetAndLogsIt) {
  LogCapture logs;
  Rig rig(false);
  ASSERT_TRUE(rig.driver->SendProbe(3));
  ASSERT_EQ(rig.fake->Written().size(), 1u);
  EXPECT_EQ(rig.fake->Written()[0], FromHex(lt::kUDPProbeV4));
  EXPECT_THAT(rig.fake->WrittenTo(), ElementsAre(AddrPort(ip("198.18.9.9"), kDstPort)));
  // With addresses, ports and TTL all fixed, the checksum is fixed too, so the whole log line can
  // be compared literally.
  EXPECT_THAT(logs.All(),
              HasSubstr("[TRACE] sending probe with ttl=3, packetID=41824, checksum=51648"));
  EXPECT_TRUE(rig.driver->GetDriverInfo().SupportsParallel);
}

TEST(UdpDriver, SendingATTLTwiceFailsAndSendsNothing) {
  Rig rig(false);
  ASSERT_TRUE(rig.driver->SendProbe(7));
  // The probe ID depends on the TTL alone, so a second probe with TTL 7 would carry the ID of the
  // first and an answer could not be assigned to either send time. The driver refuses before
  // writing, hence the single packet below.
  auto again = rig.driver->SendProbe(7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "udpDriver Sendprobe tried to sent the same probe ID twice for ttl=7");
  EXPECT_EQ(rig.fake->Written().size(), 1u);
}

TEST(UdpDriver, AFailedWriteIsReportedAndTheProbeStaysInTheTable) {
  Rig rig(false);
  rig.fake->FailNextWrite(errors::New("network is down"));
  auto sent = rig.driver->SendProbe(3);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "udpDriver SendProbe failed to write packet: network is down");
  // The probe has to be entered in the table before the write. Entered only after a successful
  // write, it would be missing here and the answer delivered next would be dropped as unknown.
  EXPECT_TRUE(rig.driver->probes().Find(ProbeIDv4(3)).has_value());
  // A late answer to the probe that may have left after all is still recognised.
  auto got = rig.receive(lt::kTimeExceededV4);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->TTL, 3);
}

TEST(UdpDriver, ReadTimeOutIsRetryable) {
  Rig rig(false);
  auto got = rig.driver->ReceiveProbe(20ms);
  ASSERT_FALSE(got);
  // The exact type is checked, not just that the read failed: this is the error that means nothing
  // arrived in time.
  EXPECT_NE(errors::As<common::ReceiveProbeNoPktError>(got.error()), nullptr)
      << got.error().Message();
}

// A sink or source whose Close records the order and may fail.
class RecordingFake : public FakeSourceSink {
 public:
  // Keeps a reference to the caller's vector, which both fakes of a case share so that it shows
  // their relative order. The vector must outlive them.
  RecordingFake(std::string name, std::vector<std::string>& order, std::optional<Error> err)
      : name_(std::move(name)), order_(order), err_(std::move(err)) {}
  Result<void> Close() override {
    // Recorded before the failure is returned, so a Close that fails still appears in the order.
    order_.push_back(name_);
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& order_;
  std::optional<Error> err_;
};

TEST(UdpDriver, CloseClosesSinkThenSourceOnceAndJoinsTheirErrors) {
  struct Case {
    std::optional<Error> sinkErr, sourceErr;
    std::optional<std::string> want;
  };
  // A failing sink must not keep the source from being closed, and neither error may hide the
  // other: when both fail, the messages are joined by a newline, the sink's first.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {errors::New("sink broke"), std::nullopt, "sink broke"},
      {std::nullopt, errors::New("source broke"), "source broke"},
      {errors::New("sink broke"), errors::New("source broke"), "sink broke\nsource broke"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> order;
    UDPv4 config = NewUDPv4(bytesOf(ip("198.18.9.9")), kDstPort, 1, 30, 0ms, 1s, false);
    auto sink = std::make_shared<RecordingFake>("sink", order, c.sinkErr);
    auto source = std::make_shared<RecordingFake>("source", order, c.sourceErr);
    {
      udpDriver d(config, sink, source);
      auto first = d.Close();
      // The second call must repeat the first one's result without reaching the fakes again; the
      // order checked after the block would otherwise hold more than two names.
      auto second = d.Close();
      ASSERT_EQ(first.has_value(), !c.want.has_value());
      if (c.want) {
        EXPECT_EQ(first.error().Message(), *c.want);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().Message(), *c.want);
      }
    }  // the destructor does not close again
    EXPECT_THAT(order, ElementsAre("sink", "source"));
  }
}

// ---- whole runs ---------------------------------------------------------------------------

// An ICMP error from `from` to `to` quoting the first `quoteLen` bytes of `probe`.
std::vector<uint8_t> icmpError(const IPAddr& from, const IPAddr& to, uint8_t type, uint8_t code,
                               std::span<const uint8_t> probe, size_t quoteLen) {
  layers::Buffer b;
  // Taking more bytes than a span holds is undefined behaviour, so a quote length beyond the probe
  // is cut to the whole probe.
  const auto quoted = probe.first(std::min(quoteLen, probe.size()));
  Result<layers::Encoded> enc =
      from.Is4() ? layers::EncodeICMPv4(
                       b, layers::IPv4Fields{.ttl = 64, .src = from.As4(), .dst = to.As4()},
                       layers::ICMPFields{.type = type, .code = code}, quoted)
                 : layers::EncodeICMPv6(
                       b, layers::IPv6Fields{.hop_limit = 64, .src = from.As16(), .dst = to.As16()},
                       layers::ICMPFields{.type = type, .code = code}, quoted);
  // ASSERT_TRUE cannot be used here: it returns without a value, and this function has to return
  // one.
  EXPECT_TRUE(enc);
  // The encoded packet is a view into the local buffer `b`, so the bytes are copied out before the
  // buffer is destroyed.
  return {enc->packet.begin(), enc->packet.end()};
}

// A path of routers 198.18.k.2 (2001:db8:k::2) for k below `targetTTL`, then the target,
// which answers port unreachable. TTL `silent` gets no answer.
FakeSourceSink::Responder pathResponder(IPAddr target, int targetTTL, int silent) {
  // Captures by value, because the responder is stored in the fake and called long after this
  // function has returned.
  return [=](std::span<const uint8_t> p) -> std::vector<FakeSourceSink::Frame> {
    const bool v4 = (p[0] >> 4) == 4;
    // The TTL is byte 8 of an IPv4 header and the hop limit byte 7 of an IPv6 one. The source
    // address, to which the error goes back, starts at byte 12 or byte 8.
    const int ttl = v4 ? p[8] : p[7];
    const IPAddr src = v4 ? IPAddr::From4(p.subspan<12, 4>()) : IPAddr::From16(p.subspan<8, 16>());
    // Probes start at TTL 1, so passing 0 for `silent` means that every hop answers.
    if (ttl == silent) return {};
    // Probes that go past the target's distance are also answered by the target, as on a real
    // path. With the target at 4, TTL 5 gets a port unreachable as well, and the run has to cut
    // its result at the first such hop.
    if (ttl >= targetTTL) {
      // Port unreachable is type 3 code 3 in ICMPv4 and type 1 code 4 in ICMPv6. The IPv4 quote
      // stops after 28 bytes, the IP and UDP headers, so those probes must be recognised without
      // their payload; the IPv6 quote holds the whole probe.
      return {icmpError(target, src, v4 ? 3 : 1, v4 ? 3 : 4, p, v4 ? 28 : p.size())};
    }
    const IPAddr router = v4 ? IPAddr::V4(198, 18, static_cast<uint8_t>(ttl), 2)
                             : ip(fmt::format("2001:db8:{}::2", ttl));
    // Time exceeded in transit: type 11 in ICMPv4, type 3 in ICMPv6, code 0 in both.
    return {icmpError(router, src, v4 ? 11 : 3, 0, p, v4 ? 28 : p.size())};
  };
}

struct FakeFactory {
  explicit FakeFactory(std::shared_ptr<FakeSourceSink> f, bool release = true)
      : fake(std::move(f)), mustReleasePort(release) {}
  std::shared_ptr<FakeSourceSink> fake;
  bool mustReleasePort;
  std::vector<IPAddr> targets;  // what the run asked for
  SourceSinkFactory get() {
    // The returned function captures `this`, so the factory must outlive the run. It hands out one
    // fake as both source and sink, which is why a single run closes that fake twice.
    return [this](const IPAddr& target, bool) -> Result<packets::SourceSinkHandle> {
      targets.push_back(target);
      return packets::SourceSinkHandle{fake, fake, mustReleasePort};
    };
  }
};

void expectPath(const result::TracerouteRun& run, const std::vector<std::string>& hops,
                const IPAddr& target) {
  ASSERT_TRUE(run.Hops.has_value());
  // The hop list has to end at the target even when the run allows larger TTLs: with a maximum of
  // 8 and the target at 4, four entries are expected.
  ASSERT_EQ(run.Hops->size(), hops.size());
  for (size_t i = 0; i < hops.size(); ++i) {
    const auto& h = (*run.Hops)[i];
    SCOPED_TRACE(fmt::format("hop {}", i + 1));
    EXPECT_EQ(h->TTL, static_cast<int>(i) + 1);
    // A silent hop keeps its place and its TTL but has no address and a round trip of 0, so the
    // hops after it do not shift.
    if (hops[i].empty()) {
      EXPECT_FALSE(h->IPAddress.IsValid());
      EXPECT_EQ(h->RTT, 0);
      continue;
    }
    EXPECT_EQ(h->IPAddress, ip(hops[i]));
    EXPECT_EQ(h->IsDest, h->IPAddress == target);
    EXPECT_GE(h->RTT, 0);
  }
  EXPECT_TRUE(run.Hops->back()->IsDest);
}

struct RunCase {
  std::string name;
  std::string target;  // as given to NewUDPv4
  std::string reported;
  std::vector<std::string> hops;  // "" for a silent hop
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FullRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(FullRunTest, FindsEveryHopUpToTheTarget) {
  const RunCase& c = GetParam();
  const IPAddr reported = ip(c.reported);
  FakeFactory f{std::make_shared<FakeSourceSink>()};
  f.fake->SetResponder(pathResponder(reported, 4, 2));

  UDPv4 u = NewUDPv4(bytesOf(ip(c.target)), kDstPort, 1, 8, 5ms, 500ms, false);
  auto run = u.tracerouteWith(f.get());
  ASSERT_TRUE(run) << run.error().Message();

  EXPECT_EQ(run->RunID, "");
  EXPECT_EQ(run->Destination.IPAddress, reported);
  EXPECT_EQ(run->Destination.Port, kDstPort);
  // The target is a loopback address, so the system picks the loopback address of the same family
  // as the source. This lets the run find its local address without any network.
  EXPECT_EQ(run->Source.IPAddress, reported.Is4() ? ip("127.0.0.1") : ip("::1"));
  EXPECT_NE(run->Source.Port, 0);
  EXPECT_EQ(run->Source.Port, u.srcPort);
  EXPECT_EQ(u.Target, bytesOf(reported));  // rewritten to its unmapped form
  expectPath(*run, c.hops, reported);

  EXPECT_THAT(f.targets, ElementsAre(reported));
  ASSERT_EQ(f.fake->Filters().size(), 1u);
  EXPECT_EQ(f.fake->Filters()[0].FilterType, packets::PacketFilterType::FilterTypeICMP);
  // Neither address is set, because an ICMP error may come from any router on the path. What
  // narrows the capture is the probe flow checked next.
  EXPECT_FALSE(f.fake->Filters()[0].FilterConfig.Src.IsValid());
  EXPECT_FALSE(f.fake->Filters()[0].FilterConfig.Dst.IsValid());
  // Raw sockets pass only errors quoting the run's flow.
  const packets::ProbeFilter probes = f.fake->Filters()[0].Probes;
  EXPECT_EQ(probes.Protocol, packets::ProbeProtocol::kUDP);
  EXPECT_EQ(probes.Target, AddrPort(reported, kDstPort));
  EXPECT_EQ(probes.SrcPort, u.srcPort);
  EXPECT_EQ(f.fake->SourceCloses(), 2);  // as sink, then as source

  // Every probe left for the target's port from the run's port, in the target's family.
  const auto written = f.fake->Written();
  // Up to 8 probes may go out, but the run can stop once the target has answered, so only the four
  // needed to reach it are certain.
  ASSERT_GE(written.size(), 4u);
  for (const auto& p : written) {
    EXPECT_EQ(p[0] >> 4, reported.Is4() ? 4 : 6);
    const size_t udpAt = reported.Is4() ? 20 : 40;
    EXPECT_EQ(layers::Load16(p, udpAt), run->Source.Port);
    EXPECT_EQ(layers::Load16(p, udpAt + 2), kDstPort);
  }
  for (const auto& to : f.fake->WrittenTo()) EXPECT_EQ(to, AddrPort(reported, kDstPort));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FullRunTest,
    ::testing::Values(
        RunCase{"V4", "127.0.0.1", "127.0.0.1", {"198.18.1.2", "", "198.18.3.2", "127.0.0.1"}},
        RunCase{"V4Mapped",
                "::ffff:127.0.0.1",
                "127.0.0.1",
                {"198.18.1.2", "", "198.18.3.2", "127.0.0.1"}},
        RunCase{"V6", "::1", "::1", {"2001:db8:1::2", "", "2001:db8:3::2", "::1"}}),
    [](const auto& info) { return info.param.name; });

// Whether 127.0.0.1:port is taken (a UDP bind to it fails with EADDRINUSE).
bool portTaken(uint16_t port) {
  // The descriptor closes itself on return, so a bind that succeeds frees the port again and the
  // check does not disturb a later one.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read only after bind has failed, since a success leaves it undefined for this
  // purpose. A failure for another reason counts as not taken.
  return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
         errno == EADDRINUSE;
}

// Records at its first Close whether the run's local port was still reserved.
class PortWatchingFake : public FakeSourceSink {
 public:
  Result<void> Close() override {
    // The fake is closed once as sink and once as source; the exchange lets only the first of
    // these take the measurement. The port is 0 until a probe has been seen, and then there is
    // nothing to check.
    if (port != 0 && !closed.exchange(true)) takenAtClose = portTaken(port);
    return FakeSourceSink::Close();
  }
  std::atomic<uint16_t> port{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> takenAtClose{false};
};

// The run's local port stays reserved while it probes and until its driver is closed, whatever the
// packet source (raw sockets included): a concurrent run handed the same port would send the same
// probe IDs and take this run's replies. Released on return.
TEST(Traceroute, HoldsTheLocalPortUntilTheRunEnds) {
  for (const bool mustRelease : {true, false}) {
    SCOPED_TRACE(mustRelease ? "raw sockets" : "driver-backed");
    auto fake = std::make_shared<PortWatchingFake>();
    // Stays -1 until the first probe, then becomes 0 or 1 and is not measured again. The test
    // expects exactly 1, so a run that sent nothing fails as well.
    std::atomic<int> takenWhileProbing{-1};
    auto path = pathResponder(ip("127.0.0.1"), 2, 0);
    fake->SetResponder([&, path](std::span<const uint8_t> p) {
      // The source port directly follows the 20-byte IPv4 header. It is read from the probe
      // because the test cannot reach the run's port in another way before the run returns.
      const uint16_t port = layers::Load16(p, 20);
      fake->port = port;
      if (takenWhileProbing < 0) takenWhileProbing = portTaken(port) ? 1 : 0;
      return path(p);
    });
    FakeFactory f{fake, mustRelease};
    UDPv4 u = NewUDPv4(bytesOf(ip("127.0.0.1")), kDstPort, 1, 3, 1ms, 300ms, false);
    auto run = u.tracerouteWith(f.get());
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(takenWhileProbing, 1);
    // The driver is closed before the socket is released.
    EXPECT_TRUE(fake->closed);
    EXPECT_TRUE(fake->takenAtClose.load());
    // The run object still remembers the port number after the run, but the socket holding it must
    // be gone, so a bind succeeds again.
    EXPECT_FALSE(portTaken(u.srcPort));
  }
}

// A run whose context is cancelled while it waits between probes sends nothing more, returns the
// context's error within 200 ms, and has closed its source and sink and released its port by then.
TEST(Traceroute, CancelStopsTheRunPromptly) {
  auto fake = std::make_shared<FakeSourceSink>();  // nobody answers
  FakeFactory f{fake, true};
  // The first probe leaves at once and the next would follow after a second, so a cancel at 300 ms
  // falls into the pause between them with one probe written.
  UDPv4 u = NewUDPv4(bytesOf(ip("127.0.0.1")), kDstPort, 1, 30, 1s, 5s, false);
  auto [ctx, cancel] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelledAt;
  size_t writtenAtCancel = 0;
  // `cancel` is a structured binding, so it is copied into the thread under its own name. The two
  // results the thread writes are ordinary variables, read only after join(), which makes them
  // visible here.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    writtenAtCancel = fake->Written().size();
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto run = u.tracerouteWith(ctx, f.get());
  // Taken before the join, so waiting for the helper thread does not count towards the 200 ms.
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled())) << run.error().Message();
  EXPECT_LT(returnedAt - cancelledAt, 200ms);
  EXPECT_EQ(writtenAtCancel, 1u);
  EXPECT_EQ(fake->Written().size(), 1u);
  EXPECT_EQ(fake->SourceCloses(), 2);
  EXPECT_FALSE(portTaken(u.srcPort));
}

TEST(Traceroute, SetupFailures) {
  struct Case {
    std::string name;
    std::vector<uint8_t> target;
    std::function<void(FakeFactory&)> arrange;
    std::string want;
    // Shows how far the run got: 0 means it failed before asking for a source and sink, 2 that it
    // had both and closed each despite the failure.
    int closes;  // of the fake, when it was handed out
  };
  const std::vector<Case> cases = {
      {"FiveByteTarget",
       {1, 2, 3, 4, 5},
       nullptr,
       "failed to get netipAddr for target ?0102030405",
       0},
      {"EmptyTarget", {}, nullptr, "failed to get netipAddr for target <nil>", 0},
      {"FilterRefused", bytesOf(ip("127.0.0.1")),
       [](FakeFactory& f) { f.fake->FailFilter(errors::New("no filter for you")); },
       "UDP traceroute failed to set packet filter: no filter for you", 2},
      {"SchedulerErrorUnchanged", bytesOf(ip("127.0.0.1")),
       [](FakeFactory& f) { f.fake->FailNextWrite(errors::New("network is down")); },
       "SendProbe() failed: udpDriver SendProbe failed to write packet: network is down", 2},
      {"BadTTLRange", bytesOf(ip("127.0.0.1")), nullptr, "min TTL must be at least 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory f{std::make_shared<FakeSourceSink>()};
    // Cases with nothing to prepare pass a null function, and calling an empty std::function
    // throws.
    if (c.arrange) c.arrange(f);
    // Chosen by the case's name, so renaming that case would silently give it a valid range. Its
    // two closes show that the range is checked only after the source and sink have been handed
    // out.
    const uint8_t minTTL = c.name == "BadTTLRange" ? 0 : 1;
    UDPv4 u = NewUDPv4(c.target, kDstPort, minTTL, 3, 1ms, 50ms, false);
    auto run = u.tracerouteWith(f.get());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), c.want);
    EXPECT_EQ(f.fake->SourceCloses(), c.closes);
  }
}

TEST(Traceroute, SourceSinkFailureIsWrapped) {
  UDPv4 u = NewUDPv4(bytesOf(ip("127.0.0.1")), kDstPort, 1, 3, 1ms, 50ms, false);
  auto run = u.tracerouteWith([](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return Fail(errors::New("no raw sockets"));
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "UDP Traceroute failed to make NewSourceSink: no raw sockets");
  // Wrapping adds a prefix to the message but must keep the original error as a cause, so callers
  // can still inspect it.
  EXPECT_EQ(run.error().Causes().at(0).Message(), "no raw sockets");
}

TEST(Traceroute, LocalAddressFailureIsWrapped) {
  // A port-0 IPv6 link-local address without a zone cannot be connected to.
  UDPv4 u = NewUDPv4(bytesOf(ip("fe80::1")), kDstPort, 1, 3, 1ms, 50ms, false);
  FakeFactory f{std::make_shared<FakeSourceSink>()};
  auto run = u.tracerouteWith(f.get());
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(),
              StartsWith("UDP Traceroute failed to get local address for target: "));
  // The local address is looked up before the factory is called, so a failure there leaves no
  // source or sink to close.
  EXPECT_TRUE(f.targets.empty());
}

// Raw sockets carry IPv4 only: an IPv6 run over them ends at the source and sink.
// Raw sockets carry IPv6 too: ::1 answers the first probe with port unreachable.
TEST(Traceroute, IPv6OverRawSocketsReachesLoopback) {
  // Opens real raw sockets instead of the fake. The expected answer also requires that nothing
  // listens on UDP port 33434 of ::1, since only a closed port yields a port unreachable.
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  UDPv4 u = NewUDPv4(bytesOf(ip("::1")), kDstPort, 1, 3, 1ms, 200ms, false);
  auto run = u.Traceroute();
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Hops.has_value());
  ASSERT_EQ(run->Hops->size(), 1u);
  EXPECT_EQ(run->Hops->front()->IPAddress, ip("::1"));
  EXPECT_TRUE(run->Hops->front()->IsDest);
}

}  // namespace
}  // namespace trelvik::udp
