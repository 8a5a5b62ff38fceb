// icmpDriver over the scripted packet source/sink: the probes it writes, how it classifies
// every kind of captured frame (scapy fixtures, and frames built here where none was
// captured), what a reply keeps of the answer, its probe table, its log lines and its
// echo identifiers.
#include "icmp/icmp_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "icmp/self_process_testing.h"
#include "icmp/testdata.h"
#include "layers/testdata.h"
#include "log/log.h"
#include "log/testing.h"
#include "packets/testing/fake_source_sink.h"

namespace trelvik::icmp {
namespace {

namespace td = testdata;
using common::CheckProbeRetryable;
using common::ProbeResponsePtr;
using layers::testdata::FromHex;
using packets::testing::FakeSourceSink;
using Frame = std::vector<uint8_t>;
using ::testing::HasSubstr;

const IPAddr kClient4 = IPAddr::From4(td::kClient4);
const IPAddr kRouter4 = IPAddr::From4(td::kRouter4);
const IPAddr kTarget4 = IPAddr::From4(td::kTarget4);
const IPAddr kOtherDst4 = IPAddr::From4(td::kOtherDst4);
const IPAddr kClient6 = IPAddr::From16(td::kClient6);
const IPAddr kRouter6 = IPAddr::From16(td::kRouter6);
const IPAddr kTarget6 = IPAddr::From16(td::kTarget6);

// The range 1 to 30 is what the limit tests lean on: TTLs 0 and 31 are refused at sending, and an
// echo reply with sequence number 40 has no slot in the probe table.
Params paramsFor(const IPAddr& target) {
  Params p;
  p.Target = target;
  p.ParallelParams.MinTTL = 1;
  p.ParallelParams.MaxTTL = 30;
  p.ParallelParams.TracerouteTimeout = 1s;
  p.ParallelParams.PollFrequency = 100ms;
  return p;
}

// A driver of run td::kOurID from the fixtures' client to their target, over a fake.
struct Rig {
  explicit Rig(bool v6, uint16_t echoID = td::kOurID, bool paris = false)
      : fake(std::make_shared<FakeSourceSink>()),
        driver(
            [&] {
              Params p = paramsFor(v6 ? kTarget6 : kTarget4);
              p.Paris = paris;
              return p;
            }(),
            AddrPort(v6 ? kClient6 : kClient4, 40000), fake, fake, echoID) {}

  // Delivers one frame and returns what the driver makes of it: a frame that is not a
  // reply is dropped, and the read then ends at its deadline.
  Result<ProbeResponsePtr> receive(std::string_view fixture) {
    fake->Push(FromHex(fixture));
    return driver.ReceiveProbe(kReadTime);
  }

  static constexpr Duration kReadTime = 200ms;

  // Must stay declared before driver: members are initialised in declaration order, and the
  // driver's constructor arguments read this pointer.
  std::shared_ptr<FakeSourceSink> fake;
  icmpDriver driver;
};

// Collects log lines for the length of a test, as written (a newline ends each).
class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level) {
    log::SetLogLevel(level);
    log::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Without the date and time ("2006/01/02 15:04:05 ").
      lines_.emplace_back(line.substr(std::min<size_t>(line.size(), 20)));
    });
  }
  ~LogCapture() {
    log::SetWriter(nullptr);
    log::testing::Reset();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Compares the whole frame byte for byte with the fixture, once per address family.
TEST(ICMPDriver, WritesFixtureProbesToTheTarget) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Rig rig(v6);
    EXPECT_TRUE(rig.driver.GetDriverInfo().SupportsParallel);
    EXPECT_EQ(rig.driver.isIPV6(), v6);
    ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
    ASSERT_EQ(rig.fake->Written().size(), 1u);
    EXPECT_EQ(rig.fake->Written()[0], FromHex(v6 ? td::kProbeV6Id7Ttl3 : td::kProbeV4Id7Ttl3));
    // The expected port is 80 although paramsFor sets none and the client side uses 40000.
    EXPECT_EQ(rig.fake->WrittenTo()[0], AddrPort(v6 ? kTarget6 : kTarget4, 80));
  }
}

// The target here is plain IPv4, while the local address is the 16-byte mapped form of the IPv4
// client. The format therefore follows the local address: a mapped one yields an IPv6 probe even
// for an IPv4 target.
TEST(ICMPDriver, IPv4MappedLocalAddressSelectsTheIPv6Format) {
  auto fake = std::make_shared<FakeSourceSink>();
  icmpDriver d(paramsFor(kTarget4), AddrPort(IPAddr::From16(kClient4.As16()), 1), fake, fake, 7);
  EXPECT_TRUE(d.isIPV6());
  ASSERT_TRUE(d.SendProbe(3).has_value());
  EXPECT_EQ(fake->Written()[0].size(), kProbeLenV6);
}

