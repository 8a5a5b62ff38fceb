// The driver-backed source and sink over the platform's stand-in driver with the network
// switched off: frames are injected as if captured, written packets are recorded, and the
// seams make single platform calls fail and count them.
#include "packets/driver_source_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/traceroute_types.h"
#include "driver/driver.h"
#include "layers/encode.h"
#include "packets/frame_parser.h"
#include "packets/read_and_parse.h"
#include "platform/testing.h"

namespace trelvik::packets {
namespace {

namespace pt = platform::testing;
using pt::Call;
using Clock = std::chrono::steady_clock;
using driver::FilterDefinition;

const IPAddr kRemote = IPAddr::V4(192, 0, 2, 1);
const IPAddr kLocal = IPAddr::V4(198, 51, 100, 7);

// An ICMP echo reply from kRemote to kLocal carrying `payload` bytes of 0xAB, with `id`.
std::vector<uint8_t> echoReply(size_t payload, uint16_t id = 0x1234) {
  layers::Buffer buf;
  layers::IPv4Fields ip;
  ip.src = kRemote.As4();
  ip.dst = kLocal.As4();
  layers::ICMPFields icmp{.type = 0, .code = 0, .id = id, .seq = 1};
  std::vector<uint8_t> body(payload, 0xAB);
  auto enc = layers::EncodeICMPv4(buf, ip, icmp, body);
  EXPECT_TRUE(enc.has_value());
  return {enc->packet.begin(), enc->packet.end()};
}

std::vector<uint8_t> bytesOf(const FilterDefinition& f) {
  auto a = f.Encode();
  return {a.begin(), a.end()};
}

FilterDefinition base(uint64_t af, uint64_t proto = 0, uint64_t discard = 0) {
  FilterDefinition f;
  f.Af = af;
  f.Protocol = proto;
  f.Discard = discard;
  return f;
}

class DriverSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::Reset();
    pt::SetNetworkMode(false);
    pt::SetServiceState(platform::SERVICE_RUNNING);
    handlesBefore_ = pt::OpenHandleCount();
  }
  void TearDown() override {
    // Every source and sink of a test closes what it opened.
    EXPECT_EQ(pt::OpenHandleCount(), handlesBefore_);
    pt::Reset();
  }
  int handlesBefore_ = 0;
};

// ---- filter records ---------------------------------------------------------------------

