// ICMP echo traceroute through the network filter driver (UseWindowsDriver) against the
// network lab, and a burst of echo requests through the driver-backed sink and source
// that must all come back while the reader lags behind. The driver is the platform's
// stand-in capturing in the lab's client namespace (lab/run-in-client); the process
// starts it once, as the programs do.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <bitset>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "icmp/icmp.h"
#include "layers/encode.h"
#include "packets/driver_source_sink.h"
#include "testsupport/lab.h"

namespace trelvik::icmp {
namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

class IcmpDriverLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (const auto why = testsupport::LabUnusableReason(env_); !why.empty()) GTEST_SKIP() << why;
    auto started = packets::StartDriver();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    delayMs_ = std::stoi(env_["TRV_LAB_DELAY_US"]) / 1000.0;
  }

  IPAddr addr(const std::string& key) { return *IPAddr::Parse(env_[key]); }

  Params params(const IPAddr& target, uint8_t minTTL, uint8_t maxTTL) {
    Params p;
    p.Target = target;
    p.ParallelParams.MinTTL = minTTL;
    p.ParallelParams.MaxTTL = maxTTL;
    p.ParallelParams.TracerouteTimeout = 1500ms;
    p.ParallelParams.PollFrequency = 100ms;
    p.ParallelParams.SendDelay = 10ms;
    p.UseWindowsDriver = true;
    return p;
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  double delayMs_ = 0;
};

TEST_F(IcmpDriverLabTest, FindsEveryRouterAndTheTargetOverIPv4) {
  auto run = RunICMPTraceroute(Background(), params(addr("TRV_LAB_TARGET4"), 1, 10));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Hops.has_value());
  ASSERT_EQ(static_cast<int>(run->Hops->size()), hops_);
  for (int k = 1; k <= hops_; ++k) {
    const auto& h = (*run->Hops)[k - 1];
    SCOPED_TRACE(fmt::format("hop {}", k));
    std::printf("[icmp driver] hop %d %s %.3f ms\n", k, h->IPAddress.String().c_str(), h->RTT);
    EXPECT_EQ(h->TTL, k);
    EXPECT_EQ(h->IPAddress, addr(fmt::format("TRV_LAB_HOP{}_4", k)));
    EXPECT_EQ(h->IsDest, k == hops_);
    EXPECT_GE(h->RTT, 2.0 * k * delayMs_ * 0.9);
    EXPECT_LE(h->RTT, 2.0 * k * delayMs_ + 40);
  }
  EXPECT_EQ(run->Source.IPAddress, addr("TRV_LAB_CLIENT4"));
}

// An IPv4-mapped target goes out as IPv4, and the routers' answers, which quote the IPv4
// address, make its hops.
TEST_F(IcmpDriverLabTest, FindsEveryRouterOfAnIPv4MappedTarget) {
  const IPAddr target = addr("TRV_LAB_TARGET4");
  auto run =
      RunICMPTraceroute(Background(), params(*IPAddr::Parse("::ffff:" + target.String()), 1, 10));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(static_cast<int>(run->Hops->size()), hops_);
  for (int k = 1; k <= hops_; ++k) {
    const auto& h = (*run->Hops)[k - 1];
    EXPECT_EQ(h->IPAddress, addr(fmt::format("TRV_LAB_HOP{}_4", k))) << "hop " << k;
    EXPECT_EQ(h->IsDest, k == hops_) << "hop " << k;
  }
  EXPECT_EQ(run->Destination.IPAddress, target);
  EXPECT_EQ(run->Source.IPAddress, addr("TRV_LAB_CLIENT4"));
}

// The target's IPv6 echo reply carries its identifier and sequence number at bytes 44-47;
// the routers' ICMPv6 time-exceeded messages quote the echo request behind 88 bytes of
// headers, which the source delivers too.
TEST_F(IcmpDriverLabTest, FindsTheTargetOverIPv6) {
  const auto ttl = static_cast<uint8_t>(hops_);
  auto run = RunICMPTraceroute(Background(), params(addr("TRV_LAB_TARGET6"), ttl, ttl));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Hops->size(), 1u);
  const auto& h = (*run->Hops)[0];
  EXPECT_EQ(h->IPAddress, addr("TRV_LAB_TARGET6"));
  EXPECT_TRUE(h->IsDest);
  EXPECT_GE(h->RTT, 2.0 * hops_ * delayMs_ * 0.9);
  EXPECT_EQ(run->Source.IPAddress, addr("TRV_LAB_CLIENT6"));
}

TEST_F(IcmpDriverLabTest, FindsEveryRouterAndTheTargetOverIPv6) {
  auto run = RunICMPTraceroute(Background(), params(addr("TRV_LAB_TARGET6"), 1, 10));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(static_cast<int>(run->Hops->size()), hops_);
  for (int k = 1; k <= hops_; ++k) {
    EXPECT_EQ((*run->Hops)[k - 1]->IPAddress, addr(fmt::format("TRV_LAB_HOP{}_6", k)))
        << "hop " << k;
  }
}

