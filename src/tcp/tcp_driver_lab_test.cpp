// TCP SYN traceroute through the network filter driver (UseWindowsDriver) against the
// network lab over IPv4: every router and the target, answered by SYN-ACK on the open
// port and by RST on the closed one, in normal and Paris mode, and several runs at once.
// The driver is the platform's stand-in capturing in the lab's client namespace
// (lab/run-in-client); the process starts it once, as the programs do.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "packets/driver_source_sink.h"
#include "tcp/tcpv4.h"
#include "testsupport/lab.h"

namespace trelvik::tcp {
namespace {

// Settings come from the lab's environment variables, so the tests hold no addresses or hop counts
// of their own. Each test builds its TCPv4 with config and hands the finished run to expectPath,
// which compares it with those settings.
class TcpDriverLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip has to return before the parsing below: operator[] yields an empty string for a
    // name that is not set, and std::stoi throws on that.
    env_ = testsupport::ReadLabVars();
    if (const auto why = testsupport::LabUnusableReason(env_); !why.empty()) GTEST_SKIP() << why;
    auto started = packets::StartDriver();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    // Microseconds to milliseconds, the unit the RTT bounds in expectPath use: 1500 becomes 1.5.
    delayMs_ = std::stoi(env_["TRV_LAB_DELAY_US"]) / 1000.0;
    target_ = *IPAddr::Parse(env_["TRV_LAB_TARGET4"]);
    open_ = static_cast<uint16_t>(std::stoi(env_["TRV_LAB_OPEN_TCP"]));
    closed_ = static_cast<uint16_t>(std::stoi(env_["TRV_LAB_CLOSED_TCP"]));
  }

  TCPv4 config(uint16_t port, bool paris, uint8_t minTTL, uint8_t maxTTL) {
    return NewTCPv4(target_.AsSlice(), port, minTTL, maxTTL, 0ms, 1s, paris,
                    /*useWindowsDriver=*/true);
  }

  // The ASSERT lines return from this helper only; a caller that loops over cases carries on with
  // the next one.
  void expectPath(const result::TracerouteRun& run, uint16_t port, double slackMs) {
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, port);
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_EQ(static_cast<int>(run.Hops->size()), hops_);
    for (int k = 1; k <= hops_; ++k) {
      const auto& h = (*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("TTL {}", k));
      EXPECT_EQ(h->TTL, k);
      EXPECT_EQ(h->IPAddress, *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_4", k)]));
      EXPECT_EQ(h->IsDest, k == hops_);
      // The delay counts once per hop in each direction. With 5 ms per hop, TTL 3 is expected near
      // 30 ms, so the accepted range is 27 ms up to 30 ms plus slackMs.
      EXPECT_GE(h->RTT, 2.0 * k * delayMs_ * 0.9);
      EXPECT_LE(h->RTT, 2.0 * k * delayMs_ + slackMs);
    }
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  double delayMs_ = 0;
  IPAddr target_;
  uint16_t open_ = 0, closed_ = 0;
};

TEST_F(TcpDriverLabTest, FindsEveryRouterAndTheTarget) {
  struct Case {
    const char* name;
    uint16_t port;
    bool paris;
  };
  const Case cases[] = {
      {"open port, SYN-ACK", open_, false},
      {"open port, Paris mode", open_, true},
      {"closed port, RST", closed_, false},
      {"closed port, Paris mode", closed_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPv4 cfg = config(c.port, c.paris, 1, 30);
    auto run = cfg.Traceroute();
    ASSERT_TRUE(run) << run.error().Message();
    std::string hops;
    for (const auto& h : *run->Hops)
      hops += fmt::format(" {}:{}/{:.3f}ms", h->TTL, h->IPAddress.String(), h->RTT);
    std::printf("[tcp driver] %s:%s\n", c.name, hops.c_str());
    expectPath(*run, c.port, 50);
  }
}

TEST_F(TcpDriverLabTest, ConcurrentRunsKeepTheirAnswersApart) {
  const auto destTTL = static_cast<uint8_t>(hops_);
  struct Job {
    uint16_t port;
    bool paris;
    bool full;
  };
  std::vector<Job> jobs = {{open_, false, true}, {open_, true, true}, {closed_, false, true}};
  // Adds six single-TTL runs beside the three full ones. Even i takes the open port and odd i the
  // closed one; i = 0 and i = 3 use Paris mode, which gives one such run per port.
  for (int i = 0; i < 6; ++i) jobs.push_back({i % 2 ? closed_ : open_, i % 3 == 0, false});
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never reallocates under them.
  std::vector<Result<result::TracerouteRun>> runs(jobs.size(), Fail(errors::New("not run")));
  {
    // The jthread destructors join at the end of this scope, so every result is complete before
    // the checks below read it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // The index is captured by value because the loop changes i while the threads run.
      threads.emplace_back([&, i] {
        const Job& j = jobs[i];
        TCPv4 cfg =
            j.full ? config(j.port, j.paris, 1, 30) : config(j.port, j.paris, destTTL, destTTL);
        runs[i] = cfg.Traceroute();
      });
    }
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(
        fmt::format("job {} (port {}, {})", i, jobs[i].port, jobs[i].full ? "full" : "single TTL"));
    ASSERT_TRUE(runs[i]) << runs[i].error().Message();
    if (jobs[i].full) {
      // The upper bound is looser than in the sequential test, 300 ms instead of 50, because nine
      // runs compete for the machine. The lower bound stays the same.
      expectPath(*runs[i], jobs[i].port, 300);
    } else {
      ASSERT_EQ(runs[i]->Hops->size(), 1u);
      EXPECT_EQ((*runs[i]->Hops)[0]->IPAddress, target_);
      EXPECT_TRUE((*runs[i]->Hops)[0]->IsDest);
    }
  }
}

}  // namespace
}  // namespace trelvik::tcp
