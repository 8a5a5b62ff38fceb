// TCP SYN traceroute against the network lab (run inside its client namespace by
// lab/run-in-client): the real kernels of the routers and the target answer the probes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tcp/tcpv4.h"
#include "testsupport/lab.h"

namespace trelvik::tcp {
namespace {

// Runs traceroutes against a live lab network and checks the reported hops against the topology
// that the lab's variables describe. Setup reads those variables afresh for each test, skips the
// test when the lab is down or altered, and selects IPv4. Tests then build a run from the selected
// addresses and compare its result with the same addresses, so the family must be chosen before
// either step. Round-trip times are judged against the configured link delay, with a tighter bound
// below than above.
class TCPLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = testsupport::ReadLabVars();
    if (!vars_.contains("TRV_LAB_TARGET4")) GTEST_SKIP() << "the lab is not up (lab/netlab up)";
    routers_ = std::stoi(vars_["TRV_LAB_ROUTERS"]);
    // The lab gives microseconds while hop RTTs are compared in milliseconds: 5000 becomes 5.0.
    delayMs_ = std::stod(vars_["TRV_LAB_DELAY_US"]) / 1000.0;
    useFamily("4");
    // An altered lab would not give the path the tests expect. An absent variable counts as off,
    // just like "0".
    for (const char* sw : {"TRV_LAB_SILENT", "TRV_LAB_PROHIBITED", "TRV_LAB_LOSS_PCT"}) {
      if (vars_.contains(sw) && vars_[sw] != "0") {
        GTEST_SKIP() << "the lab has a switch on (" << sw << "=" << vars_[sw] << ")";
      }
    }
  }

  // Probes the lab's IPv4 ("4") or IPv6 ("6") addresses from now on.
  void useFamily(const std::string& fam) {
    target_ = *IPAddr::Parse(vars_["TRV_LAB_TARGET" + fam]);
    client_ = *IPAddr::Parse(vars_["TRV_LAB_CLIENT" + fam]);
    // A test may change family several times, so the previous family's addresses must go first.
    hops_.clear();
    // The target has the last entry, so hops_[k - 1] is who should answer at TTL k. With 3 routers
    // this reads hops 1 to 4.
    for (int k = 1; k <= routers_ + 1; ++k) {
      hops_.push_back(*IPAddr::Parse(vars_[fmt::format("TRV_LAB_HOP{}_{}", k, fam)]));
    }
  }

  TCPv4 config(uint16_t port, bool paris, uint8_t minTTL, uint8_t maxTTL, Duration timeout = 1s) {
    return NewTCPv4(target_.AsSlice(), port, minTTL, maxTTL, 0ms, timeout, paris, false);
  }

  // Every router at its TTL and the target at TTL routers + 1, with round-trip times of
  // about two link delays per hop and at most `slackMs` above.
  void expectWholePath(const result::TracerouteRun& run, uint16_t port, int silentHop = 0,
                       double slackMs = 50) {
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, port);
    EXPECT_EQ(run.Source.IPAddress, client_);
    ASSERT_TRUE(run.Hops);
    // The count must hold before the loop indexes by k - 1. It also shows that a run allowed up to
    // TTL 30 ends its list at the target.
    ASSERT_EQ(run.Hops->size(), static_cast<size_t>(routers_ + 1));
    for (int k = 1; k <= routers_ + 1; ++k) {
      const result::TracerouteHop& hop = *(*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("TTL {}", k));
      EXPECT_EQ(hop.TTL, k);
      // A silent hop keeps its place and TTL but has no address and a zero RTT. TTLs start at 1,
      // so the default 0 matches none.
      if (k == silentHop) {
        EXPECT_FALSE(hop.IPAddress.IsValid());
        EXPECT_EQ(hop.RTT, 0);
        continue;
      }
      EXPECT_EQ(hop.IPAddress, hops_[k - 1]);
      EXPECT_EQ(hop.IsDest, k == routers_ + 1);
      // Never faster than the links allow; the upper bound leaves room for a busy machine.
      EXPECT_GE(hop.RTT, 2 * k * delayMs_ * 0.9);
      // With a 5 ms delay, TTL 3 should take about 30 ms: 27 to 80 ms passes with the default
      // slack.
      EXPECT_LE(hop.RTT, 2 * k * delayMs_ + slackMs);
    }
  }

  std::map<std::string, std::string> vars_;
  int routers_ = 0;
  double delayMs_ = 0;
  IPAddr target_;
  IPAddr client_;
  std::vector<IPAddr> hops_;
};

// User plus system time of the calling thread alone; work done on other threads is not counted.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

