// Two processes on the client tracing two different lab targets with ICMP echo at the
// same time, over raw sockets and through the network filter driver: each sees the
// other's echo replies and time-exceeded messages, and each must still report only its
// own path. The processes are fresh copies of this program (see selfProcess), each
// running one trace and printing its hops.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "icmp/icmp.h"
#include "icmp/self_process_testing.h"
#include "packets/driver_source_sink.h"
#include "testsupport/lab.h"

namespace trelvik::icmp {
namespace {

// The child's orders, in its environment: the target, "1" to go through the driver, and
// the moment (steady clock, nanoseconds) at which the children start probing.
constexpr const char* kTargetEnv = "TRV_ICMP_CHILD_TARGET";
constexpr const char* kDriverEnv = "TRV_ICMP_CHILD_DRIVER";
constexpr const char* kStartEnv = "TRV_ICMP_CHILD_START_NS";

// The child: one trace, printed as "hop <ttl> <address or -> <1 when destination>" lines
// and a closing "end", or one "error <message>" line. Does nothing in a normal test run.
TEST(DISABLED_ICMPProcessChild, Trace) {
  const char* target = std::getenv(kTargetEnv);
  if (target == nullptr) return;
  const char* driver = std::getenv(kDriverEnv);
  const char* startNs = std::getenv(kStartEnv);
  ASSERT_TRUE(driver != nullptr && startNs != nullptr);
  const bool useDriver = std::string_view(driver) == "1";
  const SteadyTime start{std::chrono::nanoseconds(std::atoll(startNs))};
  if (useDriver) {
    auto started = packets::StartDriver();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }
  if (start - std::chrono::steady_clock::now() < 5s) std::this_thread::sleep_until(start);

  Params p;
  p.Target = *IPAddr::Parse(target);
  p.ParallelParams.MinTTL = 1;
  p.ParallelParams.MaxTTL = 10;
  p.ParallelParams.TracerouteTimeout = 1500ms;
  p.ParallelParams.PollFrequency = 100ms;
  p.ParallelParams.SendDelay = 10ms;
  p.UseWindowsDriver = useDriver;
  auto run = RunICMPTraceroute(Background(), p);
  if (!run) {
    std::printf("error %s\n", run.error().Message().c_str());
  } else {
    for (const auto& h : *run->Hops) {
      std::printf("hop %d %s %d\n", h->TTL,
                  h->IPAddress.IsValid() ? h->IPAddress.String().c_str() : "-", h->IsDest ? 1 : 0);
    }
    std::printf("end\n");
  }
  std::fflush(stdout);
}

struct hopLine {
  int ttl = 0;
  std::string addr;  // "-" when nothing answered
  bool isDest = false;
};

// The hops a child printed, or a message saying why there are none.
std::variant<std::vector<hopLine>, std::string> parseChild(const std::string& out) {
  std::istringstream in(out);
  std::vector<hopLine> hops;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("error ")) return line;
    if (line == "end") return hops;
    if (!line.starts_with("hop ")) continue;  // the test framework's own lines
    std::istringstream words(line.substr(4));
    hopLine h;
    int dest = 0;
    if (!(words >> h.ttl >> h.addr >> dest)) return "unreadable line: " + line;
    h.isDest = dest == 1;
    hops.push_back(h);
  }
  return "no end line in: " + out;
}

class ICMPProcessesLab : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (env_.empty() || std::getenv("TRV_LAB_TARGET4") == nullptr) {
      GTEST_SKIP()
          << "the lab is not up or this is not its client namespace (use lab/run-in-client)";
    }
    for (const char* sw : {"TRV_LAB_SILENT", "TRV_LAB_PROHIBITED", "TRV_LAB_LOSS_PCT"}) {
      if (env_[sw] != "0") GTEST_SKIP() << "another test has a lab switch on (" << sw << ")";
    }
  }

  std::map<std::string, std::string> env_;
};

TEST_F(ICMPProcessesLab, TwoProcessesTracingTwoTargetsEachReportTheirOwnPath) {
  // One traces the lab's target, the other router 2. The router's echo replies come back
  // sooner than the first process's own answers from hop 2 on, so a process taking the
  // other's replies for its own ends its path early, at the other's destination.
  struct trace {
    std::string target;
    int destHop;
  };
  const std::vector<trace> traces = {{env_["TRV_LAB_TARGET4"], std::stoi(env_["TRV_LAB_HOPS"])},
                                     {env_["TRV_LAB_HOP2_4"], 2}};
  constexpr int kRounds = 6;  // alternately over raw sockets and through the driver
  for (int round = 0; round < kRounds; ++round) {
    const bool useDriver = round % 2 == 1;
    SCOPED_TRACE(fmt::format("round {} ({})", round, useDriver ? "driver" : "raw sockets"));
    // Both start probing at one moment, once both programs are up.
    const auto start = std::chrono::steady_clock::now() + 1500ms;
    std::vector<selfProcess> children;
    for (const auto& t : traces) {
      auto child = selfProcess::Start(
          {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ICMPProcessChild.Trace"},
          {fmt::format("{}={}", kTargetEnv, t.target),
           fmt::format("{}={}", kDriverEnv, useDriver ? 1 : 0),
           fmt::format("{}={}", kStartEnv, start.time_since_epoch().count())});
      ASSERT_TRUE(child.has_value()) << child.error().Message();
      children.push_back(std::move(*child));
    }
    for (size_t i = 0; i < traces.size(); ++i) {
      const trace& t = traces[i];
      SCOPED_TRACE("tracing " + t.target);
      auto out = children[i].Finish(30s);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      auto parsed = parseChild(*out);
      ASSERT_TRUE(std::holds_alternative<std::vector<hopLine>>(parsed))
          << std::get<std::string>(parsed);
      const auto& got = std::get<std::vector<hopLine>>(parsed);
      std::string shown;
      for (const auto& h : got) {
        shown += fmt::format(" {}:{}{}", h.ttl, h.addr, h.isDest ? "(destination)" : "");
      }
      SCOPED_TRACE("hops" + shown);
      // The path ends at this process's own target, at its hop number, and every hop
      // before it is the lab router at that distance.
      ASSERT_EQ(static_cast<int>(got.size()), t.destHop);
      for (int k = 1; k <= t.destHop; ++k) {
        const hopLine& h = got[static_cast<size_t>(k - 1)];
        EXPECT_EQ(h.ttl, k);
        EXPECT_EQ(h.isDest, k == t.destHop) << "hop " << k;
        EXPECT_EQ(h.addr, k == t.destHop ? t.target : env_[fmt::format("TRV_LAB_HOP{}_4", k)])
            << "hop " << k;
      }
    }
  }
}

}  // namespace
}  // namespace trelvik::icmp
