// A request without end-to-end probes (-Q 0) against the lab's loss-free path ends as soon as
// every TTL up to the target has answered, instead of at its runs' deadline (the timeout plus a
// send delay per TTL), and its document is the one a run to the deadline gives on this path:
// every router and the target at its TTL, in every run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "testsupport/lab.h"

namespace trelvik::cmd {
namespace {

TEST(FastFinishLab, ARunEndsWithItsLastAnswerAndKeepsItsDocument) {
  const std::map<std::string, std::string> lab = testsupport::ReadLabVars();
  if (const std::string why = testsupport::LabUnusableReason(lab); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string target = lab.at("TRV_LAB_TARGET4");
  const int hops = std::stoi(lab.at("TRV_LAB_HOPS"));
  const double linkMs = std::stoi(lab.at("TRV_LAB_DELAY_US")) / 1000.0;
  ASSERT_GT(hops, 1);

  for (const std::string protocol : {"udp", "icmp"}) {
    SCOPED_TRACE(protocol);
    // Three runs at once, probes 50 ms apart (the default), up to TTL 30: each run's deadline
    // is 3 s + 30 x 50 ms = 4.5 s. The target's probe goes out (hops - 1) x 50 ms after the
    // first and is answered one round trip later, 10 ms on this path.
    const std::vector<std::string> args = {
        "trelvik-traceroute", "-P", protocol, "-q", "3", "-Q", "0", "--timeout", "3000", target};
    StringOutput out, err;
    Environment env = PlainEnvironment(out, err);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cmd::Run(args, env), 0) << err.str();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.str(), "");
    // The last answer comes at about 210 ms; a few round trips and the start-up of the
    // request on a loaded machine on top stay well below 0.5 s, and far below 4.5 s.
    EXPECT_LT(took.count(), 0.5);

    const nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["protocol"], protocol);
    const auto& runs = doc["traceroute"]["runs"];
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
      EXPECT_EQ(run["destination"]["ip_address"], target);
      // Exactly the path, ending at the target: no TTL past it, none missing before it.
      ASSERT_EQ(run["hops"].size(), static_cast<size_t>(hops));
      for (int k = 1; k <= hops; ++k) {
        SCOPED_TRACE(fmt::format("hop {}", k));
        const auto& hop = run["hops"][k - 1];
        nlohmann::json want = {{"ttl", k},
                               {"ip_address", lab.at(fmt::format("TRV_LAB_HOP{}_4", k))},
                               {"rtt", hop["rtt"]},
                               {"reachable", true}};
        EXPECT_EQ(hop, want);
        // A reply matched to its own probe: at least the round trip over k links.
        EXPECT_GE(hop["rtt"].get<double>(), 2 * k * linkMs * 0.95);
      }
    }
    EXPECT_EQ(doc["traceroute"]["hop_count"],
              nlohmann::json({{"avg", hops}, {"min", hops}, {"max", hops}}));
    EXPECT_EQ(doc["e2e_probe"]["packets_sent"], 0);
  }
}

}  // namespace
}  // namespace trelvik::cmd
