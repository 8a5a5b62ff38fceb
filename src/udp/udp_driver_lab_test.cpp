// UDP traceroute against the network lab, through the network filter driver
// (UseWindowsDriver) and through raw sockets side by side: every router and the target at
// the right TTL over IPv4 and IPv6, and several runs at once. The driver is the platform's
// stand-in, capturing in the lab's client namespace (lab/run-in-client); the process
// starts it once, as the programs do.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "layers/encode.h"
#include "packets/driver_source_sink.h"
#include "testsupport/lab.h"
#include "udp/udpv4.h"

namespace trelvik::udp {
namespace {

// The IP version (4 or 6) and whether the run goes through the driver.
struct Way {
  int family;
  bool driver;
};

class UdpDriverLabTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (const auto why = testsupport::LabUnusableReason(env_); !why.empty()) GTEST_SKIP() << why;
    auto started = packets::StartDriver();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    delayMs_ = std::stoi(env_["TRV_LAB_DELAY_US"]) / 1000.0;
    port_ = static_cast<uint16_t>(std::stoi(env_["TRV_LAB_CLOSED_UDP"]));
  }

  int family() const { return GetParam().family; }
  std::string fam() const { return family() == 6 ? "6" : "4"; }
  IPAddr target() { return *IPAddr::Parse(env_["TRV_LAB_TARGET" + fam()]); }
  IPAddr hop(int k) { return *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_{}", k, fam())]); }

  UDPv4 newRun(uint8_t minTTL, uint8_t maxTTL) {
    const IPAddr dst = target();
    const auto t = dst.AsSlice();
    return NewUDPv4(std::vector<uint8_t>(t.begin(), t.end()), port_, minTTL, maxTTL, 20ms, 1s,
                    GetParam().driver);
  }

  // Every router at its TTL and the target last, no faster than the links allow.
  void expectPath(const result::TracerouteRun& run, double slackMs) {
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_EQ(static_cast<int>(run.Hops->size()), hops_);
    for (int k = 1; k <= hops_; ++k) {
      const auto& h = (*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("hop {}", k));
      EXPECT_EQ(h->TTL, k);
      EXPECT_EQ(h->IPAddress, hop(k));
      EXPECT_EQ(h->IsDest, k == hops_);
      EXPECT_GE(h->RTT, 2.0 * k * delayMs_ * 0.9);
      EXPECT_LE(h->RTT, 2.0 * k * delayMs_ + slackMs);
    }
    EXPECT_EQ(run.Source.IPAddress, *IPAddr::Parse(env_["TRV_LAB_CLIENT" + fam()]));
    EXPECT_EQ(run.Destination.IPAddress, target());
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  double delayMs_ = 0;
  uint16_t port_ = 0;
};

// Over IPv6 the answers of routers and target are ICMPv6 errors: 40 bytes of IPv6 header
// and 8 of ICMPv6 header before the quoted probe, whose own IPv6 header ends at byte 88
// and whose UDP header (the ports the run matches on) lies at bytes 88-95. The source
// must deliver at least those 96 bytes of a real answer, or no IPv6 answer can be matched.
TEST_P(UdpDriverLabTest, IPv6AnswersCarryTheQuotedUDPHeader) {
  if (family() != 6 || !GetParam().driver) GTEST_SKIP() << "IPv6 through the driver only";
  auto pair = packets::NewSourceSinkDriver(target());
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  ASSERT_TRUE(
      pair->Source->SetPacketFilter({packets::PacketFilterType::FilterTypeICMP, {}}).has_value());
  const IPAddr client = *IPAddr::Parse(env_["TRV_LAB_CLIENT6"]);
  layers::Buffer buf;
  layers::IPv6Fields ip;
  ip.hop_limit = 1;
  ip.src = client.As16();
  ip.dst = target().As16();
  const layers::UDPFields udp{.src_port = 47001, .dst_port = port_};
  const std::vector<uint8_t> payload(12, 0x5a);
  auto probe = layers::EncodeUDP(buf, ip, udp, payload);
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(pair->Sink->WriteTo(probe->packet, AddrPort(target(), port_)).has_value());

  const auto hop1 = hop(1).As16();
  std::vector<uint8_t> frame(1500);
  std::optional<size_t> got;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 200 && !got && std::chrono::steady_clock::now() < until; ++i) {
    (void)pair->Source->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    auto n = pair->Source->Read(frame);
    if (!n) continue;
    // Hop 1's time exceeded (ICMPv6 type 3) quoting a packet from this client.
    if (frame[6] == 58 && frame[40] == 3 &&
        std::equal(hop1.begin(), hop1.end(), frame.begin() + 8) &&
        std::equal(ip.src.begin(), ip.src.end(), frame.begin() + 56)) {
      got = *n;
    }
  }
  EXPECT_TRUE(pair->Source->Close().has_value());
  EXPECT_TRUE(pair->Sink->Close().has_value());
  ASSERT_TRUE(got.has_value()) << "no time exceeded from hop 1";
  // The answer quotes the whole probe (48 + 40 + 8 + 12 = 108 bytes), all of it delivered.
  ASSERT_GE(*got, 48u + 40u + 8u);
  EXPECT_EQ(frame[88] << 8 | frame[89], udp.src_port);
  EXPECT_EQ(frame[90] << 8 | frame[91], udp.dst_port);
}

TEST_P(UdpDriverLabTest, FindsEveryRouterAndTheTarget) {
  UDPv4 u = newRun(1, 10);
  auto run = u.Traceroute();
  ASSERT_TRUE(run) << run.error().Message();
  for (const auto& h : *run->Hops) {
    std::printf("[udp %s IPv%d] hop %2d  %-15s  %7.3f ms%s\n", GetParam().driver ? "driver" : "raw",
                family(), h->TTL, h->IPAddress.IsValid() ? h->IPAddress.String().c_str() : "*",
                h->RTT, h->IsDest ? "  (target)" : "");
  }
  expectPath(*run, 40);
}

TEST_P(UdpDriverLabTest, ConcurrentRunsKeepTheirAnswersApart) {
  constexpr int kFull = 3, kSingle = 6;
  std::vector<std::optional<Result<result::TracerouteRun>>> full(kFull), single(kSingle);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFull; ++i)
      threads.emplace_back([&, i] { full[i] = newRun(1, 10).Traceroute(); });
    for (int i = 0; i < kSingle; ++i) {
      threads.emplace_back([&, i] {
        const auto ttl = static_cast<uint8_t>(hops_);
        single[i] = newRun(ttl, ttl).Traceroute();
      });
    }
  }
  for (int i = 0; i < kFull; ++i) {
    SCOPED_TRACE(fmt::format("full run {}", i));
    ASSERT_TRUE(*full[i]) << full[i]->error().Message();
    expectPath(**full[i], 300);
  }
  for (int i = 0; i < kSingle; ++i) {
    SCOPED_TRACE(fmt::format("single-TTL run {}", i));
    ASSERT_TRUE(*single[i]) << single[i]->error().Message();
    const auto& hops = *(*single[i])->Hops;
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0]->IPAddress, target());
    EXPECT_TRUE(hops[0]->IsDest);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, UdpDriverLabTest,
                         ::testing::Values(Way{4, true}, Way{6, true}, Way{4, false},
                                           Way{6, false}),
                         [](const ::testing::TestParamInfo<Way>& i) {
                           return fmt::format("IPv{}{}", i.param.family,
                                              i.param.driver ? "Driver" : "Raw");
                         });

}  // namespace
}  // namespace trelvik::udp
