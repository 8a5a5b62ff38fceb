// RawConn over loopback: echo requests to 127.0.0.1 come back to the shared raw ICMP
// socket (the request itself and the kernel's reply), which hands them to the runs whose
// filter passes them. Needs root; other tests may put ICMP on loopback at the same time,
// so frames are told apart by a random echo identifier.
#include "packets/rawconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include "common/traceroute_types.h"
#include "layers/encode.h"
#include "packets/driver_source_sink.h"
#include "packets/frame_parser.h"
#include "platform/testing.h"

namespace trelvik::packets {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

TEST(GetReadTimeout, Table) {
  const auto now = Clock::now();
  EXPECT_EQ(getReadTimeout(kNoDeadline), 1s);
  EXPECT_EQ(getReadTimeout(now + 30ms), 100ms);
  EXPECT_EQ(getReadTimeout(now - 5s), 100ms);
  Duration d = getReadTimeout(now + 150900us);
  EXPECT_LE(d, 150900us);
  EXPECT_GT(d, 140ms);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(Duration(150900us)).count(), 150);
}

// A read its run can wake waits exactly to its deadline; any other keeps the floor.
TEST(ReadWait, ExactWhenWakeableElseTheFloor) {
  const auto now = Clock::now();
  EXPECT_EQ(readWait(now + 30ms, false), getReadTimeout(now + 30ms));
  EXPECT_EQ(readWait(kNoDeadline, true), 1s);
  EXPECT_EQ(readWait(now - 5s, true), Duration::zero());
  const Duration d = readWait(now + 30ms, true);
  EXPECT_LE(d, 30ms);
  EXPECT_GT(d, 20ms);
}

TEST(NewRawConn, RefusesNonIPv4Targets) {
  auto v6 = NewSourceSinkRaw(*IPAddr::Parse("2001:db8::1"));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().Message(),
            "NewSourceSink failed to init rawConn: NewRawConn: IPv6 is not supported");
  auto unset = NewRawConn(IPAddr());
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "NewRawConn: unknown IP family for invalid IP");
}

// The selector hands out the driver-backed pair when asked for the driver: it fails at
// the sink's device while the driver's service is stopped, and gives a pair that keeps
// the reserved port once it runs.
TEST(NewSourceSink, DriverFlagSelectsTheDriverPair) {
  platform::testing::Reset();
  auto stopped = NewSourceSink(kLoopback, true);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(
      stopped.error().Message(),
      ::testing::StartsWith(
          "NewSourceSink failed to create sink driver: NewSinkDriver failed to create handle: "));
  EXPECT_EQ(platform::CodeOf(stopped.error()), platform::ERROR_FILE_NOT_FOUND);

  platform::testing::SetServiceState(platform::SERVICE_RUNNING);
  auto got = NewSourceSink(kLoopback, true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->MustReleasePort);
  EXPECT_NE(dynamic_cast<SourceDriver*>(got->Source.get()), nullptr);
  EXPECT_NE(dynamic_cast<SinkDriver*>(got->Sink.get()), nullptr);
  EXPECT_TRUE(got->Source->Close().has_value());
  EXPECT_TRUE(got->Sink->Close().has_value());
  platform::testing::Reset();
}

TEST(NewRawConnDeathTest, WithoutPrivilegeSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
        auto c = NewRawConn(kLoopback);
        if (c.has_value()) std::_Exit(3);
        fprintf(stderr, "%s\n", c.error().Message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "failed to create raw socket: Operation not permitted \\(raw sockets need root or the "
      "CAP_NET_RAW capability: run as root, give the program the capability with setcap "
      "cap_net_raw\\+ep, or probe without raw sockets with --unprivileged\\)");
}

// Reads a test makes while looking for its own frames among everything the shared ICMP
// socket receives: tests running beside it in other processes may put hundreds of echoes
// on loopback at once (each read of theirs returns at once).
constexpr int kMaxReads = 2000;

class RawConnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
    auto c = NewRawConn(kLoopback);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    conn_ = *c;
    id_ = static_cast<uint16_t>(std::random_device{}());
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }
  // Sends an echo request to 127.0.0.1 with `payload` bytes of data.
  void sendEcho(size_t payload) {
    layers::Buffer buf;
    std::vector<uint8_t> data(payload, 0xab);
    layers::IPv4Fields ip{.ttl = 64, .src = {127, 0, 0, 1}, .dst = {127, 0, 0, 1}};
    auto enc = layers::EncodeICMPv4(buf, ip, {.type = 8, .code = 0, .id = id_, .seq = 1}, data);
    ASSERT_TRUE(enc.has_value());
    auto sent = conn_->WriteTo(enc->packet, AddrPort(kLoopback, 0));
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  }
  // The filter of an echo run to 127.0.0.1 with our identifier.
  PacketFilterSpec echoFilter() const {
    return {
        .FilterType = PacketFilterType::FilterTypeICMP,
        .FilterConfig = {},
        .Probes = {
            .Protocol = ProbeProtocol::kICMPEcho, .Target = AddrPort(kLoopback, 0), .EchoID = id_}};
  }
  // A filter that takes every ICMP message the shared socket receives.
  void takeAllICMP() {
    auto f = conn_->SetPacketFilter({PacketFilterType::FilterTypeICMP, {}});
    ASSERT_TRUE(f.has_value()) << f.error().Message();
  }
  // Reads frames until one of ours (by echo id) or an error; at most kMaxReads reads.
  Result<std::vector<uint8_t>> readOurs(size_t bufSize) {
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < kMaxReads; ++i) {
      conn_->SetReadDeadline(Clock::now() + 500ms);
      auto n = conn_->Read(buf);
      if (!n) return Fail(n.error());
      if (*n >= 28 && buf[9] == 1 && (buf[24] << 8 | buf[25]) == id_) {
        return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    return Fail(errors::New("no frame of ours"));
  }
  std::shared_ptr<RawConn> conn_;
  uint16_t id_ = 0;
};

TEST_F(RawConnLoopback, EchoRequestAndReplyAreCaptured) {
  takeAllICMP();
  sendEcho(16);
  auto first = readOurs(1500);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 20u + 8 + 16);
  EXPECT_EQ((*first)[0] >> 4, 4);  // starts with the IP header
  auto second = readOurs(1500);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  std::set<int> types = {(*first)[20], (*second)[20]};
  EXPECT_EQ(types, (std::set<int>{0, 8}));  // the request and the kernel's reply
}