TEST(CreateFilterAddress, Families) {
  auto v4 = createFilterAddress(kLocal);
  EXPECT_EQ(v4.Af, 2u);
  EXPECT_EQ(v4.V4_address, (std::array<uint8_t, 4>{0xc6, 0x33, 0x64, 0x07}));
  EXPECT_EQ(v4.V6_address, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(v4.Mask, 0x00000000FFFFFFFFull);

  auto v6 = createFilterAddress(*IPAddr::Parse("2001:db8::5"));
  EXPECT_EQ(v6.Af, 23u);
  EXPECT_EQ(v6.V4_address, (std::array<uint8_t, 4>{}));
  EXPECT_EQ(v6.V6_address[0], 0x20);
  EXPECT_EQ(v6.V6_address[15], 0x05);
  EXPECT_EQ(v6.Mask, ~0ull);

  // An IPv4-mapped address stays in its IPv6 form.
  auto mapped = createFilterAddress(*IPAddr::Parse("::ffff:192.0.2.1"));
  EXPECT_EQ(mapped.Af, 23u);
  EXPECT_EQ(mapped.V6_address[10], 0xff);
  EXPECT_EQ(mapped.V6_address[12], 192);

  EXPECT_EQ(createFilterAddress(IPAddr()), driver::FilterAddress{});
}

TEST(CreatePacketFilters, ByKind) {
  const FilterDefinition icmp4 = base(2, 1), icmp6 = base(23, 58);
  FilterDefinition tcp = base(2, 6);
  tcp.LocalAddress = createFilterAddress(kLocal);
  tcp.RemoteAddress = createFilterAddress(kRemote);
  tcp.LocalPort = 50000;
  tcp.RemotePort = 443;
  FilterDefinition tcpDiscard = tcp;
  tcpDiscard.Discard = 1;
  FilterDefinition synack = base(2, 6);
  synack.RemoteAddress = createFilterAddress(kRemote);
  synack.RemotePort = 443;
  FilterDefinition synackDiscard = synack;
  synackDiscard.Discard = 1;
  const IPAddr remote6 = *IPAddr::Parse("2001:db8:5::2"), local6 = *IPAddr::Parse("2001:db8:1::1");
  FilterDefinition tcp6 = base(23, 6);
  tcp6.LocalAddress = createFilterAddress(local6);
  tcp6.RemoteAddress = createFilterAddress(remote6);
  tcp6.LocalPort = 40000;
  tcp6.RemotePort = 80;
  FilterDefinition tcp6Discard = tcp6;
  tcp6Discard.Discard = 1;

  struct Case {
    const char* name;
    PacketFilterSpec spec;
    std::vector<FilterDefinition> want;
  };
  // Specs built by a function rather than nested braces: g++ 12 at -O3 takes the
  // braced form's cleanup path for a read of an uninitialised string (maybe-uninitialized).
  auto spec = [](PacketFilterType type, AddrPort src = {}, AddrPort dst = {}) {
    PacketFilterSpec s;
    s.FilterType = type;
    s.FilterConfig.Src = std::move(src);
    s.FilterConfig.Dst = std::move(dst);
    return s;
  };
  const Case cases[] = {
      {"icmp", spec(PacketFilterType::FilterTypeICMP), {icmp4, icmp6}},
      {"udp is icmp", spec(PacketFilterType::FilterTypeUDP), {icmp4, icmp6}},
      {"tcp",
       spec(PacketFilterType::FilterTypeTCP, AddrPort(kRemote, 443), AddrPort(kLocal, 50000)),
       {icmp4, icmp6, tcp, tcpDiscard}},
      {"tcp over IPv6",
       spec(PacketFilterType::FilterTypeTCP, AddrPort(remote6, 80), AddrPort(local6, 40000)),
       {icmp4, icmp6, tcp6, tcp6Discard}},
      {"synack",
       spec(PacketFilterType::FilterTypeSYNACK, AddrPort(kRemote, 443)),
       {icmp4, icmp6, synack, synackDiscard}},
      {"none",
       spec(PacketFilterType::FilterTypeNone),
       {icmp4, icmp6, base(2), base(2, 0, 1), base(23), base(23, 0, 1)}},
  };
  for (const Case& c : cases) {
    auto got = createPacketFilters(c.spec);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  auto bad = createPacketFilters({static_cast<PacketFilterType>(5), {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "failed to get windows filter: invalid filter type: 5");
}

// The TCP record of the example, byte for byte as it goes to the driver.
TEST(CreatePacketFilters, TcpRecordBytes) {
  auto got = createTCPFilters(AddrPort(kRemote, 443), AddrPort(kLocal, 50000));
  ASSERT_EQ(got.size(), 2u);
  const auto b = got[0].Encode();
  auto le64 = [&b](size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
    return v;
  };
  EXPECT_EQ(le64(0), 0x00005A7C00000017ull);
  EXPECT_EQ(le64(8), 160u);
  EXPECT_EQ(le64(16), 1u);
  EXPECT_EQ(le64(24), 2u);
  EXPECT_EQ(le64(32), 2u);  // LocalAddress.Af
  EXPECT_THAT(std::vector<uint8_t>(b.begin() + 40, b.begin() + 48),
              ::testing::ElementsAre(0xc6, 0x33, 0x64, 0x07, 0, 0, 0, 0));
  EXPECT_EQ(le64(64), 0xFFFFFFFFull);
  EXPECT_EQ(le64(72), 2u);  // RemoteAddress.Af
  EXPECT_THAT(std::vector<uint8_t>(b.begin() + 80, b.begin() + 84),
              ::testing::ElementsAre(0xc0, 0x00, 0x02, 0x01));
  EXPECT_EQ(le64(112), 50000u);
  EXPECT_EQ(le64(120), 443u);
  EXPECT_EQ(le64(128), 6u);
  EXPECT_EQ(le64(152), 0u);
  EXPECT_EQ(got[1].Encode()[152], 1);
}

// ---- the source -------------------------------------------------------------------------

TEST_F(DriverSourceTest, FilterRequestInstallsRecordsOnAFreshHandleWithEveryReadPosted) {
  SourceDriver s;
  const PacketFilterSpec spec{PacketFilterType::FilterTypeTCP,
                              {AddrPort(kRemote, 443), AddrPort(kLocal, 50000)}};
  ASSERT_TRUE(s.SetPacketFilter(spec).has_value());
  const platform::HANDLE h = s.WindowsHandle();
  ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
  std::vector<std::vector<uint8_t>> want;
  const auto records = createPacketFilters(spec);
  ASSERT_TRUE(records.has_value());
  for (const auto& f : *records) want.push_back(bytesOf(f));
  EXPECT_EQ(pt::InstalledFilters(h), want);
  EXPECT_EQ(pt::OutstandingReads(h), 800);
  EXPECT_EQ(s.OutstandingReads(), 800u);
  EXPECT_EQ(pt::CallCount(Call::kDeviceIoControl), 4);

  // A second request starts over: the old handle is cancelled and closed with its port.
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  EXPECT_NE(s.WindowsHandle(), h);
  EXPECT_EQ(pt::OutstandingReads(h), 0);  // unknown now
  EXPECT_EQ(pt::CallCount(Call::kCancelIoEx), 1);
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 2);
  EXPECT_EQ(pt::InstalledFilters(s.WindowsHandle()).size(), 2u);
  EXPECT_EQ(pt::OutstandingReads(s.WindowsHandle()), 800);
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, UnknownKindInstallsNothingAndKeepsTheNewHandle) {
  SourceDriver s;
  auto r = s.SetPacketFilter({static_cast<PacketFilterType>(5), {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Message(),
      "failed to create packet filters: failed to get windows filter: invalid filter type: 5");
  ASSERT_NE(s.WindowsHandle(), platform::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(pt::InstalledFilters(s.WindowsHandle()).empty());
  EXPECT_EQ(pt::OutstandingReads(s.WindowsHandle()), 800);
  EXPECT_EQ(pt::CallCount(Call::kDeviceIoControl), 0);
  ASSERT_TRUE(s.Close().has_value());
}

// A frame's receive time is the capture time the driver wrote into the read header, not
// the time the read completed.
TEST_F(DriverSourceTest, ReadGivesTheHeadersCaptureTime) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  (void)s.SetReadDeadline(Clock::now() + 2s);
  const auto before = Clock::now();
  ASSERT_EQ(pt::InjectFrame(echoReply(4)), 1);
  const auto after = Clock::now();
  std::this_thread::sleep_for(30ms);
  std::vector<uint8_t> buf(1024, 0);
  auto f = s.ReadFrame(buf);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // The header's time is wall-clock nanoseconds; moved onto the steady clock it lands
  // within the injection, give or take the two clocks' reading.
  EXPECT_GE(f->Received, before - 1ms);
  EXPECT_LE(f->Received, after + 1ms);
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, ReadCopiesAtMostTheMaximumFromOffset72AndRepostsTheRead) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  (void)s.SetReadDeadline(Clock::now() + 2s);
  constexpr size_t kMax = kDriverMaxPacketBytes;
  const auto big = echoReply(500);          // 528 bytes
  const auto small = echoReply(4, 0x5678);  // 32 bytes

  ASSERT_EQ(pt::InjectFrame(big), 1);
  std::vector<uint8_t> buf(1024, 0);
  auto n = s.Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, kMax);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kMax, big.begin()));
  EXPECT_EQ(pt::OutstandingReads(s.WindowsHandle()), 800);  // re-posted at once

  // A short packet still gives the maximum; its own header tells where it ends.
  for (int i = 0; i < 800; ++i) ASSERT_EQ(pt::InjectFrame(big), 1);  // dirty every buffer
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(s.Read(buf).has_value());
  ASSERT_EQ(pt::InjectFrame(small), 1);
  n = s.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, kMax);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), buf.begin()));
  EXPECT_EQ(buf[small.size()], big[small.size()]);  // left from an earlier packet

  // A caller buffer shorter than the maximum gets what fits.
  ASSERT_EQ(pt::InjectFrame(big), 1);
  std::vector<uint8_t> shortBuf(40, 0);
  n = s.Read(shortBuf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 40u);
  EXPECT_TRUE(std::equal(shortBuf.begin(), shortBuf.end(), big.begin()));
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, ReadParsesWhatItDelivers) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  (void)s.SetReadDeadline(Clock::now() + 2s);
  ASSERT_EQ(pt::InjectFrame(echoReply(200, 0x4242)), 1);
  auto parser = NewFrameParser();
  std::vector<uint8_t> buf(1500);
  auto r = ReadAndParse(s, buf, *parser);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto pair = parser->GetIPPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->SrcAddr, kRemote);
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, ReadTimeoutIsRetryable) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  struct Case {
    Duration ahead;
    Duration atLeast;
    Duration below;
  };
  // A deadline closer than 100 ms still waits 100 ms.
  for (const Case& c : {Case{30ms, 95ms, 600ms}, Case{250ms, 245ms, 800ms}}) {
    (void)s.SetReadDeadline(Clock::now() + c.ahead);
    std::vector<uint8_t> buf(100);
    const auto t0 = Clock::now();
    auto r = s.Read(buf);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(common::CheckProbeRetryable(r.error()));
    EXPECT_NE(errors::As<common::ReceiveProbeNoPktError>(r.error()), nullptr);
    EXPECT_EQ(platform::CodeOf(r.error()), platform::WAIT_TIMEOUT);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
  // Through ReadAndParse the time-out stays retryable.
  (void)s.SetReadDeadline(Clock::now());
  auto parser = NewFrameParser();
  std::vector<uint8_t> buf(100);
  auto r = ReadAndParse(s, buf, *parser);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::CheckProbeRetryable(r.error()));
  EXPECT_EQ(r.error().Message(),
            "ConnHandle failed to Read: ReceiveProbe() didn't find any new packets: The wait "
            "operation timed out.");
  ASSERT_TRUE(s.Close().has_value());
}

