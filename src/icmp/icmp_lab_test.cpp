// ICMP echo traceroute against the network lab (run inside its client namespace, see
// lab/run-in-client): every router and the target at their TTLs with round trips near
// twice the per-link delay per hop, a silent router as an empty hop, and many runs of
// one process at the same time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "icmp/icmp.h"
#include "testsupport/lab.h"

namespace trelvik::icmp {
namespace {

std::optional<std::string> env(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The lab as its environment describes it.
struct Lab {
  std::string prefix;
  int routers = 0;
  Duration delay{};  // per link, each way
  IPAddr client, target;
  std::vector<IPAddr> hops;  // hops[k-1]: the address hop k answers from

  static std::optional<Lab> Load() {
    Lab lab;
    auto prefix = env("TRV_LAB_PREFIX");
    auto routers = env("TRV_LAB_ROUTERS");
    auto delay = env("TRV_LAB_DELAY_US");
    auto client = env("TRV_LAB_CLIENT4");
    auto target = env("TRV_LAB_TARGET4");
    if (!prefix || !routers || !delay || !client || !target) return std::nullopt;
    lab.prefix = *prefix;
    lab.routers = std::atoi(routers->c_str());
    lab.delay = std::chrono::microseconds(std::atoll(delay->c_str()));
    lab.client = *IPAddr::Parse(*client);
    lab.target = *IPAddr::Parse(*target);
    for (int k = 1; k <= lab.routers + 1; ++k) {
      auto h = env(fmt::format("TRV_LAB_HOP{}_4", k));
      if (!h) return std::nullopt;
      lab.hops.push_back(*IPAddr::Parse(*h));
    }
    return lab;
  }

  // The switches as they are now (other tests may change them while this one runs).
  std::map<std::string, std::string> State() const { return testsupport::ReadLabVars(); }
};

Params labParams(const Lab& lab, uint8_t minTTL, uint8_t maxTTL) {
  Params p;
  p.Target = lab.target;
  p.ParallelParams.MinTTL = minTTL;
  p.ParallelParams.MaxTTL = maxTTL;
  p.ParallelParams.TracerouteTimeout = 1500ms;
  p.ParallelParams.PollFrequency = 100ms;
  p.ParallelParams.SendDelay = 10ms;
  return p;
}

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

class ICMPLab : public testing::Test {
 protected:
  void SetUp() override {
    auto lab = Lab::Load();
    if (!lab) {
      GTEST_SKIP() << "the lab's variables are missing: run through lab/run-in-client";
    }
    lab_ = *lab;
    auto st = lab_.State();
    if (st["TRV_LAB_LOSS_PCT"] != "0" || st["TRV_LAB_PROHIBITED"] != "0") {
      GTEST_SKIP() << "the lab has loss or a prohibited hop switched on by someone else";
    }
  }

  // True when another test has a router switched silent right now.
  bool someoneSilenced() { return std::atoi(lab_.State()["TRV_LAB_SILENT"].c_str()) != 0; }

  // Checks a full run: every router, then the target, and nothing after it.
  void expectPath(const result::TracerouteRun& run, int skipHop, bool checkRTT) {
    EXPECT_EQ(run.Source.IPAddress, lab_.client);
    EXPECT_EQ(run.Destination.IPAddress, lab_.target);
    EXPECT_EQ(run.Destination.Port, 0);
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_EQ(run.Hops->size(), lab_.hops.size());
    for (size_t i = 0; i < run.Hops->size(); ++i) {
      const auto& hop = (*run.Hops)[i];
      const int k = static_cast<int>(i) + 1;
      SCOPED_TRACE(fmt::format("hop {}", k));
      EXPECT_EQ(hop->TTL, k);
      EXPECT_EQ(hop->IsDest, k == lab_.routers + 1);
      if (k == skipHop) {
        EXPECT_FALSE(hop->IPAddress.IsValid()) << hop->IPAddress.String();
        continue;
      }
      EXPECT_EQ(hop->IPAddress, lab_.hops[i]);
      if (checkRTT) {
        // Hop k is k links away: 2k link delays, plus the helper's and our own overhead.
        const double want = 2.0 * k * std::chrono::duration<double, std::milli>(lab_.delay).count();
        EXPECT_GE(hop->RTT, want - 0.2);
        EXPECT_LE(hop->RTT, want + 25.0);
      }
    }
  }

  Lab lab_;
};

TEST_F(ICMPLab, FindsEveryRouterAndTheTarget) {
  if (someoneSilenced()) {
    GTEST_SKIP() << "another test has a router switched silent";
  }
  const double cpu0 = cpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  auto run = RunICMPTraceroute(Background(), labParams(lab_, 1, 10));
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuMs() - cpu0;
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  expectPath(*run, 0, true);

  for (const auto& hop : *run->Hops) {
    fmt::print("hop {} {} rtt {:.3f} ms{}\n", hop->TTL, hop->IPAddress.String(), hop->RTT,
               hop->IsDest ? " (destination)" : "");
  }
  fmt::print("one run: wall {:.1f} ms, CPU {:.2f} ms\n", wallMs, cpu);
}

TEST_F(ICMPLab, AnIPv4MappedTargetIsTracedAsItsIPv4Address) {
  if (someoneSilenced()) {
    GTEST_SKIP() << "another test has a router switched silent";
  }
  Params p = labParams(lab_, 1, 10);
  p.Target = *IPAddr::Parse("::ffff:" + lab_.target.String());
  auto run = RunICMPTraceroute(Background(), p);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  expectPath(*run, 0, false);  // the destination reported as the IPv4 address
}

// Raw sockets carry IPv6 as well: echo requests with a hop limit per probe, the routers'
// ICMPv6 time-exceeded messages and the target's echo reply through the raw ICMPv6 socket.
TEST_F(ICMPLab, FindsEveryRouterAndTheTargetOverIPv6) {
  if (someoneSilenced()) {
    GTEST_SKIP() << "another test has a router switched silent";
  }
  Params p = labParams(lab_, 1, 10);
  p.Target = *IPAddr::Parse(*env("TRV_LAB_TARGET6"));
  auto run = RunICMPTraceroute(Background(), p);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->Source.IPAddress, *IPAddr::Parse(*env("TRV_LAB_CLIENT6")));
  EXPECT_EQ(run->Destination.IPAddress, p.Target);
  ASSERT_TRUE(run->Hops.has_value());
  ASSERT_EQ(run->Hops->size(), lab_.hops.size());
  for (size_t i = 0; i < run->Hops->size(); ++i) {
    const auto& hop = (*run->Hops)[i];
    SCOPED_TRACE(fmt::format("hop {}", i + 1));
    EXPECT_EQ(hop->IPAddress, *IPAddr::Parse(*env(fmt::format("TRV_LAB_HOP{}_6", i + 1))));
    EXPECT_EQ(hop->IsDest, i + 1 == lab_.hops.size());
    EXPECT_GT(hop->RTT, 0);
  }
}

TEST_F(ICMPLab, SilentRouterLeavesAnEmptyHop) {
  // Use a silent router someone else switched on; otherwise switch router 2 silent and
  // switch it back afterwards.
  int silent = std::atoi(lab_.State()["TRV_LAB_SILENT"].c_str());
  bool mine = false;
  if (silent == 0) {
    if (lab_.routers < 2) {
      GTEST_SKIP() << "the lab has fewer than 2 routers";
    }
    ASSERT_TRUE(testsupport::NetlabSet("silent 2"))
        << "netlab set silent 2 failed (" << testsupport::NetlabPath() << ")";
    silent = 2;
    mine = true;
  }
  struct restore {
    bool on;
    ~restore() {
      if (on) {
        EXPECT_TRUE(testsupport::NetlabSet("silent 0")) << "could not switch the silent router off";
      }
    }
  } restoreSilent{mine};

  auto run = RunICMPTraceroute(Background(), labParams(lab_, 1, 10));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  expectPath(*run, silent, false);
}

TEST_F(ICMPLab, ConcurrentRunsKeepTheirAnswersApart) {
  if (someoneSilenced()) {
    GTEST_SKIP() << "another test has a router switched silent";
  }
  constexpr int kFull = 3, kSingle = 10;
  const auto destTTL = static_cast<uint8_t>(lab_.routers + 1);
  std::vector<Result<result::TracerouteRun>> full(kFull, Fail(errors::New("not run")));
  std::vector<Result<result::TracerouteRun>> single(kSingle, Fail(errors::New("not run")));
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kFull; ++i) {
      runs.emplace_back(
          [&, i] { full[i] = RunICMPTraceroute(Background(), labParams(lab_, 1, 10)); });
    }
    for (int i = 0; i < kSingle; ++i) {
      runs.emplace_back([&, i] {
        single[i] = RunICMPTraceroute(Background(), labParams(lab_, destTTL, destTTL));
      });
    }
  }
  for (int i = 0; i < kFull; ++i) {
    SCOPED_TRACE(fmt::format("full run {}", i));
    ASSERT_TRUE(full[i].has_value()) << full[i].error().Message();
    expectPath(*full[i], 0, false);
  }
  for (int i = 0; i < kSingle; ++i) {
    SCOPED_TRACE(fmt::format("single-TTL run {}", i));
    ASSERT_TRUE(single[i].has_value()) << single[i].error().Message();
    ASSERT_EQ(single[i]->Hops->size(), 1u);
    const auto& hop = single[i]->Hops->front();
    EXPECT_EQ(hop->TTL, destTTL);
    EXPECT_EQ(hop->IPAddress, lab_.target);
    EXPECT_TRUE(hop->IsDest);
    EXPECT_GT(hop->RTT, 0.0);
  }
}

}  // namespace
}  // namespace trelvik::icmp