TEST(ICMPDriver, SendProbeFailures) {
  Rig rig(false);
  // Turns success and failure into one string, so that each call below is a single comparison.
  // Sends run in the written order and build on each other through the probe table.
  auto msg = [](const Result<void>& r) { return r ? std::string("ok") : r.error().Message(); };

  EXPECT_EQ(msg(rig.driver.SendProbe(0)), "icmpDriver asked to send invalid TTL 0");
  EXPECT_EQ(msg(rig.driver.SendProbe(31)), "icmpDriver asked to send invalid TTL 31");
  EXPECT_EQ(msg(rig.driver.SendProbe(5)), "ok");
  EXPECT_EQ(msg(rig.driver.SendProbe(5)),
            "icmpDriver asked to send probe for TTL 5 but it was already sent");

  // Affects one write. The second attempt at TTL 6 is turned down by the probe table before it
  // gets to the sink, which is why its message differs from the first one.
  rig.fake->FailNextWrite(errors::New("no buffer space"));
  EXPECT_EQ(msg(rig.driver.SendProbe(6)), "icmpDriver failed to WriteToIP: no buffer space");
  // The TTL stays recorded: a failed send is not retried with the same TTL.
  EXPECT_TRUE(rig.driver.probes().Find(6).has_value());
  EXPECT_EQ(msg(rig.driver.SendProbe(6)),
            "icmpDriver asked to send probe for TTL 6 but it was already sent");
  EXPECT_EQ(rig.fake->Written().size(), 1u);  // only TTL 5 went out
}

// kOwnNoMatch: no answer to an echo request at all; kSharedNoMatch: an answer to someone
// else's; kBadPacket: an answer the driver cannot read as one of its own.
enum class Want { kHop, kOwnNoMatch, kSharedNoMatch, kBadPacket };

struct MatchCase {
  const char* name;
  std::string_view frame;
  Want want;
  // kHop: the response. Otherwise: a text the log must hold ("" for none).
  uint8_t ttl = 0;
  IPAddr ip{};
  bool isDest = false;
  std::string_view badText{};
};

void checkMatch(bool v6, const MatchCase& c, bool sendTTL3 = true) {
  SCOPED_TRACE(c.name);
  LogCapture logs(log::LogLevel::Trace);
  Rig rig(v6);
  if (sendTTL3) {
    ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
  }
  auto got = rig.receive(c.frame);
  if (c.want == Want::kHop) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->TTL, c.ttl);
    EXPECT_EQ((*got)->IP, c.ip);
    EXPECT_EQ((*got)->IsDest, c.isDest);
    EXPECT_GE((*got)->RTT, Duration(0));
    EXPECT_LT((*got)->RTT, 1s);
    return;
  }
  // Dropped, with the reason in the log: the read goes on to its deadline and ends as
  // one that saw nothing.
  ASSERT_FALSE(got.has_value()) << "matched TTL " << int{(*got)->TTL};
  EXPECT_TRUE(CheckProbeRetryable(got.error())) << got.error().Message();
  EXPECT_THAT(logs.All(), HasSubstr(c.badText));
}

std::string toHex(layers::Bytes b) {
  std::string hex;
  for (uint8_t x : b) hex += fmt::format("{:02x}", x);
  return hex;
}

// An RFC 4884 extension structure (version 2, checksum over it) with one MPLS label stack
// object: label 20, bottom of stack, TTL 255.
constexpr std::array<uint8_t, 12> kMPLSExtension = {0x20, 0x00, 0x9c, 0xf6, 0x00, 0x08,
                                                    0x01, 0x01, 0x00, 0x01, 0x41, 0xff};

// An ICMP error of `type` and `code` from `from` to the fixtures' client, arriving with
// TTL 61, quoting the probe for TTL 3 with echo identifier `echoID` to `quotedDst`. With
// `extended` the quote is padded to 128 bytes, as RFC 4884 asks, and kMPLSExtension
// follows it.
std::string errorFrame(const IPAddr& from, uint8_t type, uint8_t code, uint16_t echoID,
                       const IPAddr& quotedDst, bool extended = false) {
  const bool v6 = from.Is6();
  const IPAddr client = v6 ? kClient6 : kClient4;
  layers::Buffer probeBuf;
  auto probe = icmpPacketGen(client, quotedDst).generate(probeBuf, 3, echoID, v6);
  EXPECT_TRUE(probe.has_value());
  if (!probe) return {};
  Frame body(probe->begin(), probe->end());
  // The length of the padded quote: in 32-bit words in byte 5 of an ICMPv4 header, in
  // 64-bit words in byte 4 of an ICMPv6 one.
  uint16_t lengthField = 0;
  if (extended) {
    body.resize(128);
    lengthField = v6 ? uint16_t{(128 / 8) << 8} : uint16_t{128 / 4};
    body.insert(body.end(), kMPLSExtension.begin(), kMPLSExtension.end());
  }
  layers::Buffer buf;
  auto enc =
      v6 ? layers::EncodeICMPv6(buf, {.hop_limit = 61, .src = from.As16(), .dst = client.As16()},
                                {type, code, lengthField, 0}, body)
         : layers::EncodeICMPv4(buf, {.ttl = 61, .src = from.As4(), .dst = client.As4()},
                                {type, code, lengthField, 0}, body);
  EXPECT_TRUE(enc.has_value());
  return enc ? toHex(enc->packet) : std::string();
}