// Armed, a read keeps its deadline to the millisecond (no 100 ms floor), Wake ends a read in
// progress through the port and every later read at once, frames still come first, and
// Close still collects every read with the wake-up left in the port.
TEST_F(DriverSourceTest, AnArmedReadKeepsItsDeadlineAndWakeEndsIt) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  ASSERT_TRUE(s.ArmWake(true));
  std::vector<uint8_t> buf(100);
  auto t0 = Clock::now();
  (void)s.SetReadDeadline(t0 + 20ms);
  auto r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::CheckProbeRetryable(r.error()));
  EXPECT_GE(Clock::now() - t0, 20ms);
  EXPECT_LT(Clock::now() - t0, 90ms);

  ASSERT_EQ(pt::InjectFrame(echoReply(10)), 1);
  (void)s.SetReadDeadline(Clock::now() + 10s);
  EXPECT_TRUE(s.Read(buf).has_value());

  t0 = Clock::now();
  std::jthread waker([&s] {
    std::this_thread::sleep_for(30ms);
    s.Wake();
  });
  r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::CheckProbeRetryable(r.error()));
  EXPECT_GE(Clock::now() - t0, 25ms);
  EXPECT_LT(Clock::now() - t0, 5s);
  waker.join();
  t0 = Clock::now();
  EXPECT_FALSE(s.Read(buf).has_value());
  EXPECT_LT(Clock::now() - t0, 50ms);
  EXPECT_EQ(s.OutstandingReads(), 800u);

  // A wake-up left in the port is not taken for a read when the source closes.
  s.Wake();
  ASSERT_TRUE(s.Close().has_value());
  EXPECT_EQ(s.OutstandingReads(), 0u);
}

