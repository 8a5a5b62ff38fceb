#include "sack/sack_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "common/reply_detail_testing.h"
#include "layers/encode.h"
#include "layers/frame_testing.h"
#include "layers/icmp.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "log/log.h"
#include "log/testing.h"
#include "packets/driver_source_sink.h"
#include "packets/testing/fake_source_sink.h"
#include "sack/testdata.h"
#include "testsupport/fake_clock.h"

namespace trelvik::sack {
namespace {

namespace td = testdata;
using common::BadPacketError;
using common::CheckProbeRetryable;
using layers::testdata::FromHex;
using packets::testing::FakeSourceSink;
using ::testing::Contains;
using ::testing::HasSubstr;

const IPAddr kClientIP = IPAddr::From4(td::kClient);
const IPAddr kTargetIP = IPAddr::From4(td::kTarget);
const IPAddr kRouter3IP = IPAddr::From4(td::kRouter3);
const IPAddr kClient6IP = IPAddr::From16(td::kClient6);
const IPAddr kTarget6IP = IPAddr::From16(td::kTarget6);
const IPAddr kRouter3_6IP = IPAddr::From16(td::kRouter3_6);

// The handshake state kSynAck teaches.
constexpr sackTCPState kStateTS{.localInitSeq = td::kA,
                                .localInitAck = td::kS + 1,
                                .hasTS = true,
                                .tsValue = td::kY + kTSValueOffset,
                                .tsEcr = td::kX};

// Captures log lines at trace level for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    log::SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    log::SetLogLevel(log::LogLevel::Trace);
  }
  ~LogCapture() {
    log::SetWriter(nullptr);
    log::testing::Reset();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Guards lines_, which the log callback appends to and Lines() copies.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The TTL range runs from 1 to maxTTL inclusive, so with the default 30 the tests use 0 and 31 as
// the nearest invalid values on either side.
Params fixtureParams(uint8_t maxTTL = 30, bool loosen = false) {
  Params p;
  p.Target = AddrPort(kTargetIP, td::kDestPort);
  p.HandshakeTimeout = 1s;
  p.ParallelParams.MinTTL = 1;
  p.ParallelParams.MaxTTL = maxTTL;
  p.ParallelParams.TracerouteTimeout = 1s;
  p.ParallelParams.PollFrequency = 100ms;
  p.ParallelParams.SendDelay = 1ms;
  p.LoosenICMPSrc = loosen;
  return p;
}

// The fixture connection over IPv6.
Params fixtureParams6(uint8_t maxTTL = 30, bool loosen = false) {
  Params p = fixtureParams(maxTTL, loosen);
  p.Target = AddrPort(kTarget6IP, td::kDestPort);
  return p;
}

// A driver over a scripted source and sink, as the run creates it; `local` is the
// connection's local address (of the target's family).
struct Rig {
  explicit Rig(const Params& p = fixtureParams(), const Clock& clock = RealClock(),
               const IPAddr& local = kClientIP)
      : fake(std::make_shared<FakeSourceSink>()),
        driver(newSackDriver(local, fake, fake, p, clock)) {}
  // Reads kSynAck as the connection's handshake.
  void Handshake() {
    fake->Push(FromHex(td::kSynAck));
    ASSERT_TRUE(driver->ReadHandshake(td::kSrcPort));
  }
  // Decodes `hex` into the driver's parser; the bytes live as long as the rig.
  void Parse(std::string_view hex) {
    frame = FromHex(hex);
    ASSERT_TRUE(driver->parser().Parse(frame));
  }

  std::shared_ptr<FakeSourceSink> fake;
  std::unique_ptr<sackDriver> driver;
  // Backing bytes for the last Parse. Another Parse replaces them, so don't rely on what the
  // parser decoded from the earlier frame after that.
  std::vector<uint8_t> frame;
};

TEST(ReadHandshake, LearnsTheConnectionFromTheSynAck) {
  struct Case {
    const char* name;
    // All of these are queued before a single ReadHandshake call, so that one call has to pass
    // over the unsuitable frames and learn from the last one.
    std::vector<std::string_view> frames;  // read in this order
    sackTCPState want;
  };
  const Case cases[] = {
      {"timestamps: TSecr + 50 and TSval kept, ack and seq + 1 (wraps)", {td::kSynAck}, kStateTS},
      {"no timestamps", {td::kSynAckNoTS}, {.localInitSeq = td::kA2, .localInitAck = td::kS2 + 1}},
      {"unknown option walked past",
       {td::kSynAckUnknownOption},
       {.localInitSeq = td::kA, .localInitAck = td::kS + 1}},
      {"other host, bare ACK, ICMP and a UDP datagram before it are passed over",
       {td::kSynAckOtherHost, td::kAckOnly, td::kTimeExceededTTL3, layers::testdata::kUDPProbeV4,
        td::kSynAck},
       kStateTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (auto f : c.frames) rig.fake->Push(FromHex(f));
    auto got = rig.driver->ReadHandshake(td::kSrcPort);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(rig.driver->localPort(), td::kSrcPort);
    ASSERT_TRUE(rig.driver->state().has_value());
    EXPECT_EQ(*rig.driver->state(), c.want);
  }
}

TEST(SackDriver, ProbesStampedAheadOfTheSystemsOwnSegments) {
  // The system stamps the connection's segments with its clock, which runs on from the
  // SYN's TSval: 180 ms after the dial its segments (the acknowledgement of a slow
  // SYN-ACK, or of a greeting the target sent) carry SYN + 180, and the target drops
  // (PAWS) a probe stamped below that. A probe then carries SYN + 185 + TTL; within 45 ms
  // of the dial, or with no dial recorded, the fixed SYN + 50 + TTL of the captured probe.
  struct Case {
    const char* name;
    bool dialRecorded;
    Duration sinceDial;
    // Expected distance from the SYN's TSval, before the TTL is added: the larger of 50 and the
    // elapsed milliseconds plus 5. After 10 ms that is max(50, 15) = 50, after 180 ms 185, after 2
    // s 2005; the two meet at 45 ms.
    uint32_t offset;
  };
  const Case cases[] = {
      {"no dial recorded", false, 0ms, kTSValueOffset},
      {"sent 10 ms after the dial", true, 10ms, kTSValueOffset},
      {"sent 180 ms after the dial", true, 180ms, 185},
      {"sent 2 s after the dial", true, 2s, 2005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeClock clock;
    Rig rig(fixtureParams(), clock);
    // Recorded before the clock moves, so the later Advance is exactly the time since the dial.
    if (c.dialRecorded) rig.driver->DialStarting();
    rig.Handshake();
    // The clock has not been advanced yet, so the learned state is the same in all four cases; the
    // elapsed time must show up in the probe when it is sent.
    EXPECT_EQ(*rig.driver->state(), kStateTS);
    clock.Advance(c.sinceDial);
    ASSERT_TRUE(rig.driver->SendProbe(5));
    ASSERT_EQ(rig.fake->Written().size(), 1u);
    const std::vector<uint8_t> probe = rig.fake->Written()[0];
    // Checked with ASSERT because the load below reads at a fixed offset and needs the option to
    // be there.
    ASSERT_EQ(probe.size(), kProbeLenTS);
    // The timestamps option follows the 20-byte IPv4 and TCP headers: kind, length, TSval.
    EXPECT_EQ(layers::Load32(probe, 40 + 2), static_cast<uint32_t>(td::kY + c.offset + 5));
    if (c.offset == kTSValueOffset) {
      // The captured probe carries the fixed offset, so a comparison of the whole packet holds
      // only in those cases.
      EXPECT_EQ(probe, FromHex(td::kProbeTTL5));
    }
  }
}

TEST(ReadHandshake, FailuresAndWhichAreNotSupported) {
  struct Case {
    const char* name;
    std::string_view frame;
    std::string want;
    // Separates a target that lacks SACK, reported as NotSupportedError, from a malformed SYN-ACK,
    // which is an ordinary error.
    bool notSupported;
  };
  const Case cases[] = {
      {"no SACK-permitted", td::kSynAckNoSack,
       "sackDriver failed to handleHandshakeLayers: SACK not supported for this target/source: "
       "SACK not supported by the target 198.18.5.2:443 (missing SACK-permitted option)",
       true},
      {"timestamps of 4 data bytes", td::kSynAckTruncatedTS,
       "sackDriver failed to handleHandshakeLayers: sackDriver found truncated timestamps option",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake->Push(FromHex(c.frame));
    auto got = rig.driver->ReadHandshake(td::kSrcPort);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errors::As<NotSupportedError>(got.error()) != nullptr, c.notSupported);
    // A failed handshake must leave no state behind, since the state is what the driver learns the
    // connection from.
    EXPECT_FALSE(rig.driver->state().has_value());
  }
}

TEST(ReadHandshake, WrongPortsAreLoggedAndPassedOver) {
  // Created before the rig so that it sees the whole handshake and is destroyed after the driver.
  LogCapture logs;
  Rig rig;
  rig.fake->Push(FromHex(td::kSynAckOtherDstPort));
  rig.fake->Push(FromHex(td::kSynAck));
  ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
  // The message prints both port pairs even when one of them agrees: here 443 matches and the
  // local port, 40000 against 40001, is what rejects the frame.
  EXPECT_TRUE(logs.Has("[DEBUG] bad ports, 443 != 443, 40000 != 40001"));
  EXPECT_TRUE(logs.Has("handleHandshake saw option SACKPermitted"));
  EXPECT_TRUE(logs.Has("handleHandshake saw option Timestamps"));
}

// Frames no parser makes sense of (4 bytes of ICMP, an IP header length of 15 on a
// short packet) and a SYN-ACK-sized ICMP message with a wrong checksum are passed over:
// the SYN-ACK behind them completes the handshake.
TEST(ReadHandshake, MalformedFramesArePassedOver) {
  Rig rig;
  rig.fake->Push(
      {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 1, 0, 0, 198, 18, 9, 9, 198, 18, 1, 1, 11, 0, 0xf4, 0xff});
  rig.fake->Push(
      {0x4f, 0, 0, 24, 0, 0, 0, 0, 64, 1, 0, 0, 198, 18, 9, 9, 198, 18, 1, 1, 11, 0, 0xf4, 0xff});
  std::vector<uint8_t> badSum = FromHex(td::kTimeExceededTTL3);
  badSum[22] ^= 0x11;
  rig.fake->Push(badSum);
  rig.fake->Push(FromHex(td::kSynAck));
  ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
  EXPECT_EQ(*rig.driver->state(), kStateTS);
}

TEST(ReadHandshake, TimesOutAfterHalfASecond) {
  struct Case {
    const char* name;
    std::vector<std::string_view> frames;
  };
  const Case cases[] = {
      {"nothing arrives", {}},
      {"only foreign frames arrive", {td::kSynAckOtherHost, td::kSynAckOtherDstPort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (auto f : c.frames) rig.fake->Push(FromHex(f));
    const auto start = std::chrono::steady_clock::now();
    auto got = rig.driver->ReadHandshake(td::kSrcPort);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "sackDriver readHandshake timed out");
    EXPECT_GE(took, kHandshakeReadTimeout);
    EXPECT_LT(took, 3s);
  }
}

// A caller that gives up while the SYN-ACK is awaited ends the wait within one read slice, with the
// context's error (not a time-out, not a reason to fall back).
TEST(ReadHandshake, CancelEndsTheWaitWithinOneSlice) {
  Rig rig;
  auto [ctx, cancel] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelledAt;
  // The thread gets its own copy of cancel, while cancelledAt is shared by reference and must not
  // be read until the thread has been joined.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    // Taken before the call to cancel, so the measured delay includes the cancellation itself.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto got = rig.driver->ReadHandshake(ctx, td::kSrcPort);
  const auto returnedAt = std::chrono::steady_clock::now();
  // Joining comes before the first ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable terminates the process. The join also makes the write to
  // cancelledAt visible here.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "sackDriver readHandshake: context canceled");
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled()));
  EXPECT_EQ(errors::As<NotSupportedError>(got.error()), nullptr);
  // The wait may notice the cancellation only at the end of the current read slice; the extra 100
  // ms allows for scheduling.
  EXPECT_LT(returnedAt - cancelledAt, kHandshakePollSlice + 100ms);
  EXPECT_FALSE(rig.driver->state().has_value());
}

TEST(SackDriver, RefusesToProbeBeforeTheHandshake) {
  Rig rig;
  auto sent = rig.driver->SendProbe(3);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "sackDriver hasn't finished ReadHandshake()");
  auto got = rig.driver->ReceiveProbe(10ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "sackDriver hasn't finished ReadHandshake()");
  // Not retryable, unlike a passed read deadline: polling again cannot help while the handshake is
  // missing.
  EXPECT_FALSE(CheckProbeRetryable(got.error()));
  EXPECT_TRUE(rig.fake->Written().empty());
}

TEST(SackDriver, SendsEachTTLOnceWithinRange) {
  Rig rig;
  rig.Handshake();
  ASSERT_TRUE(rig.driver->SendProbe(5));
  ASSERT_EQ(rig.fake->Written().size(), 1u);
  EXPECT_EQ(rig.fake->Written()[0], FromHex(td::kProbeTTL5));
  EXPECT_EQ(rig.fake->WrittenTo()[0], AddrPort(kTargetIP, td::kDestPort));

  struct Case {
    uint8_t ttl;
    std::string want;
  };
  // TTL 5 was sent just above, 0 lies below MinTTL and 31 is one past MaxTTL 30.
  const Case cases[] = {
      {5, "sackDriver asked to send probe for TTL 5 but it was already sent"},
      {0, "sackDriver asked to send invalid TTL 0"},
      {31, "sackDriver asked to send invalid TTL 31"},
  };
  for (const Case& c : cases) {
    auto got = rig.driver->SendProbe(c.ttl);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Still the one packet from before, so the refusals happened without anything reaching the sink.
  EXPECT_EQ(rig.fake->Written().size(), 1u);
}

TEST(SackDriver, FailedWriteKeepsTheTTLUsed) {
  Rig rig;
  rig.Handshake();
  rig.fake->FailNextWrite(errors::New("boom"));
  auto got = rig.driver->SendProbe(4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "sackDriver failed to WriteToIP: boom");
  // The TTL counts as used even though its write failed, so a second attempt is refused as a
  // duplicate. A caller cannot retry a TTL on the same driver.
  auto again = rig.driver->SendProbe(4);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("already sent"));
}

TEST(SackDriver, TTL255HasItsSlot) {
  Rig rig(fixtureParams(255));
  rig.Handshake();
  ASSERT_TRUE(rig.driver->SendProbe(255));
  EXPECT_EQ(rig.fake->Written().back(), FromHex(td::kProbeTTL255));
  EXPECT_TRUE(rig.driver->probes().Find(255).has_value());
}

// An acknowledgement from the target on the fixture connection, one SACK block from
// `rel` bytes past localInitSeq.
std::vector<uint8_t> sackAckAt(uint32_t rel) {
  layers::TCPOptionBuilder o;
  const layers::SACKBlock block{td::kA + rel, td::kA + rel + 1};
  o.NOP().NOP().SACK(std::span(&block, 1));
  auto opts = o.Finish();
  layers::Buffer buf;
  auto enc =
      layers::EncodeTCP(buf, layers::IPv4Fields{.ttl = 60, .src = td::kTarget, .dst = td::kClient},
                        layers::TCPFields{.src_port = td::kDestPort,
                                          .dst_port = td::kSrcPort,
                                          .seq = td::kS + 1,
                                          .ack = td::kA,
                                          .flags = layers::kTCPAck,
                                          .window = 509,
                                          .options = *opts},
                        {});
  return std::vector<uint8_t>(enc->packet.begin(), enc->packet.end());
}

// The relative sequence number an answer names is the TTL of the probe it answers, and
// its RTT runs from that probe's send stamp to the answer's receive stamp.
TEST(HandleProbeLayers, RelativeSequenceNamesTheProbe) {
  struct Case {
    const char* name;
    uint32_t rel;
    uint8_t maxTTL;
    uint8_t sent;
    std::optional<uint8_t> ttl;  // the reply's; nothing: dropped with `text` in the log
    std::string text = {};
  };
  const Case cases[] = {
      {"sent TTL", 7, 30, 7, 7},
      {"TTL 255 has its slot", 255, 255, 255, 255},
      {"0 is below MinTTL", 0, 30, 7, std::nullopt,
       "[TRACE] sackDriver ignored an answer for an invalid relative sequence "
       "number 0"},
      {"31 is beyond MaxTTL", 31, 30, 7, std::nullopt,
       "[TRACE] sackDriver ignored an answer for an invalid relative sequence "
       "number 31"},
      {"256 is beyond every TTL", 256, 255, 255, std::nullopt,
       "[TRACE] sackDriver ignored an answer for an invalid relative sequence "
       "number 256"},
      {"below localInitSeq", 0xfffffffd, 30, 7, std::nullopt,
       "[TRACE] sackDriver ignored an answer for an invalid relative sequence "
       "number 4294967293"},
      {"TTL not sent", 8, 30, 7, std::nullopt,
       "[WARN] sackDriver found no probe sent for relative "
       "sequence number 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(fixtureParams(c.maxTTL));
    rig.Handshake();
    ASSERT_TRUE(rig.driver->SendProbe(c.sent));
    const auto sent = rig.driver->probes().Find(c.sent);
    ASSERT_TRUE(sent.has_value());
    const std::vector<uint8_t> frame = sackAckAt(c.rel);
    ASSERT_TRUE(rig.driver->parser().Parse(frame));
    auto got = rig.driver->handleProbeLayers(sent->Sent + 5ms);
    ASSERT_TRUE(got) << got.error().Message();
    if (!c.ttl) {
      EXPECT_FALSE(got->has_value());
      EXPECT_TRUE(logs.Has(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((**got)->TTL, *c.ttl);
    EXPECT_EQ((**got)->RTT, 5ms);
    EXPECT_TRUE((**got)->IsDest);
  }
}

// A router's time exceeded quoting the TTL-3 probe (its TTL left at 1), padded to 128
// bytes and followed by an RFC 4884 extension structure holding one object.
std::vector<uint8_t> timeExceededWithExtensions(std::vector<uint8_t>* extensions) {
  const std::vector<uint8_t> plain = FromHex(td::kTimeExceededTTL3);
  std::vector<uint8_t> body(plain.begin() + 28, plain.end());  // the quoted probe
  body.resize(128, 0);
  // Version 2, checksum left zero; one object: length 8, class 1, c-type 1, 4 data bytes.
  *extensions = {0x20, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x40, 0x01};
  body.insert(body.end(), extensions->begin(), extensions->end());
  layers::Buffer buf;
  auto enc = layers::EncodeICMPv4(
      buf, layers::IPv4Fields{.id = 1, .ttl = 64, .src = td::kRouter3, .dst = td::kClient},
      // The 4 bytes after the checksum: unused, the quote's length in 4-byte words, unused.
      layers::ICMPFields{.type = layers::kICMPv4TimeExceeded, .code = 0, .id = 128 / 4, .seq = 0},
      body);
  return std::vector<uint8_t>(enc->packet.begin(), enc->packet.end());
}

// Each reply keeps the whole answer: the ICMP type and code, both TTLs, the fields the
// match checked (ports and sequence number) and the extensions.
TEST(HandleProbeLayers, RepliesKeepTheAnswer) {
  std::vector<uint8_t> extensions;
  const std::vector<uint8_t> withExtensions = timeExceededWithExtensions(&extensions);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t ttl;
    common::ReplyDetail want;
  };
  // An ICMP time exceeded sent at TTL 64 that quotes the probe with relative sequence
  // `rel` as it arrived with TTL 1.
  auto timeExceeded = [](uint32_t rel, std::vector<uint8_t> ext) {
    return common::ReplyDetail{.ICMP = true,
                               .ICMPType = layers::kICMPv4TimeExceeded,
                               .ICMPCode = 0,
                               .ReplyTTL = 64,
                               .QuotedTTL = 1,
                               .SrcPort = td::kSrcPort,
                               .DstPort = td::kDestPort,
                               .Seq = td::kA + rel,
                               .Extensions = std::move(ext)};
  };
  const Case cases[] = {
      {"router's time exceeded", FromHex(td::kTimeExceededTTL3), 3, timeExceeded(3, {})},
      {"time exceeded with extensions", withExtensions, 3, timeExceeded(3, extensions)},
      {"target's time exceeded", FromHex(td::kTimeExceededFromTarget), 5, timeExceeded(5, {})},
      // The acknowledgement: its own flags and ports, and the SACK edge that matched.
      {"acknowledgement",
       FromHex(td::kSackAck7And12),
       7,
       {.ICMP = false,
        .TCPFlags = layers::kTCPAck,
        .ReplyTTL = 60,
        .SrcPort = td::kDestPort,
        .DstPort = td::kSrcPort,
        .Seq = td::kA + 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Handshake();
    // The acknowledgement's block covers the bytes of probes 7 and 8.
    for (uint8_t ttl : {3, 5, 7, 8}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
    ASSERT_TRUE(rig.driver->parser().Parse(c.frame));
    auto got = rig.driver->handleProbeLayers(std::chrono::steady_clock::now());
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((**got)->TTL, c.ttl);
    common::testing::ExpectDetail((**got)->Detail, c.want);
  }
}

// What handleProbeLayers should make of one frame.
enum class Outcome { kReply, kNoMatch, kBadPacket, kFatal };

// Keeps a frame built for a table of cases, for the length of the test program.
std::string_view kept(std::string frame) {
  static std::deque<std::string> frames;  // stays where it is: the views outlive calls
  frames.push_back(std::move(frame));
  return frames.back();
}

// kSackAck5 with its one SACK block replaced by `block` (left and right edge, hex).
std::string_view sackAckEnding(std::string_view block) {
  std::string f(td::kSackAck5);
  f.replace(f.size() - block.size(), block.size(), block);
  return kept(std::move(f));
}

// A frame and what handleProbeLayers makes of it, in the tables of both families.
struct MatchCase {
  const char* name;
  std::string_view frame;
  Outcome outcome;
  uint8_t ttl = 0;        // kReply
  IPAddr ip{};            // kReply
  bool isDest = false;    // kReply
  std::string text = {};  // kBadPacket, kFatal: the error's message; kNoMatch: a trace line
  bool loosen = false;
};

// Checks what handleProbeLayers made of the case's frame.
void expectOutcome(const MatchCase& c, const Result<std::optional<common::ProbeResponsePtr>>& got,
                   LogCapture& logs) {
  switch (c.outcome) {
    case Outcome::kReply:
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((**got)->TTL, c.ttl);
      EXPECT_EQ((**got)->IP, c.ip);
      EXPECT_EQ((**got)->IsDest, c.isDest);
      EXPECT_GT((**got)->RTT, 0ns);
      EXPECT_LT((**got)->RTT, 5s);
      break;
    case Outcome::kNoMatch:
      // Not ours: dropped, with the reason in the trace log.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->has_value());
      if (!c.text.empty()) {
        EXPECT_TRUE(logs.Has(c.text)) << c.text;
      }
      break;
    case Outcome::kBadPacket: {
      // Dropped like any frame that is not ours; the trace line says what was wrong.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->has_value());
      constexpr std::string_view kBadPrefix = "Failed to parse packet: ";
      ASSERT_THAT(c.text, ::testing::StartsWith(kBadPrefix));
      EXPECT_TRUE(logs.Has(c.text.substr(kBadPrefix.size()))) << c.text;
      break;
    }
    case Outcome::kFatal:
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.text);
      EXPECT_NE(errors::As<NotSupportedError>(got.error()), nullptr);
      EXPECT_FALSE(CheckProbeRetryable(got.error()));
      break;
  }
}

TEST(HandleProbeLayers, MatchesAcknowledgementsAndQuotedSegments) {
  using Case = MatchCase;
  // clang-format off
  const Case cases[] = {
      // Acknowledgements from the target: the lowest SACK edge names the TTL.
      {.name = "SACK edges A+12 and A+7", .frame = td::kSackAck7And12, .outcome = Outcome::kReply,
       .ttl = 7, .ip = kTargetIP, .isDest = true},
      {.name = "one block from A+5", .frame = td::kSackAck5, .outcome = Outcome::kReply, .ttl = 5,
       .ip = kTargetIP, .isDest = true},
      {.name = "edge below A loses to A+9", .frame = td::kSackAckBelowAndReal,
       .outcome = Outcome::kReply, .ttl = 9, .ip = kTargetIP, .isDest = true},
      {.name = "only edge below A", .frame = td::kSackAckBelowInit,
       .outcome = Outcome::kBadPacket,
       .text = "Failed to parse packet: sackDriver ignored an answer for an invalid "
               "relative sequence number 4294967293"},
      {.name = "only edge beyond MaxTTL", .frame = td::kSackAckBeyondMax,
       .outcome = Outcome::kBadPacket,
       .text = "Failed to parse packet: sackDriver ignored an answer for an invalid "
               "relative sequence number 40"},
      // Blocks that end past every byte sent are not the target's acknowledgements.
      {.name = "block A+1 to A+1000", .frame = sackAckEnding("8badf00e8badf3f5"),
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a SACK block past the bytes sent: relative edges 1-1000"},
      {.name = "block A+5 to A+32, past MaxTTL", .frame = sackAckEnding("8badf0128badf02d"),
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a SACK block past the bytes sent: relative edges 5-32"},
      {.name = "block A+5 to A+5, empty", .frame = sackAckEnding("8badf0128badf012"),
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a SACK block past the bytes sent: relative edges 5-5"},
      {.name = "block A+9 to A+12, byte 11 never sent", .frame = sackAckEnding("8badf0168badf019"),
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored an answer that acknowledges a probe not sent"},
      {.name = "block A+9 to A+13", .frame = sackAckEnding("8badf0168badf01a"),
       .outcome = Outcome::kReply, .ttl = 9, .ip = kTargetIP, .isDest = true},
      {.name = "no SACK option", .frame = td::kAckNoSack, .outcome = Outcome::kFatal,
       .text = "SACK not supported for this target/source: endpoint returned SACK-permitted but "
               "found no SACK options: sackDriver found no SACK options"},
      // A service's greeting acknowledges no probe; a bare ACK without blocks (above) does.
      {.name = "data without SACK option", .frame = td::kGreetingNoSack,
       .outcome = Outcome::kNoMatch},
      {.name = "FIN", .frame = td::kFinAckSack, .outcome = Outcome::kNoMatch},
      {.name = "RST", .frame = td::kRstAck, .outcome = Outcome::kNoMatch},
      {.name = "SYN-ACK", .frame = td::kSynAck, .outcome = Outcome::kNoMatch},
      {.name = "other local port", .frame = td::kSackAckOtherPort, .outcome = Outcome::kNoMatch},
      {.name = "other host", .frame = td::kSackAckOtherHost, .outcome = Outcome::kNoMatch},
      // Routers' time exceeded: the quoted sequence number names the TTL.
      {.name = "time exceeded, whole quote", .frame = td::kTimeExceededTTL3,
       .outcome = Outcome::kReply, .ttl = 3, .ip = kRouter3IP},
      {.name = "time exceeded, 8 quoted bytes", .frame = td::kTimeExceededTTL3Quote8,
       .outcome = Outcome::kReply, .ttl = 3, .ip = kRouter3IP},
      {.name = "time exceeded sent by the target", .frame = td::kTimeExceededFromTarget,
       .outcome = Outcome::kReply, .ttl = 5, .ip = kTargetIP, .isDest = true},
      {.name = "4 quoted TCP bytes", .frame = td::kTimeExceededQuote4,
       .outcome = Outcome::kBadPacket,
       .text = "Failed to parse packet: sackDriver failed to parse TCP info: "},
      {.name = "reassembly time exceeded", .frame = td::kReassemblyTimeExceeded,
       .outcome = Outcome::kNoMatch},
      {.name = "destination unreachable", .frame = td::kAdminProhibited,
       .outcome = Outcome::kNoMatch},
      {.name = "ICMPv6 time exceeded", .frame = layers::testdata::kTimeExceededV6,
       .outcome = Outcome::kNoMatch},
      {.name = "quoted destination port 80", .frame = td::kTimeExceededOtherDstPort,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp dst mismatch. expected: 198.18.5.2:443 actual: 198.18.5.2:80"},
      {.name = "quoted destination OTHER", .frame = td::kTimeExceededOtherTarget,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp dst mismatch. expected: 198.18.5.2:443 actual: 198.18.7.7:443"},
      {.name = "quoted source port 40001", .frame = td::kTimeExceededOtherSrcPort,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp src mismatch. expected: 198.18.1.1:40000 actual: 198.18.1.1:40001"},
      {.name = "quoted source address", .frame = td::kTimeExceededOtherSrcAddr,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp src mismatch. expected: 198.18.1.1:40000 actual: 198.18.1.9:40000"},
      {.name = "quoted protocol UDP", .frame = kept(layers::testing::QuotingProtocol(td::kTimeExceededTTL3, 17)),
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored an ICMP error quoting another protocol: expected=6, "
               "actual=17"},
      {.name = "quoted source port 40001, loosened", .frame = td::kTimeExceededOtherSrcPort,
       .outcome = Outcome::kReply, .ttl = 3, .ip = kRouter3IP, .loosen = true},
      {.name = "quoted source address, loosened", .frame = td::kTimeExceededOtherSrcAddr,
       .outcome = Outcome::kReply, .ttl = 3, .ip = kRouter3IP, .loosen = true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(fixtureParams(30, c.loosen));
    rig.Handshake();
    // Every byte the fixtures' first blocks end with was sent (8, 9, 30), but for the
    // forgeries' blocks, which end past the probes.
    for (uint8_t ttl : {3, 5, 7, 8, 9, 12, 30}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
    rig.Parse(c.frame);
    auto got = rig.driver->handleProbeLayers(std::chrono::steady_clock::now());
    expectOutcome(c, got, logs);
  }
}

// A source that hands over a fixed number of bytes per packet (78 here): longer packets
// cut there, shorter ones followed by leftovers of earlier reads. Both must match as whole.
std::vector<uint8_t> asDriverDelivers(std::string_view hex) {
  std::vector<uint8_t> f = FromHex(hex);
  // Longer frames are cut and shorter ones padded with 0xee: 81 bytes lose 3, 72 gain 6 and 64
  // gain 14. The filler is not zero, so code that reads past the packet's own end meets junk
  // instead of harmless padding.
  f.resize(78, 0xee);
  return f;
}

TEST(HandleProbeLayers, FramesAsTheDriverDeliversThem) {
  struct Case {
    const char* name;
    std::string_view frame;
    uint8_t ttl;
    IPAddr ip;
  };
  const Case cases[] = {
      // 81 bytes: the quoted probe loses its last bytes, the sequence number stays.
      {"time exceeded cut at 78", td::kTimeExceededTTL3, 3, kRouter3IP},
      // 72 bytes and 64 bytes followed by leftovers.
      {"two SACK blocks and leftovers", td::kSackAck7And12, 7, kTargetIP},
      {"one SACK block and leftovers", td::kSackAck5, 5, kTargetIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake->Push(asDriverDelivers(td::kSynAck));  // 60 bytes and leftovers
    ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
    EXPECT_EQ(*rig.driver->state(), kStateTS);
    for (uint8_t ttl : {3, 5, 7, 8, 12, 30}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
    rig.fake->Push(asDriverDelivers(c.frame));
    auto got = rig.driver->ReceiveProbe(200ms);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->TTL, c.ttl);
    EXPECT_EQ((*got)->IP, c.ip);
  }
}

TEST(HandleProbeLayers, AcknowledgementForATTLNotSent) {
  LogCapture logs;
  Rig rig;
  rig.Handshake();
  ASSERT_TRUE(rig.driver->SendProbe(12));  // 7 is never sent
  rig.Parse(td::kSackAck7And12);
  auto got = rig.driver->handleProbeLayers(std::chrono::steady_clock::now());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(
      logs.Has("[WARN] sackDriver found no probe sent for relative "
               "sequence number 7"));
}

// Over IPv6 the run is the same: the SYN-ACK of the connection among frames of the other
// family and other hosts, then probes behind their own IPv6 header.
TEST(SackDriverIPv6, LearnsTheHandshakeAndProbesBehindAnIPv6Header) {
  Rig rig(fixtureParams6(255), RealClock(), kClient6IP);
  for (auto f : {td::kSynAck6OtherHost, td::kSynAck, td::kTimeExceeded6TTL3, td::kSynAck6}) {
    rig.fake->Push(FromHex(f));
  }
  ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
  EXPECT_EQ(*rig.driver->state(), kStateTS);
  for (uint8_t ttl : {5, 255}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
  ASSERT_EQ(rig.fake->Written().size(), 2u);
  EXPECT_EQ(rig.fake->Written()[0], FromHex(td::kProbe6TTL5));
  EXPECT_EQ(rig.fake->Written()[1], FromHex(td::kProbe6TTL255));
  EXPECT_EQ(rig.fake->WrittenTo()[0], AddrPort(kTarget6IP, td::kDestPort));
}

// IPv6 has no identification: the answers over IPv6 are told apart by the sequence
// numbers alone, the SACK edges of the target's acknowledgements and the sequence number
// in the probe an ICMPv6 time exceeded quotes.
TEST(SackDriverIPv6, MatchesAcknowledgementsAndQuotedSegments) {
  using Case = MatchCase;
  // clang-format off
  const Case cases[] = {
      {.name = "SACK edges A+12 and A+7", .frame = td::kSackAck6_7And12,
       .outcome = Outcome::kReply, .ttl = 7, .ip = kTarget6IP, .isDest = true},
      {.name = "three SACK blocks, the lowest from A+9", .frame = td::kSackAck6ThreeBlocks,
       .outcome = Outcome::kReply, .ttl = 9, .ip = kTarget6IP, .isDest = true},
      {.name = "no SACK option", .frame = td::kAckNoSack6, .outcome = Outcome::kFatal,
       .text = "SACK not supported for this target/source: endpoint returned SACK-permitted but "
               "found no SACK options: sackDriver found no SACK options"},
      {.name = "other host", .frame = td::kSackAck6OtherHost, .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a TCP segment of another connection: "
               "expected=[2001:db8:5::2]:443->[2001:db8:1::1]:40000, "
               "actual=[2001:db8:7::7]:443->[2001:db8:1::1]:40000"},
      {.name = "other local port", .frame = td::kSackAck6OtherPort, .outcome = Outcome::kNoMatch},
      {.name = "the IPv4 connection's acknowledgement", .frame = td::kSackAck7And12,
       .outcome = Outcome::kNoMatch},
      {.name = "time exceeded", .frame = td::kTimeExceeded6TTL3, .outcome = Outcome::kReply,
       .ttl = 3, .ip = kRouter3_6IP},
      {.name = "time exceeded sent by the target", .frame = td::kTimeExceeded6FromTarget,
       .outcome = Outcome::kReply, .ttl = 5, .ip = kTarget6IP, .isDest = true},
      {.name = "reassembly time exceeded", .frame = td::kReassemblyTimeExceeded6,
       .outcome = Outcome::kNoMatch},
      {.name = "destination unreachable", .frame = td::kAdminProhibited6,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a frame that is neither TCP nor ICMPv6 time exceeded"},
      {.name = "ICMPv4 time exceeded", .frame = td::kTimeExceededTTL3,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] sackDriver ignored a frame that is neither TCP nor ICMPv6 time exceeded"},
      {.name = "quoted destination port 80", .frame = td::kTimeExceeded6OtherDstPort,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp dst mismatch. expected: [2001:db8:5::2]:443 actual: "
               "[2001:db8:5::2]:80"},
      {.name = "quoted source port 40001", .frame = td::kTimeExceeded6OtherSrcPort,
       .outcome = Outcome::kNoMatch,
       .text = "[TRACE] icmp src mismatch. expected: [2001:db8:1::1]:40000 actual: "
               "[2001:db8:1::1]:40001"},
      {.name = "quoted source port 40001, loosened", .frame = td::kTimeExceeded6OtherSrcPort,
       .outcome = Outcome::kReply, .ttl = 3, .ip = kRouter3_6IP, .loosen = true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(fixtureParams6(30, c.loosen), RealClock(), kClient6IP);
    rig.fake->Push(FromHex(td::kSynAck6));
    ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
    for (uint8_t ttl : {3, 5, 7, 8, 9, 12, 20}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
    rig.Parse(c.frame);
    auto got = rig.driver->handleProbeLayers(std::chrono::steady_clock::now());
    expectOutcome(c, got, logs);
  }
}

// The driver-backed source hands over at most 136 packet bytes, with leftovers of earlier
// reads behind a shorter packet: an ICMPv6 error quoting a whole IPv6 probe (121 bytes) and
// an acknowledgement with three SACK blocks (100 bytes) arrive whole, and each reply keeps
// what it said.
TEST(SackDriverIPv6, AnswersAsTheDriverDeliversThem) {
  struct Case {
    const char* name;
    std::string_view frame;
    uint8_t ttl;
    common::ReplyDetail want;
  };
  const Case cases[] = {
      {"time exceeded",
       td::kTimeExceeded6TTL3,
       3,
       {.ICMP = true,
        .ICMPType = layers::kICMPv6TimeExceeded,
        .ICMPCode = 0,
        .ReplyTTL = 64,
        .QuotedTTL = 1,
        .SrcPort = td::kSrcPort,
        .DstPort = td::kDestPort,
        .Seq = td::kA + 3}},
      {"three SACK blocks",
       td::kSackAck6ThreeBlocks,
       9,
       {.ICMP = false,
        .TCPFlags = layers::kTCPAck,
        .ReplyTTL = 60,
        .SrcPort = td::kDestPort,
        .DstPort = td::kSrcPort,
        .Seq = td::kA + 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(fixtureParams6(), RealClock(), kClient6IP);
    auto padded = [](std::string_view hex) {
      std::vector<uint8_t> f = FromHex(hex);
      f.resize(packets::kDriverMaxPacketBytes, 0xee);
      return f;
    };
    rig.fake->Push(padded(td::kSynAck6));
    ASSERT_TRUE(rig.driver->ReadHandshake(td::kSrcPort));
    for (uint8_t ttl : {3, 9}) ASSERT_TRUE(rig.driver->SendProbe(ttl));
    rig.fake->Push(padded(c.frame));
    auto got = rig.driver->ReceiveProbe(200ms);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->TTL, c.ttl);
    common::testing::ExpectDetail((*got)->Detail, c.want);
  }
}

TEST(SackDriver, ReceiveProbeReadsAndClassifies) {
  Rig rig;
  rig.Handshake();
  ASSERT_TRUE(rig.driver->SendProbe(3));
  rig.fake->Push(FromHex(td::kTimeExceededTTL3));
  auto got = rig.driver->ReceiveProbe(200ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->TTL, 3);
  EXPECT_EQ((*got)->IP, kRouter3IP);

  // Nothing more: the read deadline passes and the result is retryable.
  auto none = rig.driver->ReceiveProbe(20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(CheckProbeRetryable(none.error()));
}

TEST(SackDriver, CloseClosesSourceAndSinkOnce) {
  Rig rig;
  rig.driver->Close();
  // The second call must add nothing; closing again would bring the count to 4.
  rig.driver->Close();
  EXPECT_EQ(rig.fake->SourceCloses(), 2);  // the fake is both: source, then sink
  // Destroying a closed driver must not close again either. The rig's own shared_ptr keeps the
  // fake alive, so its counter can still be read.
  rig.driver.reset();
  EXPECT_EQ(rig.fake->SourceCloses(), 2);
  EXPECT_TRUE(rig.driver == nullptr);
}

TEST(GetMinSack, SmallestRelativeLeftEdge) {
  constexpr uint32_t kInit = 0xfffffff0;  // edges past it wrap
  auto be32 = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  };
  // A SACK option (kind 5) whose data is the given 32-bit words.
  auto sackOpt = [&](std::vector<uint32_t> words) {
    std::vector<uint8_t> o{5, static_cast<uint8_t>(2 + 4 * words.size())};
    for (uint32_t w : words) {
      auto b = be32(w);
      o.insert(o.end(), b.begin(), b.end());
    }
    return o;
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> ts = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<uint8_t> nops = {1, 1};

  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    std::optional<uint32_t> want;  // the left edge; nothing: "sackDriver found no SACK options"
  };
  const std::vector<Case> cases = {
      {"one block", cat({nops, sackOpt({kInit + 7, kInit + 9})}), 7},
      {"smallest of three blocks",
       cat({nops, sackOpt({kInit + 20, kInit + 21, kInit + 4, kInit + 6, kInit + 11, kInit + 12})}),
       4},
      {"across two SACK options, the smallest left edge",
       cat({sackOpt({kInit + 9, kInit + 1}), sackOpt({kInit + 6, kInit + 7})}), 6},
      {"after timestamps", cat({nops, ts, nops, sackOpt({kInit + 13, kInit + 14})}), 13},
      {"edge at the initial sequence", cat({nops, sackOpt({kInit, kInit + 1})}), 0},
      {"edge below wraps and loses", cat({sackOpt({kInit - 1, kInit, kInit + 3, kInit + 4})}), 3},
      {"only an edge below", cat({nops, sackOpt({kInit - 3, kInit - 2})}), 0xfffffffd},
      {"a 4-byte tail is ignored", cat({sackOpt({kInit + 5, kInit + 6, kInit + 1})}), 5},
      {"only a tail", cat({nops, sackOpt({kInit + 1})}), std::nullopt},
      {"timestamps only", cat({nops, ts}), std::nullopt},
      {"no options", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getMinSack(kInit, layers::TCPOptions(c.options));
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "sackDriver found no SACK options");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Left, *c.want);
  }
}

}  // namespace
}  // namespace trelvik::sack
