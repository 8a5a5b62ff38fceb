// What routers say about themselves in ICMP extensions, end to end in the lab. With the
// lab's extension switch on, the Linux routers append interface information to their time
// exceeded messages: every router hop of every raw method, and of the driver path, must
// name the interface the probe came in on with the MTU, ifindex and address `ip link` and
// `ip addr` give for it; with the switch off no hop carries anything and the path is the
// same. Then lab/forge, standing in for a silenced first router, answers as an MPLS router
// would, and the hop shows its label stack. Runs in the lab's client namespace
// (lab/run-in-client); switches are put back as they were.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ip.h"
#include "packets/driver_source_sink.h"
#include "result/result.h"
#include "testsupport/lab.h"
#include "traceroute/traceroute.h"

namespace trelvik::traceroute {
namespace {

struct Method {
  std::string name, protocol, method;
  bool driver = false;
  bool v6 = false;
};

const Method kMethods[] = {
    {"udp", "udp", "", false, false},           {"udp v6", "udp", "", false, true},
    {"icmp", "icmp", "", false, false},         {"icmp v6", "icmp", "", false, true},
    {"tcp syn", "tcp", "syn", false, false},    {"udp driver", "udp", "", true, false},
    {"icmp driver v6", "icmp", "", true, true}, {"tcp syn driver", "tcp", "syn", true, false},
};

// The output of a shell command, or nothing when it fails.
std::optional<std::string> output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// One interface as `ip -o link` shows it in a router's namespace.
struct Link {
  uint32_t ifindex = 0;
  uint32_t mtu = 0;
};
std::optional<Link> linkOf(const std::string& ns, const std::string& dev) {
  // "2: trv-l2b@if3: <...> mtu 1500 qdisc ..."
  auto out = output(fmt::format("ip -n {} -o link show dev {} 2>/dev/null", ns, dev));
  if (!out) return std::nullopt;
  Link l;
  l.ifindex = static_cast<uint32_t>(std::stoul(*out));
  const size_t at = out->find(" mtu ");
  if (at == std::string::npos) return std::nullopt;
  l.mtu = static_cast<uint32_t>(std::stoul(out->substr(at + 5)));
  return l;
}

Result<result::Results> trace(const Method& m, std::map<std::string, std::string>& env) {
  TracerouteParams p;
  p.Hostname = env[m.v6 ? "TRV_LAB_TARGET6" : "TRV_LAB_TARGET4"];
  p.Port = m.protocol == "tcp" ? std::stoi(env["TRV_LAB_OPEN_TCP"]) : 0;
  p.Protocol = m.protocol;
  p.TCPMethod = m.method;
  p.UseWindowsDriver = m.driver;
  p.WantV6 = m.v6;
  p.MinTTL = 1;
  p.MaxTTL = 8;
  p.Delay = 10;
  p.Timeout = std::chrono::milliseconds(700);
  p.TracerouteQueries = 1;
  p.E2eQueries = 0;
  return NewTraceroute()->RunTraceroute(Background(), p);
}

class ExtensionsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (std::string why = testsupport::LabUnusableReason(env_); !why.empty()) {
      GTEST_SKIP() << why;
    }
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    prefix_ = env_["TRV_LAB_PREFIX"];
    static const Result<void> started = packets::StartDriver();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  // The run's hops, checked to be the lab's path: hop k at its lab address, the target last.
  std::vector<result::HopPtr> pathOf(const Method& m) {
    auto doc = trace(m, env_);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    if (!doc || !doc->Traceroute.Runs || doc->Traceroute.Runs->size() != 1) return {};
    const auto& hops = doc->Traceroute.Runs->front().Hops;
    EXPECT_TRUE(hops.has_value());
    if (!hops || static_cast<int>(hops->size()) != hops_) {
      ADD_FAILURE() << "the run did not end at the target's hop " << hops_;
      return {};
    }
    for (int k = 1; k <= hops_; ++k) {
      const result::TracerouteHop& h = *(*hops)[k - 1];
      EXPECT_EQ(h.IPAddress.Unmap().String(),
                env_[fmt::format("TRV_LAB_HOP{}_{}", k, m.v6 ? 6 : 4)])
          << "hop " << k;
      EXPECT_EQ(h.IsDest, k == hops_) << "hop " << k;
    }
    return *hops;
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  std::string prefix_;
};

TEST_F(ExtensionsLab, EveryRouterHopNamesItsIncomingInterface) {
  // What each router's incoming interface is, before anything is switched.
  std::vector<Link> links;
  for (int k = 1; k < hops_; ++k) {
    auto l = linkOf(fmt::format("{}r{}", prefix_, k), fmt::format("{}l{}b", prefix_, k));
    ASSERT_TRUE(l.has_value()) << "ip link of r" << k;
    links.push_back(*l);
  }
  testsupport::LabSwitch on("extensions", "on", "off");
  ASSERT_TRUE(on.ok()) << "netlab set extensions on failed";
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const std::vector<result::HopPtr> hops = pathOf(m);
    if (hops.empty()) continue;
    for (int k = 1; k < hops_; ++k) {
      SCOPED_TRACE(fmt::format("hop {}", k));
      const result::TracerouteHop& h = *hops[k - 1];
      ASSERT_TRUE(h.Extensions.Present);
      EXPECT_TRUE(h.Extensions.ChecksumValid);
      EXPECT_TRUE(h.Extensions.MPLS.empty());
      EXPECT_TRUE(h.Extensions.Other.empty());
      ASSERT_EQ(h.Extensions.Interfaces.size(), 1u);
      const result::InterfaceInfo& i = h.Extensions.Interfaces.front();
      EXPECT_EQ(i.Role, result::InterfaceRole::kIncoming);
      EXPECT_EQ(i.Name, fmt::format("{}l{}b", prefix_, k));
      EXPECT_EQ(i.MTU, links[k - 1].mtu);
      EXPECT_EQ(i.IfIndex, links[k - 1].ifindex);
      EXPECT_EQ(i.Address, h.IPAddress);
    }
    // The target is no router: its answer carries nothing.
    EXPECT_FALSE(hops.back()->Extensions.Present);
  }
}

TEST_F(ExtensionsLab, SwitchedOffNothingIsShown) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    for (const result::HopPtr& h : pathOf(m)) {
      EXPECT_FALSE(h->Extensions.Present) << "hop " << h->TTL;
      EXPECT_TRUE(h->ICMPExtensions.empty()) << "hop " << h->TTL;
    }
  }
}

