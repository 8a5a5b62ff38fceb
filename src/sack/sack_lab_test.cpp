// SACK traceroute against the network lab, over IPv4 and IPv6: through the driver-backed
// packet source a run inside a real connection to the target's open port finds every router
// and the target, also when the target's service greets the connection first; a target with
// SACK switched off, a closed port and raw sockets give the errors a caller falls back on. Runs in
// the lab's client namespace (lab/run-in-client) with the lab's variables in the environment; the
// target setting it changes is restored at once.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ip.h"
#include "packets/driver_source_sink.h"
#include "sack/sack.h"
#include "testsupport/lab.h"

namespace trelvik::sack {
namespace {

// Sets net.ipv4.tcp_sack in the target's namespace; true on success.
bool setTargetSack(const std::string& ns, int value) {
  const std::string cmd = fmt::format(
      "timeout 10 nsenter --net=/run/netns/{} sysctl -qw net.ipv4.tcp_sack={}", ns, value);
  return std::system(cmd.c_str()) == 0;
}

// Switches SACK off in the target for the life of the object and back on afterwards.
class TargetSackOff {
 public:
  explicit TargetSackOff(std::string ns) : ns_(std::move(ns)) { ok_ = setTargetSack(ns_, 0); }
  ~TargetSackOff() { EXPECT_TRUE(setTargetSack(ns_, 1)) << "could not switch SACK back on"; }
  bool ok() const { return ok_; }

 private:
  std::string ns_;
  bool ok_ = false;
};

// How far above 2 * k link delays a hop's RTT may be: one run, and several at once.
constexpr double kSlackMs = 40;
constexpr double kConcurrentSlackMs = 300;

class SackLabTest : public ::testing::Test {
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
    useFamily("4");
    static const Result<void> started = packets::StartDriver();
    ASSERT_TRUE(started) << started.error().Message();
  }

  // Traces the lab's IPv4 ("4") or IPv6 ("6") addresses from now on.
  void useFamily(const std::string& fam) {
    fam_ = fam;
    target_ = *IPAddr::Parse(env_["TRV_LAB_TARGET" + fam]);
  }
  IPAddr hop(int k) { return *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_{}", k, fam_)]); }
  uint16_t port(const char* var) { return static_cast<uint16_t>(std::stoi(env_[var])); }

  // As the single-run dispatch fills it, with a shorter wait.
  Params params(uint16_t port, bool useDriver = true) {
    Params p;
    p.Target = AddrPort(target_, port);
    p.HandshakeTimeout = 2s;
    p.FinTimeout = 500s;
    p.ParallelParams.MinTTL = 1;
    p.ParallelParams.MaxTTL = 10;
    p.ParallelParams.TracerouteTimeout = 1s;
    p.ParallelParams.PollFrequency = 100ms;
    p.ParallelParams.SendDelay = 10ms;
    p.LoosenICMPSrc = true;
    p.UseWindowsDriver = useDriver;
    return p;
  }

  // Every router and then the target (at `dstPort`, the open port when 0), each at its
  // TTL. The RTT of hop k is at least 2 * k link delays and at most `slackMs` above that.
  void expectPath(const result::TracerouteRun& run, double slackMs, uint16_t dstPort = 0) {
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_EQ(static_cast<int>(run.Hops->size()), hops_);
    const int silent = std::stoi(env_["TRV_LAB_SILENT"]);
    for (int k = 1; k <= hops_; ++k) {
      const auto& h = (*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("hop {}", k));
      EXPECT_EQ(h->TTL, k);
      if (k == silent) continue;
      EXPECT_EQ(h->IPAddress, hop(k));
      EXPECT_EQ(h->IsDest, k == hops_);
      const double wantMs = 2.0 * k * std::chrono::duration<double, std::milli>(delay_).count();
      EXPECT_GE(h->RTT, wantMs * 0.95);
      EXPECT_LE(h->RTT, wantMs + slackMs);
    }
    EXPECT_EQ(run.Source.IPAddress, *IPAddr::Parse(env_["TRV_LAB_CLIENT" + fam_]));
    EXPECT_NE(run.Source.Port, 0);
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, dstPort != 0 ? dstPort : port("TRV_LAB_OPEN_TCP"));
  }

  // `n` runs with `p` at once, one thread each.
  static std::vector<Result<result::TracerouteRun>> runAtOnce(int n, const Params& p) {
    std::vector<std::optional<Result<result::TracerouteRun>>> runs(static_cast<size_t>(n));
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] { runs[i] = RunSackTraceroute(Background(), p); });
      }
    }
    std::vector<Result<result::TracerouteRun>> out;
    for (auto& r : runs) out.push_back(std::move(*r));
    return out;
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  Duration delay_{};
  std::string fam_;
  IPAddr target_;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