// Send and receive times are the kernel's: a frame read 30 ms after it arrived still says
// when it arrived, and the send time lies within the send call.
TEST_F(RawConnLoopback, FramesCarryTheKernelsTimesNotTheReadTime) {
  takeAllICMP();
  layers::Buffer out;
  layers::IPv4Fields ip{.ttl = 64, .src = {127, 0, 0, 1}, .dst = {127, 0, 0, 1}};
  auto enc = layers::EncodeICMPv4(out, ip, {.type = 8, .code = 0, .id = id_, .seq = 2}, {});
  ASSERT_TRUE(enc.has_value());
  // The first socket of the system to ask for stamps switches the kernel's receive
  // stamping on from a work queue, shortly after; frames before that carry no stamp (and
  // are timed by the clock at the read).
  std::this_thread::sleep_for(50ms);
  const auto before = Clock::now();
  auto sent = conn_->WriteTo(enc->packet, AddrPort(kLoopback, 0));
  const auto after = Clock::now();
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_GE(*sent, before);
  EXPECT_LE(*sent, after);

  std::this_thread::sleep_for(30ms);
  std::vector<uint8_t> buf(1500);
  int seen = 0;
  for (int i = 0; i < kMaxReads && seen < 2; ++i) {
    const auto readAt = Clock::now();
    conn_->SetReadDeadline(readAt + 500ms);
    auto f = conn_->ReadFrame(buf);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    if (f->Length < 28 || buf[9] != 1 || (buf[24] << 8 | buf[25]) != id_) continue;  // another's
    ++seen;  // the request looped back, then the kernel's reply
    // On loopback the receive stamp follows the transmit stamp by about a microsecond. Both
    // moved onto the steady clock by the process's clock offset, which a preemption between
    // two clock reads can make it measure again, a few microseconds apart on a loaded
    // machine: allow that much.
    EXPECT_GE(f->Received, *sent - 50us);
    EXPECT_LT(f->Received, readAt - 25ms);
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(RawConnLoopback, OversizedFrameIsRetryableAndNextFrameStillArrives) {
  takeAllICMP();
  sendEcho(1000);
  std::vector<uint8_t> small(64);
  bool sawTruncated = false;
  for (int i = 0; i < kMaxReads && !sawTruncated; ++i) {
    conn_->SetReadDeadline(Clock::now() + 500ms);
    auto n = conn_->Read(small);
    if (!n) {
      ASSERT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
      EXPECT_THAT(n.error().Message(), HasSubstr("Message too long"));
      sawTruncated = true;
    }
  }
  ASSERT_TRUE(sawTruncated);
  // The request (or reply) was lost to the small buffer; its partner still arrives whole.
  auto next = readOurs(1500);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->size(), 20u + 8 + 1000);
}

// With a filter for echo probes to 127.0.0.1 carrying our identifier, only the kernel's
// replies to our requests arrive: neither the requests themselves (which the raw socket
// sees too) nor anything of another identifier, nor what was queued before the filter.
TEST_F(RawConnLoopback, FilterPassesOnlyTheRunsRepliesAndDropsWhatCameBefore) {
  sendEcho(8);  // its request and reply are queued before the filter
  std::this_thread::sleep_for(50ms);
  const PacketFilterSpec spec = echoFilter();
  ASSERT_TRUE(conn_->SetPacketFilter(spec).has_value());
  const uint16_t ours = id_;
  id_ = static_cast<uint16_t>(ours + 1);  // another run's request and reply
  sendEcho(8);
  id_ = ours;
  sendEcho(4);
  std::vector<uint8_t> buf(1500);
  std::vector<std::pair<int, size_t>> got;  // type and length of every frame read
  for (int i = 0; i < 5; ++i) {
    conn_->SetReadDeadline(Clock::now() + 200ms);
    auto n = conn_->Read(buf);
    if (!n) {
      ASSERT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
      break;
    }
    ASSERT_GE(*n, 28u);
    EXPECT_EQ(buf[24] << 8 | buf[25], ours);
    got.emplace_back(buf[20], *n);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, size_t>>{{0, 20 + 8 + 4}}));
}

TEST_F(RawConnLoopback, DeadlineWithoutFrameIsRetryable) {
  std::vector<uint8_t> buf(1500);
  // Other tests may send ICMP or TCP on loopback; at most a few reads until a time-out.
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    conn_->SetReadDeadline(start + 20ms);  // waits the 100 ms floor
    auto n = conn_->Read(buf);
    if (n) continue;
    EXPECT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
    EXPECT_GE(Clock::now() - start, 95ms);
    return;
  }
  FAIL() << "never timed out";
}

TEST_F(RawConnLoopback, AnArmedReadEndsWhenWokenAndWaitsAgainOnceDisarmed) {
  ASSERT_TRUE(conn_->ArmWake(true));
  EXPECT_TRUE(conn_->ArmedWaitEndsOnTime());
  std::vector<uint8_t> buf(1500);
  const auto start = Clock::now();
  std::jthread waker([this] {
    std::this_thread::sleep_for(50ms);
    conn_->Wake();
  });
  // Other tests may send ICMP or TCP on loopback: frames read meanwhile are skipped.
  bool woken = false;
  for (int i = 0; i < 50 && !woken; ++i) {
    conn_->SetReadDeadline(start + 10s);
    auto n = conn_->Read(buf);
    if (n) continue;
    EXPECT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
    woken = true;
  }
  ASSERT_TRUE(woken);
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // Disarmed, the wake is forgotten: a read waits its deadline.
  waker.join();
  conn_->ArmWake(false);
  for (int i = 0; i < 50; ++i) {
    const auto again = Clock::now();
    conn_->SetReadDeadline(again + 150ms);
    if (conn_->Read(buf)) continue;
    EXPECT_GE(Clock::now() - again, 140ms);
    return;
  }
  FAIL() << "never timed out";
}