// The answers no capture holds, built once.
struct BuiltFrames {
  std::string prohibitedByTargetV4 =
      errorFrame(kTarget4, layers::kICMPv4DestinationUnreachable, 13, td::kOurID, kTarget4);
  std::string netUnreachableV4 =
      errorFrame(kRouter4, layers::kICMPv4DestinationUnreachable, 0, td::kOurID, kTarget4);
  std::string prohibitedOtherIDV4 =
      errorFrame(kRouter4, layers::kICMPv4DestinationUnreachable, 13, td::kOtherID, kTarget4);
  std::string prohibitedOtherDestV4 = errorFrame(kRouter4, layers::kICMPv4DestinationUnreachable,
                                                 13, td::kOurID, IPAddr::From4(td::kOtherDst4));
  std::string timeExceededMPLSV4 =
      errorFrame(kRouter4, layers::kICMPv4TimeExceeded, 0, td::kOurID, kTarget4, true);
  std::string prohibitedByTargetV6 =
      errorFrame(kTarget6, layers::kICMPv6DestinationUnreachable, 1, td::kOurID, kTarget6);
  std::string prohibitedOtherIDV6 =
      errorFrame(kRouter6, layers::kICMPv6DestinationUnreachable, 1, td::kOtherID, kTarget6);
  std::string prohibitedMPLSV6 =
      errorFrame(kRouter6, layers::kICMPv6DestinationUnreachable, 1, td::kOurID, kTarget6, true);
};
const BuiltFrames& built() {
  static const BuiltFrames frames;
  return frames;
}

TEST(ICMPDriver, MatchesIPv4Frames) {
  const MatchCase cases[] = {
      {"time exceeded", td::kTimeExceededV4, Want::kHop, 3, kRouter4, false},
      {"time exceeded code 1", td::kTimeExceededCode1V4, Want::kHop, 3, kRouter4, false},
      {"echo reply", td::kEchoReplyV4, Want::kHop, 3, kTarget4, true},
      {"echo reply, seq 0x0103", td::kEchoReplySeq259V4, Want::kHop, 3, kTarget4, true},
      {"echo reply from another address", td::kEchoReplyFromElsewhereV4, Want::kSharedNoMatch},
      {"another run's probe quoted",
       td::kTimeExceededOtherIDV4,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"echo reply to another run",
       td::kEchoReplyOtherIDV4,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"probe from another local address", td::kTimeExceededOtherSourceV4, Want::kSharedNoMatch},
      {"probe to another destination", td::kTimeExceededOtherDestV4, Want::kSharedNoMatch},
      {"quote cut inside the ICMP header",
       td::kTimeExceededShortQuoteV4,
       Want::kBadPacket,
       0,
       {},
       false,
       "icmpDriver failed to get echo request: ICMPv4 message too short: 4 bytes, need 8"},
      {"UDP datagram quoted",
       td::kTimeExceededQuotingUDPV4,
       Want::kBadPacket,
       0,
       {},
       false,
       "icmpDriver ignored an ICMP error quoting another protocol: expected=1, actual=17"},
      {"echo reply, seq 40 beyond MaxTTL",
       td::kEchoReplySeq40V4,
       Want::kBadPacket,
       0,
       {},
       false,
       "[WARN] icmpDriver found no probe sent for TTL 40"},
      // A router that refuses to forward the probe is the hop that answered it.
      {"administratively prohibited", td::kAdminProhibitedV4, Want::kHop, 3, kRouter4, false},
      {"administratively prohibited by the target", built().prohibitedByTargetV4, Want::kHop, 3,
       kTarget4, true},
      {"network unreachable", built().netUnreachableV4, Want::kHop, 3, kRouter4, false},
      {"unreachable quoting another run's probe",
       built().prohibitedOtherIDV4,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"unreachable quoting a probe to another destination",
       built().prohibitedOtherDestV4,
       Want::kSharedNoMatch,
       0,
       {},
       false,
       "icmpDriver ignored ICMP packet which had another destination: expected=198.18.5.2, "
       "actual=198.18.9.9"},
      {"echo request to us", td::kEchoRequestInV4, Want::kOwnNoMatch},
      {"TCP segment", layers::testdata::kRstV4, Want::kOwnNoMatch},
  };
  for (const auto& c : cases) checkMatch(false, c);
}