TEST_F(SackLabTest, FindsEveryRouterAndTheTarget) {
  for (const char* fam : {"4", "6"}) {
    SCOPED_TRACE(fmt::format("IPv{}", fam));
    useFamily(fam);
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto run = RunSackTraceroute(Background(), params(port("TRV_LAB_OPEN_TCP")));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    ASSERT_TRUE(run) << run.error().Message();
    std::printf("SACK run from %s port %u\n", run->Source.IPAddress.String().c_str(),
                run->Source.Port);
    for (const auto& h : *run->Hops) {
      std::printf("hop %2d  %-15s  %7.3f ms%s\n", h->TTL,
                  h->IPAddress.IsValid() ? h->IPAddress.String().c_str() : "*", h->RTT,
                  h->IsDest ? "  (target)" : "");
    }
    std::printf("one run: wall %.3f s, CPU %.3f s (user+system)\n", wall, cpu);
    expectPath(*run, kSlackMs);
  }
}

TEST_F(SackLabTest, ConcurrentRunsKeepTheirConnectionsApart) {
  for (const char* fam : {"4", "6"}) {
    SCOPED_TRACE(fmt::format("IPv{}", fam));
    useFamily(fam);
    const auto runs = runAtOnce(3, params(port("TRV_LAB_OPEN_TCP")));
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(fmt::format("run {}", i));
      ASSERT_TRUE(runs[i]) << runs[i].error().Message();
      expectPath(*runs[i], kConcurrentSlackMs);
    }
  }
}

TEST_F(SackLabTest, ServiceThatGreetsFirst) {
  // The target's service sends data before the probes arrive (as SSH and SMTP do), and
  // the client's system acknowledges it: neither is an answer nor a sign that the target
  // does not SACK. Several runs at once, so that greetings land while probes are out.
  if (env_["TRV_LAB_GREETING_TCP"].empty()) GTEST_SKIP() << "this lab has no greeting port";
  const uint16_t greeting = port("TRV_LAB_GREETING_TCP");
  const auto runs = runAtOnce(20, params(greeting));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(fmt::format("run {}", i));
    ASSERT_TRUE(runs[i]) << runs[i].error().Message();
    expectPath(*runs[i], kConcurrentSlackMs, greeting);
  }
}

// The one switch (net.ipv4.tcp_sack) turns SACK off for both families.
TEST_F(SackLabTest, TargetWithoutSackIsNotSupported) {
  for (const char* fam : {"4", "6"}) {
    SCOPED_TRACE(fmt::format("IPv{}", fam));
    useFamily(fam);
    const Params p = params(port("TRV_LAB_OPEN_TCP"));
    Result<result::TracerouteRun> run = Fail(errors::New("not run"));
    {
      TargetSackOff off(env_["TRV_LAB_TARGET_NS"]);
      ASSERT_TRUE(off.ok());
      run = RunSackTraceroute(Background(), p);
    }  // SACK back on before anything is checked
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(),
              fmt::format("sack traceroute failed: sack traceroute failed to read handshake: "
                          "sackDriver failed to handleHandshakeLayers: SACK not supported for "
                          "this target/source: SACK not supported by the target {} (missing "
                          "SACK-permitted option)",
                          p.Target));
    EXPECT_NE(errors::As<NotSupportedError>(run.error()), nullptr);
  }
}

TEST_F(SackLabTest, OutcomesACallerFallsBackOn) {
  struct Case {
    const char* name;
    const char* family;
    bool closedPort;
    bool useDriver;
    std::string wantPrefix;  // "{}" stands for the target
    bool notSupported;
  };
  const std::vector<Case> cases = {
      {"closed port", "4", true, true,
       "sack traceroute failed: SACK not supported for this target/source: sack traceroute "
       "failed to dial: failed to dial {}: ",
       true},
      {"raw sockets", "4", false, false,
       "sack traceroute failed: SACK not supported for this target/source: SACK traceroute is "
       "not supported on this platform",
       true},
      {"IPv6, closed port", "6", true, true,
       "sack traceroute failed: SACK not supported for this target/source: sack traceroute "
       "failed to dial: failed to dial {}: ",
       true},
      {"IPv6, raw sockets", "6", false, false,
       "sack traceroute failed: SACK not supported for this target/source: SACK traceroute is "
       "not supported on this platform",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFamily(c.family);
    const Params p =
        params(port(c.closedPort ? "TRV_LAB_CLOSED_TCP" : "TRV_LAB_OPEN_TCP"), c.useDriver);
    const std::string want = fmt::format(fmt::runtime(c.wantPrefix), p.Target);
    const auto start = std::chrono::steady_clock::now();
    auto run = RunSackTraceroute(Background(), p);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().Message().starts_with(want)) << run.error().Message();
    EXPECT_EQ(errors::As<NotSupportedError>(run.error()) != nullptr, c.notSupported);
    EXPECT_LT(took, 2s);  // none of these waits for replies
  }
}

}  // namespace
}  // namespace trelvik::sack