// A burst of echo requests written as fast as the sink takes them while the reader,
// started late, drains the replies more slowly than they arrive: the posted reads hold the
// backlog and every reply is delivered. Prints the CPU time of the whole process (the
// driver's capture included) per delivered packet.
TEST_F(IcmpDriverLabTest, BurstIsDeliveredWhileTheReaderLags) {
  constexpr int kProbes = 600;
  const IPAddr target = addr("TRV_LAB_TARGET4");
  const IPAddr client = addr("TRV_LAB_CLIENT4");
  auto pair = packets::NewSourceSinkDriver(target);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  ASSERT_TRUE(
      pair->Source->SetPacketFilter({packets::PacketFilterType::FilterTypeICMP, {}}).has_value());
  // An identifier of our own, so that other tests' echo traffic is told apart.
  const auto id = static_cast<uint16_t>(std::random_device{}() | 1);

  // Encoded before timing starts.
  std::vector<std::vector<uint8_t>> probes;
  layers::Buffer buf;
  for (int seq = 0; seq < kProbes; ++seq) {
    layers::IPv4Fields ip;
    ip.src = client.As4();
    ip.dst = target.As4();
    ip.id = static_cast<uint16_t>(seq);
    const std::vector<uint8_t> payload(16, 0x42);
    auto p = layers::EncodeICMPv4(
        buf, ip, {.type = 8, .code = 0, .id = id, .seq = static_cast<uint16_t>(seq)}, payload);
    ASSERT_TRUE(p.has_value());
    probes.emplace_back(p->packet.begin(), p->packet.end());
  }

  const double cpu0 = cpuSeconds();
  const auto wall0 = Clock::now();
  for (const auto& p : probes) ASSERT_TRUE(pair->Sink->WriteTo(p, AddrPort(target, 0)).has_value());
  const auto sendWall = Clock::now() - wall0;
  // The reader starts only now, with the first replies already queued (about 2*5 link
  // delays after the first send).
  std::this_thread::sleep_for(20ms);

  std::bitset<kProbes> seen;
  size_t frames = 0, replies = 0;
  std::vector<uint8_t> frame(1500);
  const auto until = Clock::now() + 10s;
  for (int i = 0; i < 20 * kProbes && replies < kProbes && Clock::now() < until; ++i) {
    (void)pair->Source->SetReadDeadline(Clock::now() + 500ms);
    auto n = pair->Source->Read(frame);
    if (!n) {
      ASSERT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
      continue;
    }
    ++frames;
    const size_t ihl = (frame[0] & 0x0f) * 4u;
    // An echo reply (type 0) from the target with our identifier.
    if ((frame[0] >> 4) != 4 || frame[9] != 1 || frame[ihl] != 0) continue;
    if (IPAddr::From4(std::span<const uint8_t, 4>(frame.data() + 12, 4)) != target) continue;
    if (((frame[ihl + 4] << 8) | frame[ihl + 5]) != id) continue;
    const int seq = (frame[ihl + 6] << 8) | frame[ihl + 7];
    if (seq < kProbes && !seen.test(seq)) {
      seen.set(seq);
      ++replies;
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  EXPECT_TRUE(pair->Source->Close().has_value());
  EXPECT_TRUE(pair->Sink->Close().has_value());

  std::printf(
      "[icmp driver burst] %d probes sent in %.2f ms; %zu replies of %d delivered (%zu frames "
      "read, "
      "requests' outbound copies included) in %.1f ms; CPU %.2f ms = %.1f us per delivered reply, "
      "%.1f us per frame read\n",
      kProbes, std::chrono::duration<double, std::milli>(sendWall).count(), replies, kProbes,
      frames, wall * 1e3, cpu * 1e3, cpu * 1e6 / static_cast<double>(std::max<size_t>(replies, 1)),
      cpu * 1e6 / static_cast<double>(std::max<size_t>(frames, 1)));
  EXPECT_EQ(replies, static_cast<size_t>(kProbes));
}

// Sources opened, read from and closed again and again while echo traffic keeps flowing
// through the real capture: each Close must collect every cancelled read before the
// buffers go (AddressSanitizer reports a write into freed memory otherwise).
TEST_F(IcmpDriverLabTest, RepeatedOpenCloseWithTrafficFlowing) {
  const IPAddr target = addr("TRV_LAB_TARGET4");
  const IPAddr client = addr("TRV_LAB_CLIENT4");
  auto sink = packets::NewSinkDriver(target);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  layers::Buffer buf;
  layers::IPv4Fields ip;
  ip.src = client.As4();
  ip.dst = target.As4();
  const std::vector<uint8_t> payload(8, 0x17);
  auto probe =
      layers::EncodeICMPv4(buf, ip, {.type = 8, .code = 0, .id = 0x7e57, .seq = 1}, payload);
  ASSERT_TRUE(probe.has_value());
  const std::vector<uint8_t> packet(probe->packet.begin(), probe->packet.end());

  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    const auto until = Clock::now() + 30s;
    while (!stop.load() && Clock::now() < until) {
      (void)(*sink)->WriteTo(packet, AddrPort(target, 0));
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<uint8_t> frame(1500);
  int rounds = 0, framesRead = 0;
  for (; rounds < 30; ++rounds) {
    packets::SourceDriver s;
    ASSERT_TRUE(s.SetPacketFilter({packets::PacketFilterType::FilterTypeICMP, {}}).has_value());
    for (int i = 0; i < 10; ++i) {
      (void)s.SetReadDeadline(Clock::now() + 500ms);
      if (s.Read(frame).has_value()) ++framesRead;
    }
    // Let captures pile up in the posted reads before they are cancelled.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(s.Close().has_value());
    EXPECT_EQ(s.OutstandingReads(), 0u);
  }
  stop = true;
  sender.join();
  EXPECT_TRUE((*sink)->Close().has_value());
  EXPECT_GE(framesRead, rounds * 5);  // most reads found a frame
}

}  // namespace
}  // namespace trelvik::icmp