TEST(ICMPDriver, MatchesIPv6Frames) {
  const MatchCase cases[] = {
      {"time exceeded", td::kTimeExceededV6, Want::kHop, 3, kRouter6, false},
      {"echo reply", td::kEchoReplyV6, Want::kHop, 3, kTarget6, true},
      {"echo reply, seq 0x0103", td::kEchoReplySeq259V6, Want::kHop, 3, kTarget6, true},
      {"another run's probe quoted",
       td::kTimeExceededOtherIDV6,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"echo reply to another run",
       td::kEchoReplyOtherIDV6,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"probe from another local address", td::kTimeExceededOtherSourceV6, Want::kSharedNoMatch},
      {"UDP datagram quoted",
       td::kTimeExceededQuotingUDPV6,
       Want::kBadPacket,
       0,
       {},
       false,
       "icmpDriver ignored an ICMP error quoting another protocol: expected=58, actual=17"},
      {"quote cut inside the echo body",
       td::kTimeExceededShortEchoV6,
       Want::kBadPacket,
       0,
       {},
       false,
       "icmpDriver failed to get echo request: icmpDriver failed to decode ICMPv6 info payload: "
       "ICMPv6 echo body too short: 2 bytes, need 4"},
      {"echo reply with a 2-byte body", td::kEchoReplyShortV6, Want::kOwnNoMatch},
      {"administratively prohibited", td::kAdminProhibitedV6, Want::kHop, 3, kRouter6, false},
      {"administratively prohibited by the target", built().prohibitedByTargetV6, Want::kHop, 3,
       kTarget6, true},
      {"unreachable quoting another run's probe",
       built().prohibitedOtherIDV6,
       Want::kBadPacket,
       0,
       {},
       false,
       "mismatched echo ID"},
      {"neighbour solicitation", layers::testdata::kNeighborSolicitationV6, Want::kOwnNoMatch},
  };
  for (const auto& c : cases) checkMatch(true, c);
}

// What a reply keeps of the answer: the message's type and code, the TTL it arrived with,
// the TTL the quoted probe had left, the echo identifier and sequence it was matched by,
// and the extension structure.
TEST(ICMPDriver, RepliesKeepTheWholeAnswer) {
  const std::vector<uint8_t> mpls(kMPLSExtension.begin(), kMPLSExtension.end());
  struct Case {
    const char* name;
    bool v6;
    std::string_view frame;
    uint8_t type, code, replyTTL, quotedTTL;
    uint16_t seq;
    std::vector<uint8_t> extensions{};
  };
  const Case cases[] = {
      {"echo reply", false, td::kEchoReplyV4, 0, 0, 60, 0, 3},
      {"echo reply, seq 0x0103", false, td::kEchoReplySeq259V4, 0, 0, 60, 0, 0x0103},
      {"time exceeded", false, td::kTimeExceededV4, 11, 0, 63, 3, 3},
      {"time exceeded code 1", false, td::kTimeExceededCode1V4, 11, 1, 63, 3, 3},
      {"time exceeded with an MPLS extension", false, built().timeExceededMPLSV4, 11, 0, 61, 3, 3,
       mpls},
      {"administratively prohibited", false, td::kAdminProhibitedV4, 3, 13, 63, 3, 3},
      {"administratively prohibited by the target", false, built().prohibitedByTargetV4, 3, 13, 61,
       3, 3},
      {"IPv6 echo reply", true, td::kEchoReplyV6, 129, 0, 60, 0, 3},
      {"IPv6 echo reply, seq 0x0103", true, td::kEchoReplySeq259V6, 129, 0, 60, 0, 0x0103},
      {"IPv6 time exceeded", true, td::kTimeExceededV6, 3, 0, 63, 3, 3},
      {"IPv6 administratively prohibited", true, td::kAdminProhibitedV6, 1, 1, 63, 3, 3},
      {"IPv6 administratively prohibited with an MPLS extension", true, built().prohibitedMPLSV6, 1,
       1, 61, 3, 3, mpls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.v6);
    ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
    auto got = rig.receive(c.frame);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const common::ReplyDetail& d = (*got)->Detail;
    EXPECT_TRUE(d.ICMP);
    EXPECT_EQ(d.ICMPType, c.type);
    EXPECT_EQ(d.ICMPCode, c.code);
    EXPECT_EQ(d.ReplyTTL, c.replyTTL);
    EXPECT_EQ(d.QuotedTTL, c.quotedTTL);
    EXPECT_EQ(d.ID, td::kOurID);
    EXPECT_EQ(d.Seq, c.seq);
    EXPECT_EQ(d.SrcPort, 0);
    EXPECT_EQ(d.DstPort, 0);
    EXPECT_EQ(d.TCPFlags, 0);
    EXPECT_EQ(d.Extensions, c.extensions);
  }
}

// An echo reply with identifier `id`, sequence number and data 3, from `from` to `to`.
Frame echoReply(const IPAddr& from, const IPAddr& to, uint16_t id) {
  layers::Buffer buf;
  const std::array<uint8_t, 1> data{3};
  // The family of `from` picks the encoder for both addresses, so `to` has to be of the same
  // family.
  auto enc = from.Is6() ? layers::EncodeICMPv6(buf, {.src = from.As16(), .dst = to.As16()},
                                               {layers::kICMPv6EchoReply, 0, id, 3}, data)
                        : layers::EncodeICMPv4(buf, {.src = from.As4(), .dst = to.As4()},
                                               {layers::kICMPv4EchoReply, 0, id, 3}, data);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. On failure the caller
  // gets an empty frame.
  EXPECT_TRUE(enc.has_value());
  // Copies the packet into a frame of its own, because buf ends with this function.
  return enc ? Frame(enc->packet.begin(), enc->packet.end()) : Frame{};
}

