// The text form behind a router that refuses to forward (the lab's prohibited switch):
// every packet method, over raw sockets and the driver path, marks that hop `!X` and the
// view ends there, as traceroute's does.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "testsupport/lab.h"

namespace trelvik::cmd {
namespace {

TEST(CmdLab, AProhibitingRouterIsMarkedAndEndsTheTextView) {
  // Skips when the lab's variables are unusable, since the switch, the port and the targets below
  // are all read from them.
  auto env = testsupport::ReadLabVars();
  if (const std::string why = testsupport::LabUnusableReason(env); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr int kProhibited = 2;
  testsupport::LabSwitch prohibited("prohibited", std::to_string(kProhibited),
                                    env["TRV_LAB_PROHIBITED"]);
  ASSERT_TRUE(prohibited.ok()) << "netlab set prohibited " << kProhibited << " failed";

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string family;  // "4" or "6"
  };
  const std::string openTCP = env["TRV_LAB_OPEN_TCP"];
  const std::vector<Case> cases = {
      {"udp", {"-P", "udp"}, "4"},
      {"udp v6", {"-P", "udp", "--ipv6"}, "6"},
      {"icmp", {"-P", "icmp"}, "4"},
      {"icmp v6", {"-P", "icmp", "--ipv6"}, "6"},
      {"tcp syn", {"-P", "tcp", "-p", openTCP}, "4"},
      {"udp, driver", {"-P", "udp", "--windows-driver"}, "4"},
      {"icmp, driver", {"-P", "icmp", "--windows-driver"}, "4"},
      {"tcp syn, driver", {"-P", "tcp", "-p", openTCP, "--windows-driver"}, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The TTL limit of 6 lies well past hop 2, so a view that stops at 2 does so because of the
    // refusal and not because the limit was reached.
    std::vector<std::string> args = {
        "trelvik-traceroute", "--format", "text", "-q", "2", "-Q", "1", "-m", "6",
        "--timeout",          "500"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The target follows the flags and must match the family they ask for: the cases of family "6"
    // also pass --ipv6.
    args.push_back(env["TRV_LAB_TARGET" + c.family]);
    StringOutput out, err;
    Environment run = PlainEnvironment(out, err);
    ASSERT_EQ(cmd::Run(args, run), 0) << err.str();

    // Ordered by TTL, so that rbegin() below is the last hop shown.
    std::map<int, std::string> lines;  // TTL -> its line
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      int ttl = 0;
      if (line.size() > 3 && line[2] == ' ' && std::sscanf(line.c_str(), "%d", &ttl) == 1) {
        lines[ttl] = line;
      }
    }
    const std::string hop = env[fmt::format("TRV_LAB_HOP{}_{}", kProhibited, c.family)];
    // Asserted before the map is indexed, since operator[] would insert an empty line for a
    // missing TTL and the check of the last key would then pass.
    ASSERT_TRUE(lines.contains(kProhibited)) << out.str();
    EXPECT_NE(lines[kProhibited].find(hop), std::string::npos) << lines[kProhibited];
    EXPECT_NE(lines[kProhibited].find(" !X"), std::string::npos) << lines[kProhibited];
    EXPECT_EQ(lines.rbegin()->first, kProhibited) << out.str();
    EXPECT_EQ(lines[1].find('!'), std::string::npos) << lines[1];
  }
}

}  // namespace
}  // namespace trelvik::cmd
