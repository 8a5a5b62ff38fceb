// The reading of the path against the lab's own faults: each situation the lab can make
// (a router that never answers or limits its answers, loss from a link on, loss on the
// last link, a router rewriting our source address) gives its finding and no other, a
// clean path gives none, and the report keeps the path's true length when probes to the
// target's TTL are lost.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "testsupport/lab.h"

namespace trelvik::cmd {
namespace {

// (kind, TTL) of every finding of one request.
using Findings = std::set<std::pair<std::string, int>>;

std::string request(std::vector<std::string> args) {
  StringOutput out, err;
  Environment env = PlainEnvironment(out, err);
  args.insert(args.begin(), "trelvik-traceroute");
  EXPECT_EQ(cmd::Run(args, env), 0) << err.str();
  return out.str();
}

TEST(CmdLab, TheReadingNamesEachFaultOfTheLab) {
  auto env = testsupport::ReadLabVars();
  if (const std::string why = testsupport::LabUnusableReason(env); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const int hops = std::stoi(env["TRV_LAB_HOPS"]);
  // UDP probes unless a case names its method.
  const std::vector<std::string> udp;
  // The ICMP errors from beyond a NAT quote the rewritten source: the UDP, ICMP and TCP
  // SYN methods drop them as not theirs, the SACK method (which accepts another quoted
  // source) keeps them. On Linux it runs through the driver stand-in.
  const std::vector<std::string> sack = {
      "-P", "tcp", "-p", env["TRV_LAB_OPEN_TCP"], "--tcp-method", "sack", "--windows-driver"};
  struct Case {
    std::string name;
    std::string what, value, off;  // the lab switch (`netlab set <what> <value>`), none if empty
    Findings must;                 // findings the case must give
    Findings may;                  // findings it may give besides (chance decides)
    std::vector<std::string> method;
  };
  const std::vector<Case> cases = {
      {"clean path", "", "", "", {}, {}, udp},
      {"clean path, SACK", "", "", "", {}, {}, sack},
      {"a router that never answers", "silent", "2", "0", {{"answer_limit", 2}}, {}, udp},
      // Twenty probes reach it at once; it answers a burst of 3.
      {"a router limiting its ICMP answers", "limited", "3", "0", {{"answer_limit", 3}}, {}, udp},
      {"loss from link 3 on",
       "loss",
       "3 40",
       "off",
       {{"path_loss", 3}},
       {{"true_distance", hops}},
       udp},
      // Where probes to the target's TTL can be lost, a run may meet the target later: the
      // true distance is then named too.
      {"loss on the last link",
       "loss",
       fmt::format("{} 30", hops),
       "off",
       {{"true_distance", hops}},
       {{"path_loss", hops}},
       udp},
      // Router 2 rewrites the source; router 3 is the first to quote the rewritten one.
      {"NAT at one router", "nat", "2", "0", {{"nat", 3}}, {}, sack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::LabSwitch> sw;
    if (!c.what.empty()) {
      sw.emplace(c.what, c.value, c.off);
      ASSERT_TRUE(sw->ok()) << "netlab set " << c.what << " " << c.value << " failed";
    }
    std::vector<std::string> args = c.method;
    args.insert(args.end(), {"-q", "20", "-Q", "10", "-m", "8", "--timeout", "500", "--analysis",
                             env["TRV_LAB_TARGET4"]});
    const std::string text = request(args);
    const nlohmann::json doc = nlohmann::json::parse(text);
    Findings found;
    for (const auto& f : doc["analysis"]) found.insert({f["kind"], f["ttl"].get<int>()});
    for (const auto& f : c.must) {
      EXPECT_TRUE(found.contains(f)) << f.first << " at " << f.second << "\n" << doc["analysis"];
    }
    for (const auto& f : found) {
      EXPECT_TRUE(c.must.contains(f) || c.may.contains(f))
          << "unexpected " << f.first << " at " << f.second << "\n"
          << doc["analysis"];
    }
  }
}

TEST(CmdLab, TheReportKeepsThePathsLengthWhenTheLastLinkLoses) {
  auto env = testsupport::ReadLabVars();
  if (const std::string why = testsupport::LabUnusableReason(env); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const int hops = std::stoi(env["TRV_LAB_HOPS"]);
  testsupport::LabSwitch loss("loss", fmt::format("{} 5", hops), "off");
  ASSERT_TRUE(loss.ok());
  const std::string report = request({"--format", "report", "-q", "30", "-Q", "0", "-m", "8",
                                      "--timeout", "500", env["TRV_LAB_TARGET4"]});
  EXPECT_NE(report.find(fmt::format("destination at hop {}", hops)), std::string::npos) << report;
  std::map<int, std::string> rows;  // TTL -> its row
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    int ttl = 0;
    if (line.size() > 3 && line[0] == ' ' && std::sscanf(line.c_str(), "%d", &ttl) == 1) {
      rows[ttl] = line;
    }
  }
  ASSERT_FALSE(rows.empty()) << report;
  EXPECT_EQ(rows.rbegin()->first, hops) << report;
  EXPECT_NE(rows[hops].find(env["TRV_LAB_TARGET4"]), std::string::npos) << report;
  for (int k = 1; k < hops; ++k) {
    EXPECT_NE(rows[k].find(env[fmt::format("TRV_LAB_HOP{}_4", k)]), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace trelvik::cmd