// A Paris-mode run matches every TTL's answer: each router's time exceeded quoting the
// probe as it left (whole, as Linux routers quote it, or cut after the 8-byte header as
// RFC 792 allows) and the target's echo reply, which echoes the probe's data. The
// probes themselves all carry one checksum.
TEST(ICMPDriver, ParisRunMatchesEveryTTLsAnswer) {
  constexpr int kHops = 12;  // the target answers TTL 12
  for (bool v6 : {false, true}) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(testing::Message() << "v6 " << v6 << " cut " << cut);
      Rig rig(v6, td::kOurID, /*paris=*/true);
      const IPAddr client = v6 ? kClient6 : kClient4;
      const IPAddr target = v6 ? kTarget6 : kTarget4;
      const size_t ipLen = v6 ? 40 : 20;
      std::set<uint16_t> checksums;
      for (int ttl = 1; ttl <= kHops; ++ttl) {
        ASSERT_TRUE(rig.driver.SendProbe(static_cast<uint8_t>(ttl)).has_value());
        ASSERT_EQ(rig.fake->Written().size(), static_cast<size_t>(ttl));
        const Frame probe = rig.fake->Written().back();
        checksums.insert(layers::Load16(probe, ipLen + 2));
        layers::Buffer buf;
        Result<layers::Encoded> enc = Fail(errors::New("not built"));
        if (ttl < kHops) {
          const IPAddr router = *IPAddr::Parse(v6 ? fmt::format("2001:db8:{}::2", ttl)
                                                  : fmt::format("198.18.{}.2", ttl));
          const Frame quoted(probe.begin(), probe.begin() + (cut ? ipLen + 8 : probe.size()));
          enc =
              v6 ? layers::EncodeICMPv6(
                       buf, {.hop_limit = 60, .src = router.As16(), .dst = client.As16()},
                       {layers::kICMPv6TimeExceeded, 0, 0, 0}, quoted)
                 : layers::EncodeICMPv4(buf, {.ttl = 60, .src = router.As4(), .dst = client.As4()},
                                        {layers::kICMPv4TimeExceeded, 0, 0, 0}, quoted);
        } else {
          const Frame data(probe.begin() + ipLen + 8, probe.end());
          enc =
              v6 ? layers::EncodeICMPv6(
                       buf, {.src = target.As16(), .dst = client.As16()},
                       {layers::kICMPv6EchoReply, 0, td::kOurID, static_cast<uint16_t>(ttl)}, data)
                 : layers::EncodeICMPv4(
                       buf, {.src = target.As4(), .dst = client.As4()},
                       {layers::kICMPv4EchoReply, 0, td::kOurID, static_cast<uint16_t>(ttl)}, data);
        }
        ASSERT_TRUE(enc.has_value()) << enc.error().Message();
        rig.fake->Push(Frame(enc->packet.begin(), enc->packet.end()));
        auto got = rig.driver.ReceiveProbe(Rig::kReadTime);
        ASSERT_TRUE(got.has_value()) << "TTL " << ttl << ": " << got.error().Message();
        EXPECT_EQ((*got)->TTL, ttl);
        EXPECT_EQ((*got)->IsDest, ttl == kHops);
      }
      EXPECT_EQ(checksums.size(), 1u);
    }
  }
}

TEST(ICMPDriver, EchoRepliesCountOnlyFromTheTarget) {
  // Echo identifiers of different processes can meet; the address a reply comes from
  // tells another process's target from ours.
  const IPAddr linkLocalTarget = *IPAddr::Parse("fe80::5%1");
  const IPAddr linkLocalClient = *IPAddr::Parse("fe80::1%1");
  struct Case {
    const char* name;
    IPAddr target, client, from;
    uint16_t id;
    Want want;
  };
  const Case cases[] = {
      {"IPv4 target", kTarget4, kClient4, kTarget4, td::kOurID, Want::kHop},
      {"IPv4 router", kTarget4, kClient4, kRouter4, td::kOurID, Want::kSharedNoMatch},
      {"IPv4 router, another identifier", kTarget4, kClient4, kRouter4, td::kOtherID,
       Want::kSharedNoMatch},
      {"IPv6 target", kTarget6, kClient6, kTarget6, td::kOurID, Want::kHop},
      {"IPv6 router", kTarget6, kClient6, kRouter6, td::kOurID, Want::kSharedNoMatch},
      // Frames carry no zone; the target's zone does not stand in the way.
      {"link-local target with a zone", linkLocalTarget, linkLocalClient, *IPAddr::Parse("fe80::5"),
       td::kOurID, Want::kHop},
      {"another link-local address", linkLocalTarget, linkLocalClient, *IPAddr::Parse("fe80::6"),
       td::kOurID, Want::kSharedNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::LogLevel::Trace);
    auto fake = std::make_shared<FakeSourceSink>();
    icmpDriver d(paramsFor(c.target), AddrPort(c.client, 1), fake, fake, td::kOurID);
    ASSERT_TRUE(d.SendProbe(3).has_value());
    fake->Push(echoReply(c.from, *IPAddr::FromSlice(c.client.AsSlice()), c.id));
    auto got = d.ReceiveProbe(Rig::kReadTime);
    if (c.want == Want::kHop) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->TTL, 3);
      EXPECT_EQ((*got)->IP, c.from);
      EXPECT_TRUE((*got)->IsDest);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "matched from " << (*got)->IP.String();
    EXPECT_TRUE(CheckProbeRetryable(got.error())) << got.error().Message();
    EXPECT_THAT(logs.All(), HasSubstr("icmpDriver ignored echo reply from another address"));
  }
}

