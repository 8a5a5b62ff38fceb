// Runs of every method while lab/forge, on the lab's first router, answers each probe
// with hostile packets (malformed ICMP, bad header lengths, a wrong checksum, a wrong
// quoted protocol, copies of the router's own answer, a SACK block past the data). Every
// run must complete with the true path: each hop at its lab address, the destination at
// its true TTL, no forged address anywhere. Runs in the lab's client namespace
// (lab/run-in-client); it changes no lab switch and sends nothing outside the lab.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ip.h"
#include "common/traceroute_serial.h"
#include "packets/driver_source_sink.h"
#include "result/result.h"
#include "testsupport/lab.h"
#include "traceroute/traceroute.h"

namespace trelvik::traceroute {
namespace {

// How long the forger listens for each run: the run takes well under a second.
constexpr int kForgeSeconds = 3;
// The address the forger's non-hop answers come from.
const char* const kForgedFrom = "198.18.77.77";

std::string forgePath() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "lab" / "forge")
      .lexically_normal()
      .string();
}

// The forger, started in the first router's namespace; Wait reads what it sent.
class Forger {
 public:
  Forger(const std::string& ns, const std::string& iface, const std::string& clientMAC) {
    const std::string cmd = fmt::format(
        "timeout 30 ip netns exec {} /usr/bin/python3 '{}' --iface {} --client-mac {} "
        "--seconds {}",
        ns, forgePath(), iface, clientMAC, kForgeSeconds);
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) return;
    ready_ = readLine() == "ready";
  }
  ~Forger() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool Ready() const { return ready_; }
  // Waits for the forger to end (kForgeSeconds after it started) and returns its counts.
  std::map<std::string, int> Wait() {
    std::map<std::string, int> counts;
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) counts[line.substr(0, sp)] = std::stoi(line.substr(sp + 1));
    }
    ::pclose(pipe_);
    pipe_ = nullptr;
    return counts;
  }

 private:
  std::string readLine() {
    char buf[256];
    if (std::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  FILE* pipe_ = nullptr;
  bool ready_ = false;
};

TEST(ForgedPacketsLab, EveryMethodFindsTheTruePath) {
  auto env = testsupport::ReadLabVars();
  if (std::string why = testsupport::LabUnusableReason(env); !why.empty()) GTEST_SKIP() << why;
  const int hops = std::stoi(env["TRV_LAB_HOPS"]);
  std::string mac;
  std::ifstream(fmt::format("/sys/class/net/{}/address", env["TRV_LAB_CLIENT_IF"])) >> mac;
  ASSERT_FALSE(mac.empty());
  const std::string routerNS = env["TRV_LAB_PREFIX"] + "r1";
  const int port = std::stoi(env["TRV_LAB_OPEN_TCP"]);

  struct Case {
    std::string name, protocol, method;
    bool driver;
  } cases[] = {
      {"udp", "udp", "", false},
      {"icmp", "icmp", "", false},
      {"tcp syn", "tcp", "syn", false},
      {"tcp syn_socket", "tcp", "syn_socket", false},
      {"udp driver", "udp", "", true},
      {"icmp driver", "icmp", "", true},
      {"tcp syn driver", "tcp", "syn", true},
      {"tcp sack driver", "tcp", "sack", true},
  };
  std::vector<std::string> table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.driver) {
      static const Result<void> started = packets::StartDriver();
      ASSERT_TRUE(started.has_value()) << started.error().Message();
    }
    Forger forger(routerNS, env["TRV_LAB_PREFIX"] + "l1b", mac);
    ASSERT_TRUE(forger.Ready()) << "lab/forge did not start";

    TracerouteParams p;
    p.Hostname = env["TRV_LAB_TARGET4"];
    p.Port = c.protocol == "tcp" ? port : 0;
    p.Protocol = c.protocol;
    p.TCPMethod = c.method;
    p.UseWindowsDriver = c.driver;
    p.MinTTL = 1;
    p.MaxTTL = 8;
    p.Delay = 10;
    p.Timeout = std::chrono::milliseconds(500);
    p.TracerouteQueries = 1;
    p.E2eQueries = 1;
    const uint64_t dupsBefore = common::DuplicateReplies();
    auto doc = NewTraceroute()->RunTraceroute(Background(), p);
    const uint64_t dups = common::DuplicateReplies() - dupsBefore;
    const std::map<std::string, int> sent = forger.Wait();

    std::string found = "run failed";
    int destTTL = 0;
    if (doc && doc->Traceroute.Runs && !doc->Traceroute.Runs->empty()) {
      const auto& run = doc->Traceroute.Runs->front();
      found.clear();
      for (const auto& h : *run.Hops) {
        found += fmt::format(" {}", h->Reachable ? h->IPAddress.String() : "*");
        if (h->IsDest && destTTL == 0) destTTL = h->TTL;
      }
    }
    std::string what;
    for (const auto& [kind, n] : sent) what += fmt::format(" {}={}", kind, n);
    table.push_back(fmt::format("{:<16} dest TTL {}  dups {}  path:{}\n{:<16} sent:{}", c.name,
                                destTTL, dups, found, "", what));
    // Printed as it comes, so that a failing run shows with its row.
    fmt::print("{}\n", table.back());

    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    ASSERT_EQ(doc->Traceroute.Runs->size(), 1u);
    const auto& run = doc->Traceroute.Runs->front();
    ASSERT_TRUE(run.Hops.has_value());
    ASSERT_GE(static_cast<int>(run.Hops->size()), hops);
    for (int k = 1; k <= hops; ++k) {
      SCOPED_TRACE(fmt::format("hop {}", k));
      const auto& h = (*run.Hops)[k - 1];
      EXPECT_EQ(h->IPAddress.String(), env[fmt::format("TRV_LAB_HOP{}_4", k)]);
      EXPECT_EQ(h->IsDest, k == hops);
    }
    for (const auto& h : *run.Hops) EXPECT_NE(h->IPAddress.String(), kForgedFrom);
    EXPECT_EQ(destTTL, hops);
    // Every probe drew the forgeries; the SACK run drew the block past its data.
    EXPECT_GT(sent.count("probes") ? sent.at("probes") : 0, 0);
    for (const char* kind : {"icmp-1-bytes", "icmp-6-bytes", "ihl-15-short", "total-length-short",
                             "bad-checksum", "wrong-quoted-protocol"}) {
      EXPECT_GT(sent.count(kind) ? sent.at(kind) : 0, 0) << kind;
    }
    if (c.method == "sack") {
      EXPECT_GT(sent.count("sack-past-data"), 0u);
    }
    // The copies of hop 1's answer reach the engine and are set aside as duplicates; the
    // socket method sees only what the kernel matched to its connection.
    if (c.method != "syn_socket" && sent.count("duplicate-hop1") != 0) {
      EXPECT_GT(dups, 0u);
    }
  }
  fmt::print("forged packets and what each run found:\n");
  for (const auto& line : table) fmt::print("{}\n", line);
}

}  // namespace
}  // namespace trelvik::traceroute
