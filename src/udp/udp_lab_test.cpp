// UDP traceroute against the network lab (IPv4, raw sockets): every router and the
// target at the right TTL with round-trip times near the lab's link delays, a silent
// router as an empty hop, and many runs in one process at once. Runs in the lab's client
// namespace (lab/run-in-client) with the lab's variables in the environment; the switch
// it flips is restored on the way out.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "testsupport/lab.h"
#include "udp/udpv4.h"

namespace trelvik::udp {
namespace {

// How far above 2 * k link delays a hop's RTT may be: one run, and 13 runs at once.
constexpr double kSlackMs = 40;
constexpr double kConcurrentSlackMs = 300;

class UdpLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (env_.empty() || !std::getenv("TRV_LAB_TARGET4")) {
      GTEST_SKIP()
          << "the lab is not up or this is not its client namespace (use lab/run-in-client)";
    }
    if (env_["TRV_LAB_PROHIBITED"] != "0" || env_["TRV_LAB_LOSS_PCT"] != "0") {
      GTEST_SKIP() << "another test has the lab's prohibited or loss switch on";
    }
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    delay_ = std::chrono::microseconds(std::stoi(env_["TRV_LAB_DELAY_US"]));
    target_ = *IPAddr::Parse(env_["TRV_LAB_TARGET4"]);
    port_ = static_cast<uint16_t>(std::stoi(env_["TRV_LAB_CLOSED_UDP"]));
  }

  IPAddr hop(int k) { return *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_4", k)]); }

  UDPv4 newRun(uint8_t minTTL, uint8_t maxTTL) {
    const auto t = target_.AsSlice();
    return NewUDPv4(std::vector<uint8_t>(t.begin(), t.end()), port_, minTTL, maxTTL, 20ms, 1s,
                    false);
  }

  // The path from TTL 1 to the target, hop `silent` empty (0: none). The RTT of hop k is
  // at least 2 * k link delays (less would mean a reply matched to the wrong probe) and
  // at most `slackMs` above that: the reply is timed when the receiving task gets to it,
  // which on a loaded machine with many runs at once can be late.
  void expectPath(const result::TracerouteRun& run, int silent, double slackMs) {
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_EQ(static_cast<int>(run.Hops->size()), hops_);
    for (int k = 1; k <= hops_; ++k) {
      const auto& h = (*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("hop {}", k));
      EXPECT_EQ(h->TTL, k);
      if (k == silent) {
        EXPECT_FALSE(h->IPAddress.IsValid()) << h->IPAddress.String();
        continue;
      }
      EXPECT_EQ(h->IPAddress, hop(k));
      EXPECT_EQ(h->IsDest, k == hops_);
      const double wantMs = 2.0 * k * std::chrono::duration<double, std::milli>(delay_).count();
      EXPECT_GE(h->RTT, wantMs * 0.95);
      EXPECT_LE(h->RTT, wantMs + slackMs);
    }
    EXPECT_EQ(run.Source.IPAddress, *IPAddr::Parse(env_["TRV_LAB_CLIENT4"]));
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, port_);
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  Duration delay_{};
  IPAddr target_;
  uint16_t port_ = 0;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

TEST_F(UdpLabTest, FindsEveryRouterAndTheTarget) {
  const int silent = std::stoi(env_["TRV_LAB_SILENT"]);  // normally 0
  UDPv4 u = newRun(1, 10);
  const double cpu0 = cpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  auto run = u.Traceroute();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = cpuSeconds() - cpu0;
  ASSERT_TRUE(run) << run.error().Message();
  for (const auto& h : *run->Hops) {
    std::printf("hop %2d  %-15s  %7.3f ms%s\n", h->TTL,
                h->IPAddress.IsValid() ? h->IPAddress.String().c_str() : "*", h->RTT,
                h->IsDest ? "  (target)" : "");
  }
  std::printf("one run: wall %.3f s, CPU %.3f s (user+system)\n", wall, cpu);
  expectPath(*run, silent, kSlackMs);
}

TEST_F(UdpLabTest, SilentRouterLeavesAnEmptyHop) {
  testsupport::LabSwitch silent("silent", "2", env_["TRV_LAB_SILENT"]);
  ASSERT_TRUE(silent.ok());
  UDPv4 u = newRun(1, 10);
  auto run = u.Traceroute();
  ASSERT_TRUE(run) << run.error().Message();
  expectPath(*run, 2, kSlackMs);
}

TEST_F(UdpLabTest, ConcurrentRunsKeepTheirAnswersApart) {
  const int silent = std::stoi(env_["TRV_LAB_SILENT"]);
  constexpr int kFull = 3, kSingle = 10;
  std::vector<std::optional<Result<result::TracerouteRun>>> full(kFull), single(kSingle);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFull; ++i) {
      threads.emplace_back([&, i] { full[i] = newRun(1, 10).Traceroute(); });
    }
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
    expectPath(**full[i], silent, kConcurrentSlackMs);
  }
  for (int i = 0; i < kSingle; ++i) {
    SCOPED_TRACE(fmt::format("single-TTL run {}", i));
    ASSERT_TRUE(*single[i]) << single[i]->error().Message();
    const auto& hops = *(*single[i])->Hops;
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0]->TTL, hops_);
    EXPECT_EQ(hops[0]->IPAddress, target_);
    EXPECT_TRUE(hops[0]->IsDest);
    const double wantMs = 2.0 * hops_ * std::chrono::duration<double, std::milli>(delay_).count();
    EXPECT_GE(hops[0]->RTT, wantMs * 0.95);
    EXPECT_LE(hops[0]->RTT, wantMs + kConcurrentSlackMs);
  }
}

}  // namespace
}  // namespace trelvik::udp