// An armed read keeps its deadline to the microsecond instead of the polling floor: the
// scheduler sends its next probe when such a read ends.
TEST_F(RawConnLoopback, AnArmedReadEndsAtItsDeadlineBelowThePollingFloor) {
  ASSERT_TRUE(conn_->ArmWake(true));
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    conn_->SetReadDeadline(start + 20ms);
    auto n = conn_->Read(buf);
    if (n) continue;  // another test's loopback traffic
    EXPECT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_LT(Clock::now() - start, 90ms);
    // A deadline already passed ends the read at once.
    const auto late = Clock::now();
    conn_->SetReadDeadline(late - 1s);
    for (int j = 0; j < 50 && conn_->Read(buf); ++j) {
    }
    EXPECT_LT(Clock::now() - late, 90ms);
    conn_->ArmWake(false);
    return;
  }
  FAIL() << "never timed out";
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether the process holds `want` descriptors within a second (the receive thread closes
// the TCP socket shortly after its last run let go of it).
bool descriptorsBecome(int want) {
  for (int i = 0; i < 100; ++i) {
    if (openDescriptors() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs share the process's sockets: a run opens no descriptor, nor does a filter that no
// TCP segment can pass (UDP and ICMP runs); the first filter that lets TCP through opens
// the one TCP socket, which every TCP run then shares and which is closed once none needs it.
TEST_F(RawConnLoopback, RunsShareTheSocketsAndOnlyTCPRunsHoldTheTCPSocket) {
  const int before = openDescriptors();
  auto other = NewRawConn(kLoopback);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ(openDescriptors(), before);
  const PacketFilterSpec icmpOnly = echoFilter();
  const PacketFilterSpec tcp = {
      .FilterType = PacketFilterType::FilterTypeTCP,
      .FilterConfig = {.Src = AddrPort(kLoopback, 443), .Dst = AddrPort(kLoopback, 40000)}};
  ASSERT_TRUE(conn_->SetPacketFilter(icmpOnly).has_value());
  EXPECT_EQ(openDescriptors(), before);
  sendEcho(16);
  auto got = readOurs(1500);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  for (RawConn* c : {conn_.get(), other->get()}) {
    auto r = c->SetPacketFilter(tcp);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_TRUE(conn_->SetPacketFilter(icmpOnly).has_value());
  EXPECT_EQ(openDescriptors(), before + 1);  // the other run still needs it
  (*other)->Close();
  EXPECT_TRUE(descriptorsBecome(before));
}

// Many runs at once over the shared socket, each with its own echo identifier: each reads
// the kernel's reply to its own request and nothing of the others'.
TEST_F(RawConnLoopback, ManyRunsEachReceiveOnlyTheirOwnReplies) {
  constexpr int kRuns = 100;
  const int before = openDescriptors();
  std::vector<std::shared_ptr<RawConn>> runs;
  std::vector<uint16_t> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto c = NewRawConn(kLoopback);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ids.push_back(static_cast<uint16_t>(id_ + 1 + i));
    PacketFilterSpec spec = echoFilter();
    spec.Probes.EchoID = ids.back();
    ASSERT_TRUE((*c)->SetPacketFilter(spec).has_value());
    runs.push_back(*c);
  }
  EXPECT_EQ(openDescriptors(), before);
  for (int i = 0; i < kRuns; ++i) {
    layers::Buffer buf;
    layers::IPv4Fields ip{.ttl = 64, .src = {127, 0, 0, 1}, .dst = {127, 0, 0, 1}};
    auto enc = layers::EncodeICMPv4(buf, ip, {.type = 8, .code = 0, .id = ids[i], .seq = 1}, {});
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(runs[i]->WriteTo(enc->packet, AddrPort(kLoopback, 0)).has_value());
  }
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < kRuns; ++i) {
    runs[i]->SetReadDeadline(Clock::now() + 1s);
    auto n = runs[i]->Read(buf);
    ASSERT_TRUE(n.has_value()) << "run " << i << ": " << n.error().Message();
    ASSERT_GE(*n, 28u);
    EXPECT_EQ(buf[20], 0) << "run " << i << " got something other than an echo reply";
    EXPECT_EQ(buf[24] << 8 | buf[25], ids[i]) << "run " << i;
  }
  // Each its one reply, and no other run's: once every reply is in, no queue holds more (an
  // armed read past its deadline only looks).
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(runs[i]->ArmWake(true));
    runs[i]->SetReadDeadline(Clock::now() - 1ms);
    EXPECT_FALSE(runs[i]->Read(buf).has_value()) << "run " << i << " got a second frame";
  }
}

TEST_F(RawConnLoopback, CloseActsOnceAndFiltersAreAccepted) {
  for (int t : {0, 1, 3, 4, 99}) {
    EXPECT_TRUE(conn_->SetPacketFilter({static_cast<PacketFilterType>(t), {}}).has_value());
  }
  Source& src = *conn_;
  Sink& sink = *conn_;
  EXPECT_TRUE(src.Close().has_value());
  EXPECT_TRUE(sink.Close().has_value());
  std::vector<uint8_t> buf(100);
  auto n = conn_->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_FALSE(common::CheckProbeRetryable(n.error()));
  EXPECT_FALSE(conn_->WriteTo(buf, AddrPort(kLoopback, 0)).has_value());
}

// IPv6 over raw sockets: an echo request to ::1 is sent with its own header, and the
// kernel's reply arrives behind a rebuilt IPv6 header that parses like a captured frame.
// The request itself is not delivered (the socket passes errors and echo replies only).
TEST(RawConnIPv6, EchoReplyArrivesBehindRebuiltHeader) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  const IPAddr lo6 = *IPAddr::Parse("::1");
  auto c = NewRawConn(lo6, /*allowIPv6=*/true);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Every message the shared ICMPv6 socket passes.
  ASSERT_TRUE((*c)->SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  const auto id = static_cast<uint16_t>(std::random_device{}());
  layers::Buffer out;
  const std::vector<uint8_t> data(24, 0xcd);
  auto enc = layers::EncodeICMPv6(out, {.hop_limit = 7, .src = lo6.As16(), .dst = lo6.As16()},
                                  {.type = 128, .code = 0, .id = id, .seq = 3}, data);
  ASSERT_TRUE(enc.has_value());
  // The target's port is ignored rather than read as a protocol number.
  auto sent = (*c)->WriteTo(enc->packet, AddrPort(lo6, 33434));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_FALSE((*c)->WriteTo(enc->packet, AddrPort(kLoopback, 0)).has_value());

  std::vector<uint8_t> buf(1500);
  FrameParser parser;
  for (int i = 0; i < kMaxReads; ++i) {
    (*c)->SetReadDeadline(Clock::now() + 500ms);
    auto f = (*c)->ReadFrame(buf);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_TRUE(parser.Parse(std::span<const uint8_t>(buf.data(), f->Length)).has_value());
    ASSERT_EQ(parser.IP6.next_header(), IPPROTO_ICMPV6);
    EXPECT_NE(parser.ICMP6.type(), 128) << "echo requests are filtered out";
    const auto body = parser.ICMP6.payload();
    ASSERT_GE(body.size(), 4u);
    if (parser.ICMP6.type() != 129 || (body[0] << 8 | body[1]) != id) continue;  // another's
    // The kernel's receive stamp: after the send, before the read returned.
    EXPECT_GE(f->Received, *sent);
    EXPECT_LE(f->Received, Clock::now());
    EXPECT_EQ(f->Length, 40u + 8 + data.size());
    EXPECT_EQ(parser.IP6.payload_length(), 8 + data.size());
    EXPECT_EQ(parser.IP6.hop_limit(), 64);  // the kernel's reply, not our request's 7
    EXPECT_EQ(parser.IP6.src(), lo6.As16());
    EXPECT_EQ(parser.IP6.dst(), lo6.As16());
    EXPECT_EQ(body[2] << 8 | body[3], 3);
    return;
  }
  FAIL() << "no echo reply of ours";
}

}  // namespace
}  // namespace trelvik::packets