std::string forgePath() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "lab" / "forge")
      .lexically_normal()
      .string();
}

// The first router silenced and lab/forge answering in its place as an MPLS router: hop 1
// shows the forger's label stack, every other hop is the lab's as ever.
TEST_F(ExtensionsLab, AnMPLSRoutersHopShowsItsLabelStack) {
  std::string mac;
  std::ifstream(fmt::format("/sys/class/net/{}/address", env_["TRV_LAB_CLIENT_IF"])) >> mac;
  ASSERT_FALSE(mac.empty());
  testsupport::LabSwitch silent("silent", "1", "0");
  ASSERT_TRUE(silent.ok()) << "netlab set silent 1 failed";
  for (const Method& m : kMethods) {
    if (m.v6) continue;  // the forger answers IPv4 probes
    SCOPED_TRACE(m.name);
    const std::string cmd = fmt::format(
        "timeout 30 ip netns exec {}r1 /usr/bin/python3 '{}' --iface {}l1b --client {} "
        "--router {} --client-mac {} --seconds 1.5 --mpls 16005,24001",
        prefix_, forgePath(), prefix_, env_["TRV_LAB_CLIENT4"], env_["TRV_LAB_HOP1_4"], mac);
    FILE* forger = ::popen(cmd.c_str(), "r");
    ASSERT_NE(forger, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, forger), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");

    const std::vector<result::HopPtr> hops = pathOf(m);
    std::string said;
    while (std::fgets(line, sizeof line, forger) != nullptr) said += line;
    ::pclose(forger);
    ASSERT_FALSE(hops.empty());
    EXPECT_NE(said.find("mpls-time-exceeded 1\n"), std::string::npos) << said;
    const result::ICMPExtensions& e = hops.front()->Extensions;
    ASSERT_TRUE(e.Present);
    EXPECT_TRUE(e.ChecksumValid);
    EXPECT_EQ(e.MPLS, (std::vector<result::MPLSLabel>{{16005, 0, false, 1}, {24001, 0, true, 1}}));
    EXPECT_TRUE(e.Interfaces.empty());
    for (size_t k = 1; k < hops.size(); ++k) EXPECT_FALSE(hops[k]->Extensions.Present);
  }
}

}  // namespace
}  // namespace trelvik::traceroute