// An IPv4 header from the fixtures' router to their client, protocol ICMP, with `ihl`
// words and total length `totalLen`, followed by `rest` (the frame holds what is given,
// whatever the header claims).
Frame ipv4Frame(uint8_t ihl, uint16_t totalLen, const Frame& rest) {
  Frame f = {uint8_t(0x40 | ihl),
             0,
             uint8_t(totalLen >> 8),
             uint8_t(totalLen),
             0x12,
             0x34,
             0,
             0,
             61,
             1,
             0,
             0};
  f.insert(f.end(), td::kRouter4.begin(), td::kRouter4.end());
  f.insert(f.end(), td::kClient4.begin(), td::kClient4.end());
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The time-exceeded fixture with one byte of its ICMP message changed: its checksum
// no longer holds.
Frame corrupted(std::string_view fixture, size_t at) {
  Frame f = FromHex(fixture);
  f[at] ^= 0x01;
  return f;
}

// Frames no parser can make sense of, and ICMP messages whose checksum is wrong, are
// dropped and counted by the engine's read; the read goes on and takes the answer
// behind them, and nothing of the run's state changes.
TEST(ICMPDriver, MalformedFramesAreDroppedAndCounted) {
  struct Case {
    const char* name;
    bool v6;
    Frame frame;
  } cases[] = {
      {"1 byte of ICMP", false, ipv4Frame(5, 21, {0x0b})},
      {"4 bytes of ICMP", false, ipv4Frame(5, 24, {0x0b, 0, 0xf4, 0xff})},
      {"6 bytes of ICMP", false, ipv4Frame(5, 26, {0x0b, 0, 0xf4, 0xff, 0, 0})},
      {"IHL 15 on a 28-byte packet", false, ipv4Frame(15, 28, Frame(8, 0))},
      {"total length shorter than the ICMP header", false,
       [] {
         const Frame whole = FromHex(td::kTimeExceededV4);
         return ipv4Frame(5, 24, Frame(whole.begin() + 20, whole.end()));
       }()},
      {"total length shorter than the IP header", false, ipv4Frame(5, 12, Frame(8, 0))},
      {"ICMPv4 checksum wrong (type byte)", false, corrupted(td::kTimeExceededV4, 20)},
      {"ICMPv4 checksum wrong (quoted echo id)", false, corrupted(td::kTimeExceededV4, 53)},
      {"ICMPv6 checksum wrong", true, corrupted(td::kTimeExceededV6, 60)},
      {"3 bytes of ICMPv6", true,
       [] {
         Frame f = FromHex(td::kTimeExceededV6);
         f.resize(43);
         f[4] = 0;
         f[5] = 3;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    Rig rig(c.v6);
    ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
    rig.fake->Push(c.frame);
    rig.fake->Push(c.frame);
    rig.fake->Push(FromHex(c.v6 ? td::kTimeExceededV6 : td::kTimeExceededV4));
    auto got = rig.driver.ReceiveProbe(Rig::kReadTime);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ((*got)->TTL, 3) << c.name;
    EXPECT_EQ((*got)->IP, c.v6 ? kRouter6 : kRouter4) << c.name;
    EXPECT_EQ(rig.driver.MalformedFrames(), 2u) << c.name;
    // Alone, such a frame ends the read at its deadline as one that saw nothing.
    rig.fake->Push(c.frame);
    auto none = rig.driver.ReceiveProbe(20ms);
    ASSERT_FALSE(none.has_value()) << c.name;
    EXPECT_TRUE(CheckProbeRetryable(none.error())) << c.name << ": " << none.error().Message();
    EXPECT_EQ(rig.driver.MalformedFrames(), 3u) << c.name;
  }
}

TEST(ICMPDriver, AnswersToUnsentTTLsAreDroppedWithAWarning) {
  const std::string_view want = "[WARN] icmpDriver found no probe sent for TTL 3";
  checkMatch(false, {"time exceeded", td::kTimeExceededV4, Want::kBadPacket, 0, {}, false, want},
             /*sendTTL3=*/false);
  checkMatch(false, {"echo reply", td::kEchoReplyV4, Want::kBadPacket, 0, {}, false, want}, false);
  checkMatch(
      false,
      {"administratively prohibited", td::kAdminProhibitedV4, Want::kBadPacket, 0, {}, false, want},
      false);
  checkMatch(true, {"IPv6 echo reply", td::kEchoReplyV6, Want::kBadPacket, 0, {}, false, want},
             false);
}

TEST(ICMPDriver, RTTRunsFromTheSendTime) {
  Rig rig(false);
  ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
  std::this_thread::sleep_for(30ms);
  auto got = rig.receive(td::kEchoReplyV4);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_GE((*got)->RTT, 30ms);
  EXPECT_LT((*got)->RTT, 1s);
}

TEST(ICMPDriver, ReceiveWaitsUntilTheTimeoutThenRetries) {
  Rig rig(false);
  const auto start = std::chrono::steady_clock::now();
  auto got = rig.driver.ReceiveProbe(50ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(CheckProbeRetryable(got.error())) << got.error().Message();
  // The lower bound leaves 5 ms of slack under the 50 ms timeout.
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 900ms);  // the fake waits 1 s when no deadline was set
}

TEST(ICMPDriver, TraceLinesForSentProbesAndForeignQuotes) {
  // Created before the rig and so destroyed after it, which keeps the capture in place for the
  // driver's whole life.
  LogCapture logs(log::LogLevel::Trace);
  Rig rig(false);
  ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
  (void)rig.receive(td::kTimeExceededOtherDestV4);
  (void)rig.receive(td::kTimeExceededOtherSourceV4);
  (void)rig.receive(td::kEchoReplyFromElsewhereV4);

  const std::vector<std::string> lines = logs.Lines();
  // One line for the probe and one for each of the three frames. It must be an ASSERT, as the
  // checks below index into the vector.
  ASSERT_EQ(lines.size(), 4u);
  // The fixture is hex text, so it can be compared with the logged packet as it stands.
  EXPECT_EQ(lines[0], "[TRACEFUNC] sending packet: " + std::string(td::kProbeV4Id7Ttl3) + "\n");
  EXPECT_EQ(lines[1],
            "[TRACE] icmpDriver ignored ICMP packet which had another destination: "
            "expected=198.18.5.2, actual=198.18.9.9\n");
  EXPECT_EQ(lines[2],
            "[TRACE] icmpDriver ignored packet which had another source: expected=198.18.1.1, "
            "actual=198.18.1.9\n");
  EXPECT_EQ(lines[3],
            "[TRACE] icmpDriver ignored echo reply from another address: expected=198.18.5.2, "
            "actual=198.18.9.9\n");
}

// Runs the same send and the same foreign quote that produce two lines at Trace level.
TEST(ICMPDriver, NoLinesBelowTraceLevel) {
  LogCapture logs(log::LogLevel::Debug);
  Rig rig(false);
  ASSERT_TRUE(rig.driver.SendProbe(3).has_value());
  (void)rig.receive(td::kTimeExceededOtherDestV4);
  EXPECT_TRUE(logs.Lines().empty());
}

// Records the order in which the driver closes what it owns.
class closeRecorder : public packets::Source, public packets::Sink {
 public:
  // Both recorders append to one shared list, which is how the order between source and sink
  // becomes visible.
  closeRecorder(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  Result<void> Close() override {
    log_->push_back(name_);
    return Fail(errors::New("close failed"));  // the driver ignores it
  }
  Result<packets::Frame> ReadFrame(std::span<uint8_t>) override {
    return Fail(errors::New("unused"));
  }
  Result<void> SetPacketFilter(const packets::PacketFilterSpec&) override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return {}; }
  Result<SteadyTime> WriteTo(std::span<const uint8_t>, const AddrPort&) override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(ICMPDriver, ClosesSourceThenSinkOnce) {
  auto closes = std::make_shared<std::vector<std::string>>();
  {
    icmpDriver d(paramsFor(kTarget4), AddrPort(kClient4, 1),
                 std::make_shared<closeRecorder>("sink", closes),
                 std::make_shared<closeRecorder>("source", closes), 7);
    EXPECT_TRUE(d.Close().has_value());
    EXPECT_TRUE(d.Close().has_value());
  }  // and the destructor
  EXPECT_EQ(*closes, (std::vector<std::string>{"source", "sink"}));
}

TEST(EchoID, ConsecutiveRunsTakeConsecutiveIdentifiers) {
  auto fake = std::make_shared<FakeSourceSink>();
  auto a = newICMPDriver(paramsFor(kTarget4), AddrPort(kClient4, 1), fake, fake);
  auto b = newICMPDriver(paramsFor(kTarget4), AddrPort(kClient4, 1), fake, fake);
  // The cast matters at the wrap: a + 1 is computed as int, so 65535 would give 65536, while the
  // next identifier is 0.
  EXPECT_EQ(static_cast<uint16_t>(a->echoID() + 1), b->echoID());
}

TEST(EchoID, TheCounterIsCutTo16Bits) {
  const uint16_t first = nextEchoID();
  uint16_t last = first;
  // After 65536 further calls the 16-bit value is back where it began, so last equals first.
  for (int i = 0; i < 65536; ++i) last = nextEchoID();  // bounded: one full turn
  EXPECT_EQ(last, first);
}

TEST(EchoID, ConcurrentRunsNeverShareAnIdentifier) {
  constexpr int kThreads = 4, kPerThread = 500;
  // The outer vector has its full size before the threads start and each thread appends to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<uint16_t>> got(kThreads);
  {
    // The jthreads join when this block ends, so every identifier is in place before the lists are
    // merged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(nextEchoID());
      });
    }
  }
  std::vector<uint16_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Sorting puts equal values side by side. The 4 * 500 = 2000 draws are far fewer than 65536, so
  // a repeat cannot come from the counter going round.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(EchoID, ASequenceHandsOutEveryIdentifierOncePerTurn) {
  // Starts as two processes may draw them, the wrap from 65535 to 0 included.
  for (uint16_t start : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xfffe}}) {
    SCOPED_TRACE(start);
    // A sequence of its own, independent of the process-wide one behind nextEchoID. From 0xfffe
    // the first call gives 65535 and the second 0.
    echoIDSequence seq(start);
    std::vector<bool> seen(65536);
    const uint16_t first = seq.next();
    EXPECT_EQ(first, static_cast<uint16_t>(start + 1));
    seen[first] = true;
    // Starts at 1 because `first` was the first call: 65535 more complete the 65536 of a turn.
    for (int i = 1; i < 65536; ++i) {  // bounded: one full turn
      const uint16_t id = seq.next();
      ASSERT_FALSE(seen[id]) << "identifier " << id << " handed out twice, call " << i;
      seen[id] = true;
    }
    EXPECT_EQ(seq.next(), first);  // the next turn
  }
}

