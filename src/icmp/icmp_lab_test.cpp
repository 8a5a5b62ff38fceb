// ICMP echo traceroute against the network lab (run inside its client namespace, see
// lab/run-in-client): every router and the target at their TTLs with round trips near
// twice the per-link delay per hop, Paris-mode runs keeping one checksum on the wire, a
// silent router as an empty hop, and many runs of one process at the same time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "icmp/icmp.h"
#include "icmp/ping.h"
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

// The ICMP checksums of the echo requests to `target` a packet socket on interface
// `ifname` has seen leave since it was opened (at most 10000 packets read).
class EchoChecksums {
 public:
  EchoChecksums(const std::string& ifname, const IPAddr& target) : target_(target) {
    sock_.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (sock_.Valid() &&
        (sll.sll_ifindex == 0 ||
         ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)) {
      sock_.Close();
    }
  }
  bool ok() const { return sock_.Valid(); }

  // The checksum of each echo request read, in order.
  std::vector<uint16_t> Read() {
    std::vector<uint16_t> out;
    for (int i = 0; i < 10000; ++i) {
      uint8_t p[128];
      const ssize_t n = ::recv(sock_.Get(), p, sizeof p, 0);
      if (n < 0) break;
      const bool v6 = target_.Is6();
      const size_t at = v6 ? 40 : (p[0] & 0x0f) * 4u;
      if (static_cast<size_t>(n) < at + 8 || (p[0] >> 4) != (v6 ? 6 : 4)) continue;
      const bool echo = v6 ? p[6] == 58 && p[at] == 128 : p[9] == 1 && p[at] == 8;
      const auto dst =
          v6 ? std::span<const uint8_t>(p + 24, 16) : std::span<const uint8_t>(p + 16, 4);
      if (!echo || IPAddr::FromSlice(dst) != target_) continue;
      out.push_back(static_cast<uint16_t>((p[at + 2] << 8) | p[at + 3]));
    }
    return out;
  }

 private:
  UniqueFd sock_;
  IPAddr target_;
};

// A Paris-mode run finds every router and the target over either family, through raw
// sockets and through ping sockets, and every echo request it sent carries one checksum
// on the wire; a default run beside it shows another checksum for every TTL.
TEST_F(ICMPLab, ParisRunsFindEveryHopWithOneChecksum) {
  if (someoneSilenced()) {
    GTEST_SKIP() << "another test has a router switched silent";
  }
  struct Case {
    const char* name;
    bool v6;
    bool ping;
  };
  for (const Case& c :
       {Case{"IPv4 raw", false, false}, Case{"IPv6 raw", true, false},
        Case{"IPv4 ping socket", false, true}, Case{"IPv6 ping socket", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string fam = c.v6 ? "6" : "4";
    Params p = labParams(lab_, 1, 10);
    p.Target = *IPAddr::Parse(*env("TRV_LAB_TARGET" + fam));
    for (bool paris : {true, false}) {
      SCOPED_TRACE(paris ? "paris" : "default");
      EchoChecksums wire(*env("TRV_LAB_CLIENT_IF"), p.Target);
      ASSERT_TRUE(wire.ok()) << "packet socket: " << strerror(errno);
      p.Paris = paris;
      auto run = c.ping ? RunPingTraceroute(Background(), p) : RunICMPTraceroute(Background(), p);
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      ASSERT_TRUE(run->Hops.has_value());
      ASSERT_EQ(run->Hops->size(), lab_.hops.size());
      for (size_t i = 0; i < run->Hops->size(); ++i) {
        const auto& hop = (*run->Hops)[i];
        SCOPED_TRACE(fmt::format("hop {}", i + 1));
        EXPECT_EQ(hop->IPAddress,
                  *IPAddr::Parse(*env(fmt::format("TRV_LAB_HOP{}_{}", i + 1, fam))));
        EXPECT_EQ(hop->IsDest, i + 1 == lab_.hops.size());
      }
      const std::vector<uint16_t> sums = wire.Read();
      // At least one request per hop left (the run may stop sending once the target has
      // answered).
      EXPECT_GE(sums.size(), lab_.hops.size());
      const std::set<uint16_t> distinct(sums.begin(), sums.end());
      fmt::print("[icmp lab] {} {}: {} echo requests, {} checksum(s), first {:#06x}\n", c.name,
                 paris ? "paris" : "default", sums.size(), distinct.size(),
                 sums.empty() ? 0 : sums.front());
      if (paris) {
        EXPECT_EQ(distinct.size(), 1u);
      } else {
        EXPECT_EQ(distinct.size(), sums.size());  // one per TTL
      }
    }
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