TEST_F(DriverSourceTest, ReadWithoutAFilterFailsAndIsNotRetryable) {
  SourceDriver s;
  std::vector<uint8_t> buf(100);
  auto r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "could not get queued completion status: The handle is invalid.");
  EXPECT_FALSE(common::CheckProbeRetryable(r.error()));
  // Closed again, the source is empty once more.
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  ASSERT_TRUE(s.Close().has_value());
  r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "could not get queued completion status: The handle is invalid.");
}

TEST_F(DriverSourceTest, ReadFailures) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  (void)s.SetReadDeadline(Clock::now() + 2s);
  std::vector<uint8_t> buf(100);

  // The wait itself fails.
  pt::FailCall(Call::kGetQueuedCompletionStatus, platform::ERROR_INVALID_PARAMETER);
  auto r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "could not get queued completion status: The parameter is incorrect.");
  EXPECT_FALSE(common::CheckProbeRetryable(r.error()));

  // The packet arrives but its read cannot be posted again: the error as it is.
  ASSERT_EQ(pt::InjectFrame(echoReply(20)), 1);
  pt::FailCall(Call::kReadFile, platform::ERROR_NOT_ENOUGH_MEMORY);
  r = s.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Not enough memory resources are available to process this command.");
  EXPECT_EQ(s.OutstandingReads(), 799u);
  EXPECT_EQ(pt::OutstandingReads(s.WindowsHandle()), 799);
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, CloseWithoutAFilterDoesNothing) {
  SourceDriver s;
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_EQ(pt::CallCount(Call::kCancelIoEx), 0);
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 0);
}