// Set in the environment of the copies FreshProcessesStartApart starts.
constexpr const char* kChildEnv = "TRV_ICMP_ECHO_ID_CHILD";

// Run only in such a copy: reports the process's start, the identifiers of its first two
// runs and the identifiers the first probe carries, on one "echo-ids:" line.
TEST(DISABLED_EchoIDChild, Report) {
  // Keeps the test idle when someone runs the disabled tests by hand without the variable.
  if (std::getenv(kChildEnv) == nullptr) return;
  auto fake = std::make_shared<FakeSourceSink>();
  auto a = newICMPDriver(paramsFor(kTarget4), AddrPort(kClient4, 1), fake, fake);
  auto b = newICMPDriver(paramsFor(kTarget4), AddrPort(kClient4, 1), fake, fake);
  ASSERT_TRUE(a->SendProbe(6).has_value());
  // Offset 4 is the identification field of the IPv4 header. Offset 24 is the echo identifier: 20
  // bytes of IP header without options, then type, code and checksum, 4 bytes together.
  const Frame probe = fake->Written().at(0);
  // The first probe's IPv4 identification and echo identifier.
  const unsigned ipID = layers::Load16(probe, 4), probeID = layers::Load16(probe, 24);
  std::printf("echo-ids: %u %u %u %u %u\n", unsigned{processEchoIDStart()}, unsigned{a->echoID()},
              unsigned{b->echoID()}, ipID, probeID);
  // Pushes the line out of the stdio buffer at once, so the parent does not depend on how the
  // process ends.
  std::fflush(stdout);
}

