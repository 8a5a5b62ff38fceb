// Whole requests against the network lab (IPv4): for every protocol and TCP method the
// document holds the requested runs, each with every router and the target at its TTL,
// the end-to-end round trips to the target and the statistics; names resolve through the
// lab's DNS server, and a request with reverse DNS and the public-IP lookup gets its
// names from that server and its address from an HTTPS echo server on loopback. Runs in
// the lab's client namespace (lab/run-in-client); it changes no lab switch.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/ip.h"
#include "packets/driver_source_sink.h"
#include "publicip/publicip.h"
#include "result/result.h"
#include "testsupport/lab.h"
#include "traceroute/runner.h"
#include "traceroute/traceroute.h"

extern char** environ;

namespace trelvik::traceroute {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::StartsWith;

bool switchesOff(std::map<std::string, std::string>& env) {
  return env["TRV_LAB_SILENT"] == "0" && env["TRV_LAB_PROHIBITED"] == "0" &&
         env["TRV_LAB_LOSS_PCT"] == "0";
}

// How far above 2 * k link delays a hop's round trip may be: runs and probes of one
// request share two loaded cores.
constexpr double kSlackMs = 300;

class OrchestrationLab : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (env_.empty() || !std::getenv("TRV_LAB_TARGET4")) {
      GTEST_SKIP()
          << "the lab is not up or this is not its client namespace (use lab/run-in-client)";
    }
    if (!switchesOff(env_)) GTEST_SKIP() << "another test has a lab switch on";
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    delayMs_ = std::stod(env_["TRV_LAB_DELAY_US"]) / 1000.0;
    target_ = *IPAddr::Parse(env_["TRV_LAB_TARGET4"]);
  }

  // A switch set by another test while our request ran would explain a missing hop.
  void skipIfSwitchesChanged() {
    auto now = testsupport::ReadLabVars();
    if (!switchesOff(now)) GTEST_SKIP() << "another test switched a lab switch on meanwhile";
  }

  IPAddr hop(int k) { return *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_4", k)]); }
  int openTCP() { return std::stoi(env_["TRV_LAB_OPEN_TCP"]); }

  TracerouteParams request(std::string protocol, int port) {
    TracerouteParams p;
    p.Hostname = env_["TRV_LAB_TARGET4"];
    p.Port = port;
    p.Protocol = std::move(protocol);
    p.MinTTL = 1;
    p.MaxTTL = 8;
    p.Delay = 10;
    p.Timeout = 1s;
    p.TracerouteQueries = 2;
    p.E2eQueries = 3;  // 8 x 1 s / 3, capped: one second apart
    return p;
  }

  // The document of a request to the target: every run finds every router and then the
  // target at its TTL; every probe reaches the target.
  void expectDocument(const result::Results& doc, const TracerouteParams& p, int wantDocPort,
                      int wantRunPort) {
    EXPECT_EQ(doc.Protocol, p.Protocol);
    EXPECT_EQ(doc.Destination.Hostname, p.Hostname);
    EXPECT_EQ(doc.Destination.Port, wantDocPort);
    EXPECT_EQ(doc.TestRunID.size(), 22u);

    ASSERT_TRUE(doc.Traceroute.Runs.has_value());
    ASSERT_EQ(static_cast<int>(doc.Traceroute.Runs->size()), p.TracerouteQueries);
    for (const auto& run : *doc.Traceroute.Runs) {
      SCOPED_TRACE(run.RunID);
      EXPECT_EQ(run.RunID.size(), 22u);
      EXPECT_EQ(run.Source.IPAddress, *IPAddr::Parse(env_["TRV_LAB_CLIENT4"]));
      EXPECT_EQ(run.Destination.IPAddress, target_);
      EXPECT_EQ(run.Destination.Port, wantRunPort);
      ASSERT_TRUE(run.Hops.has_value());
      ASSERT_GE(static_cast<int>(run.Hops->size()), hops_);
      for (int k = 1; k <= hops_; ++k) {
        SCOPED_TRACE(fmt::format("hop {}", k));
        const auto& h = (*run.Hops)[k - 1];
        EXPECT_EQ(h->TTL, k);
        EXPECT_EQ(h->IPAddress, hop(k));
        EXPECT_TRUE(h->Reachable);
        EXPECT_EQ(h->IsDest, k == hops_);
        const double wantMs = 2.0 * k * delayMs_;
        EXPECT_GE(h->RTT, wantMs * 0.95);
        EXPECT_LE(h->RTT, wantMs + kSlackMs);
      }
    }
    EXPECT_EQ(doc.Traceroute.HopCount.Min, hops_);
    EXPECT_EQ(doc.Traceroute.HopCount.Max, hops_);
    EXPECT_EQ(doc.Traceroute.HopCount.Avg, hops_);

    ASSERT_TRUE(doc.E2eProbe.RTTs.has_value());
    ASSERT_EQ(static_cast<int>(doc.E2eProbe.RTTs->size()), p.E2eQueries);
    EXPECT_EQ(doc.E2eProbe.PacketsSent, p.E2eQueries);
    EXPECT_EQ(doc.E2eProbe.PacketsReceived, p.E2eQueries);
    const double targetMs = 2.0 * hops_ * delayMs_;
    for (double rtt : *doc.E2eProbe.RTTs) {
      EXPECT_GE(rtt, targetMs * 0.95);
      EXPECT_LE(rtt, targetMs + kSlackMs);
    }
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  double delayMs_ = 0;
  IPAddr target_;
};

// Starts the driver-backed capture once for the process.
Result<void> driverStarted() {
  static const Result<void> started = packets::StartDriver();
  return started;
}

TEST_F(OrchestrationLab, WholeRequestPerProtocolAndMethod) {
  struct Case {
    std::string name, protocol, method;
    int port;
    bool useDriver;
    int wantDocPort, wantRunPort;
  } cases[] = {
      {"UDP", "udp", "", 0, false, 33434, 33434},
      {"ICMP", "icmp", "", 0, false, 33434, 0},
      {"TCPDefaultIsSyn", "tcp", "", openTCP(), false, openTCP(), openTCP()},
      {"TCPSyn", "tcp", "syn", openTCP(), false, openTCP(), openTCP()},
      {"TCPSynSocket", "tcp", "syn_socket", openTCP(), false, openTCP(), openTCP()},
      // Raw sockets cannot capture TCP for SACK: the runs fall back to SYN.
      {"TCPPreferSackOverRawSocketsFallsBack", "tcp", "prefer_sack", openTCP(), false, openTCP(),
       openTCP()},
      {"TCPSackThroughDriver", "tcp", "sack", openTCP(), true, openTCP(), openTCP()},
      {"TCPPreferSackThroughDriver", "tcp", "prefer_sack", openTCP(), true, openTCP(), openTCP()},
      {"ICMPThroughDriver", "icmp", "", 0, true, 33434, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.useDriver) {
      auto started = driverStarted();
      ASSERT_TRUE(started.has_value()) << started.error().Message();
    }
    auto p = request(c.protocol, c.port);
    p.TCPMethod = c.method;
    p.UseWindowsDriver = c.useDriver;
    auto tr = NewTraceroute();
    const auto t0 = Clock::now();
    auto doc = tr->RunTraceroute(Background(), p);
    const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    skipIfSwitchesChanged();
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    expectDocument(*doc, p, c.wantDocPort, c.wantRunPort);
    // Probes one second apart: the last starts 2 s after the first.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 15.0);
    fmt::print("{}: request took {:.2f} s, e2e rtts:", c.name, took);
    for (double r : *doc->E2eProbe.RTTs) fmt::print(" {:.3f}", r);
    fmt::print(" ms\n");
  }
}

// Twenty runs and ten end-to-end probes each of UDP and of TCP SYN at once on this host, all to the
// same target port. Probes of equal TTL carry equal IDs in every run, so only the local port keeps
// the replies of two runs apart: any two of one protocol that overlap in time have different local
// ports; every answer a run reports is its own path's, router by router, up to the target on the
// requested port; every probe's answer is the target's; nearly every run finds its whole path.
TEST_F(OrchestrationLab, ConcurrentRunsAndProbesNeverShareALocalPort) {
  struct outcome {
    std::string protocol;
    bool probe = false;
    Clock::time_point start, end;
    Result<result::TracerouteRun> run = Fail(errors::New("not run"));
  };
  const std::vector<std::pair<std::string, int>> protocols = {{"udp", 33434}, {"tcp", openTCP()}};
  std::vector<outcome> outs;
  for (const auto& [protocol, port] : protocols) {
    for (int i = 0; i < 30; ++i) {
      outcome o;
      o.protocol = protocol;
      o.probe = i >= 20;
      outs.push_back(std::move(o));
    }
  }
  {
    std::latch go(static_cast<std::ptrdiff_t>(outs.size()));
    std::vector<std::jthread> tasks;
    int probeIndex = 0;
    for (outcome& o : outs) {
      TracerouteParams p = request(o.protocol, 0);
      p.Delay = 100;  // a TCP run then lasts at least 0.4 s, a UDP run 1.8 s
      if (o.probe) p.MinTTL = p.MaxTTL;
      const int port = o.protocol == "udp" ? 33434 : openTCP();
      const auto stagger = o.probe ? 60ms * (probeIndex++ % 10) : 0ms;
      tasks.emplace_back([&go, &o, p, port, stagger] {
        go.arrive_and_wait();
        std::this_thread::sleep_for(stagger);
        o.start = Clock::now();
        o.run = runTracerouteOnce(Background(), port, p);
        o.end = Clock::now();
      });
    }
  }
  skipIfSwitchesChanged();

  int overlapping = 0;
  size_t completed = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    const outcome& a = outs[i];
    SCOPED_TRACE(fmt::format("{} {} #{}", a.protocol, a.probe ? "probe" : "run", i));
    ASSERT_TRUE(a.run.has_value()) << a.run.error().Message();
    const result::TracerouteRun& run = *a.run;
    const int port = a.protocol == "udp" ? 33434 : openTCP();
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, port);
    ASSERT_TRUE(run.Hops.has_value());
    // An answer lost on two loaded cores leaves a hop empty (and a run without its
    // destination); an answer that is there must be this path's, at its TTL.
    bool complete = false;
    if (a.probe) {
      ASSERT_EQ(run.Hops->size(), 1u);
      const auto& h = run.Hops->front();
      EXPECT_EQ(h->TTL, 8);
      if (h->IPAddress.IsValid()) {
        EXPECT_EQ(h->IPAddress, target_);
        EXPECT_TRUE(h->IsDest);
        complete = true;
      }
    } else {
      ASSERT_LE(run.Hops->size(), 8u);
      for (size_t k = 1; k <= run.Hops->size(); ++k) {
        const auto& h = (*run.Hops)[k - 1];
        EXPECT_EQ(h->TTL, static_cast<int>(k));
        if (!h->IPAddress.IsValid()) continue;
        EXPECT_EQ(h->IPAddress, hop(std::min(static_cast<int>(k), hops_))) << "hop " << k;
        EXPECT_EQ(h->IsDest, static_cast<int>(k) == hops_) << "hop " << k;
      }
      complete = static_cast<int>(run.Hops->size()) == hops_ &&
                 std::all_of(run.Hops->begin(), run.Hops->end(),
                             [](const auto& h) { return h->IPAddress.IsValid(); });
    }
    if (complete) ++completed;
    for (size_t j = i + 1; j < outs.size(); ++j) {
      const outcome& b = outs[j];
      if (b.protocol != a.protocol || !b.run || b.start > a.end || a.start > b.end) continue;
      ++overlapping;
      EXPECT_NE(run.Source.Port, b.run->Source.Port) << "overlapping with #" << j;
    }
  }
  // Most pairs of one protocol ran at the same time: the check above had work to do.
  EXPECT_GT(overlapping, 400);
  // Lost answers are rare: nearly every run found its whole path.
  EXPECT_GE(completed, outs.size() * 9 / 10);
  fmt::print("{} of {} runs and probes complete, {} overlapping pairs\n", completed, outs.size(),
             overlapping);
}