TEST_F(DriverSourceTest, CloseCollectsEveryCancelledReadThenReleases) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  // Some reads have completed and wait in the port, the rest are still posted.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pt::InjectFrame(echoReply(10)), 1);
  const platform::HANDLE h = s.WindowsHandle();
  EXPECT_EQ(pt::OutstandingReads(h), 795);
  ASSERT_TRUE(s.Close().has_value());
  EXPECT_EQ(s.OutstandingReads(), 0u);
  EXPECT_EQ(s.WindowsHandle(), platform::INVALID_HANDLE_VALUE);
  // 800 completions collected (+1 for the wait that found the port empty is not needed).
  EXPECT_EQ(pt::CallCount(Call::kGetQueuedCompletionStatus), 800);
  EXPECT_EQ(pt::CallCount(Call::kCancelIoEx), 1);
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 2);
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 2);
}

TEST_F(DriverSourceTest, CloseWhenEveryReadHasCompleted) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  for (int i = 0; i < 800; ++i) ASSERT_EQ(pt::InjectFrame(echoReply(10)), 1);
  EXPECT_EQ(pt::OutstandingReads(s.WindowsHandle()), 0);
  // Nothing is left to cancel; that is no failure.
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, CloseFailures) {
  struct Case {
    Call call;
    int after;
    std::string want;
  };
  const Case cases[] = {
      {Call::kCancelIoEx, 0, "error cancelling DNS io completion: Access is denied."},
      {Call::kCloseHandle, 0, "error closing DNS io completion handle: Access is denied."},
      {Call::kCloseHandle, 1, "error closing driver DNS h: Access is denied."},
  };
  for (const Case& c : cases) {
    SourceDriver s;
    ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
    pt::FailCall(c.call, platform::ERROR_ACCESS_DENIED, c.after);
    auto r = s.Close();
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // The source is torn down the rest of the way by the next Close or its destructor.
  }
}