TEST(EchoID, FreshProcessesStartApart) {
  // Processes starting from one fixed identifier would all report the same first one;
  // with starts drawn at random, three agree by chance with a probability of 2^-32.
  constexpr int kProcesses = 3;
  // Collects the first identifier of each process; a set, so equal ones fall together.
  std::set<unsigned> firsts;
  for (int i = 0; i < kProcesses; ++i) {
    auto child = selfProcess::Start(
        {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_EchoIDChild.Report"},
        {std::string(kChildEnv) + "=1"});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    auto out = child->Finish(30s);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    // The child's test runner prints lines of its own around the report, so the marker is searched
    // for.
    const size_t at = out->find("echo-ids: ");
    ASSERT_NE(at, std::string::npos) << *out;
    unsigned start = 0, a = 0, b = 0, ipID = 0, echoID = 0;
    ASSERT_EQ(
        std::sscanf(out->c_str() + at, "echo-ids: %u %u %u %u %u", &start, &a, &b, &ipID, &echoID),
        5)
        << *out;
    SCOPED_TRACE(out->substr(at));
    // Within a process the runs still count up from the start, and the probes carry it.
    EXPECT_EQ(a, (start + 1) & 0xffff);
    EXPECT_EQ(b, (start + 2) & 0xffff);
    EXPECT_EQ(ipID, a);
    EXPECT_EQ(echoID, a);
    firsts.insert(a);
  }
  // Asks for two different values, not three, since two of the processes may draw the same start
  // by chance. For all three to agree, the second and the third must each hit the first, 2^-16
  // apiece.
  EXPECT_GT(firsts.size(), 1u) << "every process started at identifier " << *firsts.begin();
}

}  // namespace
}  // namespace trelvik::icmp