// TTLs reach the drivers as their low 8 bits: 257..259 probes TTLs 1 to 3, so the runs
// end at router 3 without reaching the target.
TEST_F(OrchestrationLab, TTLsNarrowedToEightBits) {
  struct Case {
    std::string protocol, method;
    int port;
  } cases[] = {{"udp", "", 33434}, {"icmp", "", 0}, {"tcp", "syn", openTCP()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto p = request(c.protocol, c.port);
    p.TCPMethod = c.method;
    p.MinTTL = 257;
    p.MaxTTL = 259;
    auto run = runTracerouteOnce(Background(), c.port, p);
    skipIfSwitchesChanged();
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    ASSERT_TRUE(run->Hops.has_value());
    ASSERT_EQ(run->Hops->size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ((*run->Hops)[k - 1]->TTL, k);
      EXPECT_EQ((*run->Hops)[k - 1]->IPAddress, hop(k));
    }
    EXPECT_EQ(run->GetDestinationHop(), nullptr);
  }
}

TEST_F(OrchestrationLab, BadTargetFailsTheWholeRequest) {
  auto tr = NewTraceroute();
  auto p = request("udp", 0);
  p.Hostname = "nosuch.trv.test";
  auto doc = tr->RunTraceroute(Background(), p);
  ASSERT_FALSE(doc.has_value());
  // The target is resolved once for the request: one error, not one per run and probe.
  const std::string one = "invalid target: failed to resolve host \"nosuch.trv.test\": ";
  const std::string& text = doc.error().Message();
  EXPECT_THAT(text, StartsWith(one));
  size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << text;
}

TEST_F(OrchestrationLab, ResolverOfTheLab) {
  const std::string name = env_["TRV_LAB_TARGET_NAME"];
  auto addrs = lookupHostSystem(name);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
  EXPECT_THAT(*addrs, Contains(target_));
  EXPECT_THAT(*addrs, Contains(*IPAddr::Parse(env_["TRV_LAB_TARGET6"])));

  auto v4 = parseTarget(name, 443, false);
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(*v4, AddrPort(target_, 443));
  // With the IPv6 wish the resolver's first address, whatever its family.
  auto any = parseTarget(name + ":53", 443, true);
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ(*any, AddrPort((*addrs)[0], 53));

  auto none = parseTarget("nosuch.trv.test", 443, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(),
              StartsWith("failed to resolve host \"nosuch.trv.test\": lookup nosuch.trv.test: "));
}

// An HTTPS server on loopback that answers GET /ip.txt with a fixed address, with a
// certificate made for this run (openssl s_server -WWW). Stopped by its process id.
class echoServer {
 public:
  explicit echoServer(std::string address) {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("trelvik-orchestration-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const std::string make = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key, cert);
    if (std::system(make.c_str()) != 0) return;
    std::ofstream(dir_ / "ip.txt") << address << "\n";

    port_ = freePort();
    if (port_ == 0) return;
    const std::string accept = fmt::format("127.0.0.1:{}", port_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept", accept,
                                     "-cert",   cert,       "-key",   key,       "-WWW"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts connections; bounded.
    for (int i = 0; i < 100 && pid_ != 0 && !accepting(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~echoServer() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return pid_ != 0 && accepting(); }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/ip.txt", port_); }
  std::string caBundle() const { return (dir_ / "cert.pem").string(); }

 private:
  static uint16_t freePort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
    if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  bool accepting() const {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return ::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

// A request by name with reverse DNS and the public-IP lookup: the names come from the
// lab's DNS server, the public address from the echo server.
TEST_F(OrchestrationLab, EnrichedRequestByName) {
  echoServer echo("203.0.113.77");
  ASSERT_TRUE(echo.ready()) << "the HTTPS echo server did not come up";
  publicip::HttpClient client = publicip::buildHttpClient();
  client.CABundle = echo.caBundle();
  auto fetcher = std::make_shared<publicip::PublicIPFetcher>(client, publicip::BackoffPolicy{},
                                                             std::vector<std::string>{echo.url()});
  Traceroute tr(fetcher);

  auto p = request("icmp", 0);
  p.Hostname = env_["TRV_LAB_TARGET_NAME"];
  p.ReverseDns = true;
  p.CollectSourcePublicIP = true;
  p.SkipPrivateHops = true;  // the lab's addresses are not private: nothing is blanked
  auto doc = tr.RunTraceroute(Background(), p);
  skipIfSwitchesChanged();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  expectDocument(*doc, p, 33434, 0);

  EXPECT_EQ(doc->Source.PublicIP, "203.0.113.77");
  const std::string domain = env_["TRV_LAB_DOMAIN"];
  for (const auto& run : *doc->Traceroute.Runs) {
    EXPECT_THAT(run.Destination.ReverseDns, Contains(fmt::format("target.{}.", domain)));
    for (int k = 1; k <= hops_; ++k) {
      SCOPED_TRACE(fmt::format("hop {}", k));
      const std::string want =
          k == hops_ ? fmt::format("target.{}.", domain) : fmt::format("r{}.{}.", k, domain);
      EXPECT_THAT((*run.Hops)[k - 1]->ReverseDns, Contains(want));
    }
  }
  auto json = result::ToJSON(*doc, true);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  fmt::print("{}\n", *json);
}

}  // namespace
}  // namespace trelvik::traceroute