TEST_F(TCPLabTest, FindsEveryRouterAndTheTarget) {
  const uint16_t open = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_OPEN_TCP"]));
  const uint16_t closed = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_CLOSED_TCP"]));
  struct Case {
    const char* name;
    const char* family;
    uint16_t port;
    bool paris;
  };
  const Case cases[] = {
      {"open port, SYN-ACK", "4", open, false},
      {"open port, Paris mode", "4", open, true},
      {"closed port, RST", "4", closed, false},
      {"closed port, Paris mode", "4", closed, true},
      {"IPv6, open port, SYN-ACK", "6", open, false},
      {"IPv6, open port, Paris mode", "6", open, true},
      {"IPv6, closed port, RST", "6", closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFamily(c.family);
    TCPv4 cfg = config(c.port, c.paris, 1, 30);
    // Both clocks feed only the printed line below; no check depends on them.
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    auto run = cfg.Traceroute();
    const double cpu = cpuSeconds() - cpuStart;
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    ASSERT_TRUE(run) << run.error().Message();
    expectWholePath(*run, c.port);

    std::string hops;
    for (const auto& h : *run->Hops)
      hops += fmt::format(" {}:{}/{:.3f}ms", h->TTL, h->IPAddress, h->RTT);
    std::printf("[tcp lab] %s from %s:%u:%s | cpu %.2f ms, wall %.2f ms\n", c.name,
                run->Source.IPAddress.String().c_str(), run->Source.Port, hops.c_str(), cpu * 1000,
                std::chrono::duration<double, std::milli>(wall).count());
  }
}

TEST_F(TCPLabTest, SilentRouterLeavesAnEmptyHop) {
  // With a single router, TTL 2 would be the target itself.
  if (routers_ < 2) GTEST_SKIP() << "needs at least 2 routers";
  const uint16_t open = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_OPEN_TCP"]));
  // SetUp has skipped unless this variable is absent or "0", so the last argument is "0" either
  // way.
  testsupport::LabSwitch silent("silent", "2",
                                vars_.contains("TRV_LAB_SILENT") ? vars_["TRV_LAB_SILENT"] : "0");
  ASSERT_TRUE(silent.ok()) << "netlab set silent 2 failed";
  // Nobody answers at TTL 2, so a timeout below the default 1s keeps the wait short.
  TCPv4 cfg = config(open, false, 1, 30, 300ms);
  auto run = cfg.Traceroute();
  ASSERT_TRUE(run) << run.error().Message();
  expectWholePath(*run, open, /*silentHop=*/2);
}

TEST_F(TCPLabTest, ConcurrentRunsKeepTheirAnswersApart) {
  const uint16_t open = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_OPEN_TCP"]));
  const uint16_t closed = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_CLOSED_TCP"]));
  const uint8_t destTTL = static_cast<uint8_t>(routers_ + 1);
  struct Job {
    uint16_t port;
    bool paris;
    bool full;  // the whole path, else one probe at the target's TTL
  };
  std::vector<Job> jobs = {{open, false, true}, {open, true, true}, {closed, false, true}};
  // The two remainders mix ports and modes: i = 0 is open with Paris, 1 closed without, 2 open
  // without, 3 closed with.
  for (int i = 0; i < 10; ++i) jobs.push_back({i % 2 ? closed : open, i % 3 == 0, false});

  // Sized up front so each thread writes its own element without a lock, and preset to an error so
  // an unwritten slot fails the test.
  std::vector<Result<result::TracerouteRun>> runs(jobs.size(), Fail(errors::New("not run")));
  {
    // Leaving this block joins the threads, so every result is in place before the checks read it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run; the rest
      // outlives them.
      threads.emplace_back([&, i] {
        const Job& j = jobs[i];
        TCPv4 cfg =
            j.full ? config(j.port, j.paris, 1, 30) : config(j.port, j.paris, destTTL, destTTL);
        runs[i] = cfg.Traceroute();
      });
    }
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(fmt::format("job {} (port {}, {}, {})", i, jobs[i].port,
                             jobs[i].paris ? "paris" : "normal",
                             jobs[i].full ? "full" : "single TTL"));
    ASSERT_TRUE(runs[i]) << runs[i].error().Message();
    if (jobs[i].full) {
      // Runs at once share two loaded cores: a reader thread may wake late.
      expectWholePath(*runs[i], jobs[i].port, /*silentHop=*/0, /*slackMs=*/300);
      continue;
    }
    ASSERT_TRUE(runs[i]->Hops);
    // Equal minimum and maximum TTLs must yield exactly one hop, which has to be the target's own
    // answer and not another run's.
    ASSERT_EQ(runs[i]->Hops->size(), 1u);
    const result::TracerouteHop& hop = *runs[i]->Hops->front();
    EXPECT_EQ(hop.TTL, destTTL);
    EXPECT_EQ(hop.IPAddress, target_);
    EXPECT_TRUE(hop.IsDest);
    EXPECT_GE(hop.RTT, 2 * destTTL * delayMs_ * 0.9);
  }
}

}  // namespace
}  // namespace trelvik::tcp