TEST_F(DriverSourceTest, SetupFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"no device", [] { pt::SetServiceState(platform::SERVICE_STOPPED); },
       "failed to setup source driver: NewSourceDriver failed to create handle: The system cannot "
       "find the "
       "file specified."},
      {"no port",
       [] { pt::FailCall(Call::kCreateIoCompletionPort, platform::ERROR_NOT_ENOUGH_MEMORY); },
       "failed to setup source driver: NewSourceDriver failed to prepare completion buffers: error "
       "creating IO "
       "completion port: Not enough memory resources are available to process this command."},
      {"read 11 not posted",
       [] { pt::FailCall(Call::kReadFile, platform::ERROR_NOT_ENOUGH_MEMORY, 10); },
       "failed to setup source driver: NewSourceDriver failed to prepare completion buffers: "
       "failed to "
       "initiate readfile: Not enough memory resources are available to process this command."},
  };
  for (const Case& c : cases) {
    pt::Reset();
    pt::SetNetworkMode(false);
    pt::SetServiceState(platform::SERVICE_RUNNING);
    c.arrange();
    SourceDriver s;
    auto r = s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(pt::CallCount(Call::kDeviceIoControl), 0) << c.name;
    // Callers close the source after a failed request; that must leave nothing open.
    EXPECT_TRUE(s.Close().has_value()) << c.name;
  }
}

TEST_F(DriverSourceTest, OldSourceNotClosed) {
  SourceDriver s;
  ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  pt::FailCall(Call::kCancelIoEx, platform::ERROR_ACCESS_DENIED);
  auto r = s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to setup source driver: failed to close driver: error cancelling DNS io "
            "completion: Access is "
            "denied.");
  ASSERT_TRUE(s.Close().has_value());
}

TEST_F(DriverSourceTest, RefusedFilterStopsTheRestAndKeepsTheInstalledOnes) {
  SourceDriver s;
  pt::FailCall(Call::kDeviceIoControl, platform::ERROR_INVALID_PARAMETER, 1);
  auto r = s.SetPacketFilter({PacketFilterType::FilterTypeSYNACK, {AddrPort(kRemote, 443), {}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to set filter: The parameter is incorrect.");
  EXPECT_EQ(pt::CallCount(Call::kDeviceIoControl), 2);
  EXPECT_EQ(pt::InstalledFilters(s.WindowsHandle()),
            std::vector<std::vector<uint8_t>>{bytesOf(base(2, 1))});
  ASSERT_TRUE(s.Close().has_value());
}

// Sources opened and closed again and again while packets keep arriving: every buffer is
// freed only after its read came back (AddressSanitizer would report a write into freed
// memory otherwise), and nothing stays open.
TEST_F(DriverSourceTest, RepeatedOpenCloseWithTrafficFlowing) {
  std::atomic<bool> stop{false};
  std::atomic<int> injected{0};
  const auto frame = echoReply(60);
  std::jthread injector([&] {
    const auto until = Clock::now() + 20s;
    while (!stop.load() && Clock::now() < until) {
      const int n = pt::InjectFrame(frame);
      injected += n;
      if (n == 0) std::this_thread::sleep_for(100us);  // no source open at this moment
    }
  });
  std::vector<uint8_t> buf(1500);
  size_t delivered = 0;
  for (int round = 0; round < 40; ++round) {
    SourceDriver s;
    ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
    (void)s.SetReadDeadline(Clock::now() + 1s);
    for (int i = 0; i < 50; ++i) {
      auto n = s.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + 78, frame.begin()));
      ++delivered;
    }
    if (round % 2 == 0) {
      ASSERT_TRUE(s.SetPacketFilter({PacketFilterType::FilterTypeNone, {}}).has_value());
    }
    ASSERT_TRUE(s.Close().has_value());
  }
  stop = true;
  injector.join();
  EXPECT_EQ(delivered, 40u * 50u);
  EXPECT_GT(injected.load(), 0);
}

// ---- the sink and the pair -----------------------------------------------------------------

TEST_F(DriverSourceTest, SinkWritesThePacketAsBuiltIgnoringTheAddress) {
  auto sink = NewSinkDriver(kRemote);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  const auto packet = echoReply(30);
  // The address given points elsewhere; the packet's own destination decides.
  ASSERT_TRUE((*sink)->WriteTo(packet, AddrPort(IPAddr::V4(203, 0, 113, 9), 7)).has_value());
  EXPECT_EQ(pt::TakeWrittenPackets(), std::vector<std::vector<uint8_t>>{packet});

  std::vector<uint8_t> notIP(20, 0);
  auto r = (*sink)->WriteTo(notIP, AddrPort());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to send packet via driver: The parameter is incorrect.");

  EXPECT_TRUE((*sink)->Close().has_value());
  EXPECT_TRUE((*sink)->Close().has_value());
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 1);
  r = (*sink)->WriteTo(packet, AddrPort());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to send packet via driver: The handle is invalid.");
}

TEST_F(DriverSourceTest, SinkCloseFailure) {
  auto sink = NewSinkDriver(kRemote);
  ASSERT_TRUE(sink.has_value());
  pt::FailCall(Call::kCloseHandle, platform::ERROR_ACCESS_DENIED);
  auto r = (*sink)->Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "error closing driver sink handle: Access is denied.");
  EXPECT_TRUE((*sink)->Close().has_value());  // acts once, even after a failure
  sink->reset();                              // the handle itself closes with the sink
}

TEST_F(DriverSourceTest, PairKeepsThePortAndOpensTheSourceLazily) {
  auto pair = NewSourceSinkDriver(kRemote);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_FALSE(pair->MustReleasePort);
  auto* src = dynamic_cast<SourceDriver*>(pair->Source.get());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->WindowsHandle(), platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(pt::CallCount(Call::kCreateFileW), 1);  // the sink's only
  // The pair does not start the driver.
  EXPECT_EQ(pt::CallCount(Call::kOpenSCManagerW), 0);

  // Over the stand-in driver a written probe's answer comes back through the source.
  ASSERT_TRUE(pair->Source->SetPacketFilter({PacketFilterType::FilterTypeICMP, {}}).has_value());
  pt::SetWriteHook([](std::span<const uint8_t>) { pt::InjectFrame(echoReply(8, 0x7777)); });
  ASSERT_TRUE(pair->Sink->WriteTo(echoReply(8), AddrPort()).has_value());
  pt::SetWriteHook({});
  (void)pair->Source->SetReadDeadline(Clock::now() + 2s);
  std::vector<uint8_t> buf(100);
  auto n = pair->Source->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buf[24], 0x77);  // echo identifier of the answer
  EXPECT_TRUE(pair->Source->Close().has_value());
  EXPECT_TRUE(pair->Sink->Close().has_value());
}

TEST_F(DriverSourceTest, PairFailsWithoutTheSinkDevice) {
  pt::SetServiceState(platform::SERVICE_STOPPED);
  auto pair = NewSourceSinkDriver(kRemote);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Message(),
            "NewSourceSink failed to create sink driver: NewSinkDriver failed to create handle: "
            "The system "
            "cannot find the file specified.");
}

// StartDriver is once per process: only its first call reaches the service manager.
TEST_F(DriverSourceTest, StartDriverWrapsTheFailureAndActsOnce) {
  pt::SetServiceState(platform::SERVICE_STOPPED);
  const bool first = driver::Get() == nullptr || driver::Get()->InUse() == 0;
  pt::FailCall(Call::kOpenSCManagerW, platform::ERROR_ACCESS_DENIED);
  auto r = StartDriver();
  if (first) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "StartDriver failed to start driver: could not open SCM for service vexil: Access is "
              "denied.");
  }
  pt::Reset();
  EXPECT_TRUE(StartDriver().has_value());
  EXPECT_EQ(pt::CallCount(Call::kOpenSCManagerW), 0);
  pt::SetNetworkMode(false);
  pt::SetServiceState(platform::SERVICE_RUNNING);
}

}  // namespace
}  // namespace trelvik::packets
