// The socket-based TCP method against the network lab (run inside its client namespace by
// lab/run-in-client): the routers' real time-exceeded messages end the connection
// attempts. The method needs no privilege, so the main check runs as user nobody with no
// capabilities: the test program runs itself again in a child process that drops them.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tcp/tcpv4.h"
#include "testsupport/lab.h"

namespace trelvik::tcp {
namespace {

// Set in the child that runs the unprivileged tests.
constexpr const char* kChildEnv = "TRV_SOCKET_LAB_CHILD";
constexpr uid_t kNobody = 65534;

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string hopsText(const result::TracerouteRun& run) {
  std::string s;
  for (const auto& h : *run.Hops) {
    s += fmt::format(" {}:{}/{:.3f}ms", h->TTL,
                     h->IPAddress.IsValid() ? h->IPAddress.String() : "*", h->RTT);
  }
  return s;
}

// The SYNs (without ACK) this host sends to target:port, as a packet socket on one
// interface sees them leave: the source port of each, in order. Opened before the runs,
// read once they have returned.
class SynCapture {
 public:
  SynCapture(const std::string& ifname, const IPAddr& target, uint16_t port)
      : target_(target), port_(port) {
    sock_.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    if (!sock_.Valid()) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (sll.sll_ifindex == 0 ||
        ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      sock_.Close();
    }
  }
  bool ok() const { return sock_.Valid(); }

  // Reads what has been captured (at most 10000 packets); the source ports of the SYNs.
  std::vector<uint16_t> SynPorts() {
    std::vector<uint16_t> ports;
    for (int i = 0; i < 10000; ++i) {
      uint8_t buf[128];
      const ssize_t n = ::recv(sock_.Get(), buf, sizeof buf, 0);
      if (n < 0) break;
      const auto p = std::span<const uint8_t>(buf, static_cast<size_t>(n));
      if (const auto port = synFrom(p)) ports.push_back(*port);
    }
    return ports;
  }

 private:
  // The source port of an IP packet that is a SYN to target:port.
  std::optional<uint16_t> synFrom(std::span<const uint8_t> p) const {
    size_t tcp = 0;
    if (target_.Is4()) {
      if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return std::nullopt;
      if (std::memcmp(p.data() + 16, target_.As4().data(), 4) != 0) return std::nullopt;
      tcp = (p[0] & 0x0f) * 4u;
    } else {
      if (p.size() < 40 || (p[0] >> 4) != 6 || p[6] != IPPROTO_TCP) return std::nullopt;
      if (std::memcmp(p.data() + 24, target_.As16().data(), 16) != 0) return std::nullopt;
      tcp = 40;
    }
    if (p.size() < tcp + 14) return std::nullopt;
    const auto dport = static_cast<uint16_t>((p[tcp + 2] << 8) | p[tcp + 3]);
    const uint8_t flags = p[tcp + 13];
    if (dport != port_ || (flags & 0x12) != 0x02) return std::nullopt;  // SYN, no ACK
    return static_cast<uint16_t>((p[tcp] << 8) | p[tcp + 1]);
  }

  UniqueFd sock_;
  IPAddr target_;
  uint16_t port_;
};

class TCPSocketLab : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = testsupport::ReadLabVars();
    if (!vars_.contains("TRV_LAB_TARGET4")) GTEST_SKIP() << "the lab is not up (lab/netlab up)";
    routers_ = std::stoi(vars_["TRV_LAB_ROUTERS"]);
    delayMs_ = std::stod(vars_["TRV_LAB_DELAY_US"]) / 1000.0;
    open_ = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_OPEN_TCP"]));
    closed_ = static_cast<uint16_t>(std::stoi(vars_["TRV_LAB_CLOSED_TCP"]));
    useFamily("4");
    for (const char* sw :
         {"TRV_LAB_SILENT", "TRV_LAB_PROHIBITED", "TRV_LAB_LOSS_PCT", "TRV_LAB_ECMP"}) {
      if (vars_.contains(sw) && vars_[sw] != "0") {
        GTEST_SKIP() << "the lab has a switch on (" << sw << "=" << vars_[sw] << ")";
      }
    }
  }

  // Probes the lab's IPv4 ("4") or IPv6 ("6") addresses from now on; the routers answer
  // with the family's time exceeded (ICMP 11, ICMPv6 3).
  void useFamily(const std::string& fam) {
    target_ = *IPAddr::Parse(vars_["TRV_LAB_TARGET" + fam]);
    client_ = *IPAddr::Parse(vars_["TRV_LAB_CLIENT" + fam]);
    timeExceeded_ = fam == "6" ? 3 : 11;
    hops_.clear();
    for (int k = 1; k <= routers_ + 1; ++k) {
      hops_.push_back(*IPAddr::Parse(vars_[fmt::format("TRV_LAB_HOP{}_{}", k, fam)]));
    }
  }

  TCPv4 config(uint16_t port, Duration timeout = 1s) {
    return NewTCPv4(target_.AsSlice(), port, 1, 30, 0ms, timeout, false, false);
  }

  // Every router at its TTL with time exceeded (11/0), the target at TTL routers + 1 as
  // the destination, round-trip times of about two link delays per hop.
  void expectWholePath(const result::TracerouteRun& run, uint16_t port, int silentHop = 0) {
    EXPECT_EQ(run.Destination.IPAddress, target_);
    EXPECT_EQ(run.Destination.Port, port);
    EXPECT_EQ(run.Source.IPAddress, client_);
    EXPECT_NE(run.Source.Port, 0);
    ASSERT_TRUE(run.Hops);
    ASSERT_EQ(run.Hops->size(), static_cast<size_t>(routers_ + 1));
    for (int k = 1; k <= routers_ + 1; ++k) {
      const result::TracerouteHop& hop = *(*run.Hops)[k - 1];
      SCOPED_TRACE(fmt::format("TTL {}", k));
      EXPECT_EQ(hop.TTL, k);
      if (k == silentHop) {
        EXPECT_FALSE(hop.IPAddress.IsValid());
        EXPECT_EQ(hop.RTT, 0);
        EXPECT_FALSE(hop.IsDest);
        continue;
      }
      const bool dest = k == routers_ + 1;
      EXPECT_EQ(hop.IPAddress, hops_[k - 1]);
      EXPECT_EQ(hop.IsDest, dest);
      EXPECT_EQ(hop.ICMPType, dest ? 0 : timeExceeded_);
      EXPECT_EQ(hop.ICMPCode, 0);
      // Never faster than the links allow; the upper bound leaves room for a busy machine.
      EXPECT_GE(hop.RTT, 2 * k * delayMs_ * 0.9);
      EXPECT_LE(hop.RTT, 2 * k * delayMs_ + 50);
    }
  }

  // What is wrong with a run that should have found every router (time exceeded) and the
  // target; empty when nothing is. Addresses and kinds only: under load the round-trip
  // times say nothing.
  std::string pathFault(const Result<result::TracerouteRun>& run) {
    if (!run) return "error: " + run.error().Message();
    if (!run->Hops || run->Hops->size() != static_cast<size_t>(routers_ + 1)) {
      return fmt::format("{} hops:{}", run->Hops ? run->Hops->size() : 0, hopsText(*run));
    }
    for (int k = 1; k <= routers_ + 1; ++k) {
      const result::TracerouteHop& hop = *(*run->Hops)[k - 1];
      const bool dest = k == routers_ + 1;
      if (hop.TTL != k || hop.IPAddress != hops_[k - 1] || hop.IsDest != dest ||
          hop.ICMPType != (dest ? 0 : 11) || hop.ICMPCode != 0) {
        return fmt::format("wrong hop {} ({}/{}):{}", k, hop.ICMPType, hop.ICMPCode,
                           hopsText(*run));
      }
    }
    return "";
  }

  std::map<std::string, std::string> vars_;
  int routers_ = 0;
  double delayMs_ = 0;
  IPAddr target_;
  IPAddr client_;
  int timeExceeded_ = 11;
  uint16_t open_ = 0, closed_ = 0;
  std::vector<IPAddr> hops_;
};

// Runs in the child only, after it has become nobody without capabilities.
class TCPSocketLabUnprivileged : public TCPSocketLab {
 protected:
  void SetUp() override {
    if (std::getenv(kChildEnv) == nullptr) {
      GTEST_SKIP() << "runs in the unprivileged child of TCPSocketLab.WorksWithoutPrivilege";
    }
    TCPSocketLab::SetUp();  // reads the lab's file while still allowed to
    if (IsSkipped()) return;
    if (::geteuid() != kNobody) {
      ASSERT_EQ(::setgroups(0, nullptr), 0) << strerror(errno);
      ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0) << strerror(errno);
      ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0) << strerror(errno);
    }
  }
};

TEST_F(TCPSocketLabUnprivileged, NoPrivilegeLeft) {
  uid_t r, e, s;
  ASSERT_EQ(::getresuid(&r, &e, &s), 0);
  EXPECT_EQ(r, kNobody);
  EXPECT_EQ(e, kNobody);
  EXPECT_EQ(s, kNobody);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:") || line.starts_with("CapPrm:")) {
      EXPECT_THAT(line, ::testing::EndsWith("0000000000000000"));
    }
  }
  // Raw sockets are out of reach, and so is the raw SYN method.
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  EXPECT_EQ(raw, -1);
  EXPECT_EQ(errno, EPERM);
  if (raw >= 0) ::close(raw);
  TCPv4 cfg = config(open_);
  auto run = cfg.Traceroute();
  ASSERT_FALSE(run) << "the raw SYN method ran without privilege";
  std::printf("[tcp socket lab] raw SYN method as nobody: %s\n", run.error().Message().c_str());
}

TEST_F(TCPSocketLabUnprivileged, FindsEveryRouterAndTheTarget) {
  TCPv4 cfg = config(open_);
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_TRUE(run) << run.error().Message();
  expectWholePath(*run, open_);
  std::printf("[tcp socket lab] socket method as nobody from %s:%u:%s\n",
              run->Source.IPAddress.String().c_str(), run->Source.Port, hopsText(*run).c_str());
}

TEST_F(TCPSocketLabUnprivileged, ClosedPortEndsTheRunWithRefused) {
  TCPv4 cfg = config(closed_);
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_FALSE(run) << "a closed port gave a run";
  EXPECT_EQ(run.error().Message(),
            "failed to run traceroute: failed to get hop: failed to send connect: Connection "
            "refused");
  EXPECT_TRUE(errors::IsErrno(run.error(), ECONNREFUSED));
}

// Runs this program again as a child that becomes nobody and runs the tests above; its
// output is passed through and its exit status must be success.
TEST_F(TCPSocketLab, WorksWithoutPrivilege) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << strerror(errno);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::setenv(kChildEnv, "1", 1);
    const char* argv[] = {"tcp_lab_test", "--gtest_filter=TCPSocketLabUnprivileged.*",
                          "--gtest_brief=1", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);

  // Bounded: 60 s in steps of at most 100 ms, then the child is killed. Once the child has
  // closed its output it is exiting; the steps then sleep rather than poll, because poll
  // reports the closed pipe at once and the steps would run out before the exit completes.
  std::string output;
  int status = 0;
  bool exited = false;
  bool outputClosed = false;
  for (int step = 0; step < 600 && !exited; ++step) {
    if (outputClosed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (pollfd p{out[0], POLLIN, 0}; ::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else {
        outputClosed = true;
      }
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (char buf[4096];;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  std::printf("---- unprivileged child ----\n%s----\n", output.c_str());
  ASSERT_TRUE(exited) << "the child did not finish within 60 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 3 tests"));
}

// Over IPv6 each attempt's hop limit is set per socket (IPV6_UNICAST_HOPS) and the routers'
// ICMPv6 time exceeded come off its error queue (IPV6_RECVERR).
TEST_F(TCPSocketLab, FindsEveryRouterAndTheTargetOverIPv6) {
  useFamily("6");
  TCPv4 cfg = config(open_);
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_TRUE(run) << run.error().Message();
  expectWholePath(*run, open_);
}

TEST_F(TCPSocketLab, SilentRouterLeavesAnEmptyHop) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  if (routers_ < 2) GTEST_SKIP() << "needs at least 2 routers";
  testsupport::LabSwitch silent("silent", "2",
                                vars_.contains("TRV_LAB_SILENT") ? vars_["TRV_LAB_SILENT"] : "0");
  ASSERT_TRUE(silent.ok()) << "netlab set silent 2 failed";
  TCPv4 cfg = config(open_, 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto run = cfg.TracerouteSequentialSocket();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().Message();
  expectWholePath(*run, open_, /*silentHop=*/2);
  // The silent TTL costs its timeout and at most one more poll step.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 100ms + 200ms);
}

// Concurrent runs share nothing but the platform-call table: the kernel hands each
// socket its own ICMP errors.
TEST_F(TCPSocketLab, ConcurrentRunsKeepTheirAnswersApart) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  constexpr int kRuns = 4;
  std::vector<Result<result::TracerouteRun>> runs(kRuns, Fail(errors::New("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        TCPv4 cfg = config(open_);
        runs[i] = cfg.TracerouteSequentialSocket();
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(fmt::format("run {}", i));
    ASSERT_TRUE(runs[i]) << runs[i].error().Message();
    expectWholePath(*runs[i], open_);
  }
}

// On the wire every SYN of a run leaves from the source port its document names, so a
// load balancer hashing on the ports sends the whole run one way; concurrent runs each
// have a port of their own. Two rounds of three runs at once per family: the second
// starts while the first round's established attempts are still closing (TIME_WAIT),
// and its runs get other ports and find the whole path all the same.
TEST_F(TCPSocketLab, EverySynOfARunLeavesFromItsDocumentsPort) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  constexpr int kRuns = 3;
  constexpr int kRounds = 2;
  for (const std::string fam : {"4", "6"}) {
    SCOPED_TRACE("IPv" + fam);
    useFamily(fam);
    std::set<uint16_t> earlier;  // the ports of the rounds before
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      SynCapture capture(vars_["TRV_LAB_CLIENT_IF"], target_, open_);
      ASSERT_TRUE(capture.ok()) << "packet socket: " << strerror(errno);
      std::vector<Result<result::TracerouteRun>> runs(kRuns, Fail(errors::New("not run")));
      {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kRuns; ++i) {
          threads.emplace_back([&, i] {
            TCPv4 cfg = config(open_);
            runs[i] = cfg.TracerouteSequentialSocket();
          });
        }
      }
      std::map<uint16_t, int> synsPerPort;
      for (uint16_t port : capture.SynPorts()) ++synsPerPort[port];
      std::set<uint16_t> documented;
      for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(fmt::format("run {}", i));
        ASSERT_TRUE(runs[i]) << runs[i].error().Message();
        expectWholePath(*runs[i], open_);
        const uint16_t port = runs[i]->Source.Port;
        documented.insert(port);
        EXPECT_FALSE(earlier.contains(port)) << port;
        // One SYN per TTL at least (a retransmission leaves from the same port).
        EXPECT_GE(synsPerPort[port], routers_ + 1) << port;
      }
      EXPECT_EQ(documented.size(), static_cast<size_t>(kRuns));
      std::string seen;
      for (const auto& [port, n] : synsPerPort) {
        seen += fmt::format(" {}x{}", port, n);
        EXPECT_TRUE(documented.contains(port)) << "a SYN from port " << port;
      }
      std::printf("[tcp socket lab] IPv%s round %d: SYNs by source port:%s\n", fam.c_str(), round,
                  seen.c_str());
      earlier.insert(documented.begin(), documented.end());
    }
  }
}

// Behind a per-flow load balancer (netlab's ecmp switch: r2 sends each flow to r3 or to
// a detour router that rejoins at r3) every run keeps to one branch, since all its
// attempts are one flow: each run's hops are exactly the direct path or exactly the
// detour's, never hops of both. Hashing the ports (IPv4 and IPv6), both branches show
// over enough runs, so the split is live; hashing as Linux does by default, IPv6 by the
// addresses and the flow label, each attempt's flow label must be the run's too.
TEST_F(TCPSocketLab, EachRunKeepsToOneBranchOfAnECMPSplit) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  if (routers_ < 3) GTEST_SKIP() << "needs at least 3 routers";
  constexpr int kSplit = 2;  // r2 splits; both ways rejoin at r3
  constexpr int kRuns = 16;  // both branches unseen: a chance of 2 in 65536 per family
  struct Case {
    std::string hash;
    std::vector<std::string> families;
    bool bothBranches;  // whether the hash spreads runs of one address pair
  };
  const std::string previous = vars_.contains("TRV_LAB_ECMP") ? vars_["TRV_LAB_ECMP"] : "0";
  for (const Case& c : {Case{"ports", {"4", "6"}, true}, Case{"label", {"6"}, false}}) {
    SCOPED_TRACE("hash " + c.hash);
    testsupport::LabSwitch ecmp("ecmp", fmt::format("{} {}", kSplit, c.hash), previous);
    ASSERT_TRUE(ecmp.ok()) << "netlab set ecmp " << kSplit << " " << c.hash << " failed";
    auto vars = testsupport::ReadLabVars();
    for (const std::string& fam : c.families) {
      SCOPED_TRACE("IPv" + fam);
      useFamily(fam);
      // The direct way is the chain; the detour meets alt at TTL kSplit + 1, then r3 from
      // its detour address, then the rest of the chain one TTL later.
      const std::vector<IPAddr> direct = hops_;
      std::vector<IPAddr> detour(hops_.begin(), hops_.begin() + kSplit);
      detour.push_back(*IPAddr::Parse(vars["TRV_LAB_ECMP_ALT_" + fam]));
      detour.push_back(*IPAddr::Parse(vars["TRV_LAB_ECMP_JOIN_" + fam]));
      detour.insert(detour.end(), hops_.begin() + kSplit + 1, hops_.end());
      int onDirect = 0, onDetour = 0;
      for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(fmt::format("run {}", i));
        TCPv4 cfg = config(open_);
        auto run = cfg.TracerouteSequentialSocket();
        ASSERT_TRUE(run) << run.error().Message();
        ASSERT_TRUE(run->Hops);
        std::vector<IPAddr> path;
        for (const auto& h : *run->Hops) path.push_back(h->IPAddress);
        ASSERT_TRUE(run->Hops->back()->IsDest) << hopsText(*run);
        if (path == direct) {
          ++onDirect;
        } else if (path == detour) {
          ++onDetour;
        } else {
          ADD_FAILURE() << "a path of neither branch from port " << run->Source.Port << ":"
                        << hopsText(*run);
        }
      }
      std::printf(
          "[tcp socket lab] IPv%s ECMP split at r%d hashing %s: %d runs direct, %d on "
          "the detour\n",
          fam.c_str(), kSplit, c.hash.c_str(), onDirect, onDetour);
      if (c.bothBranches) {
        EXPECT_GT(onDirect, 0);
        EXPECT_GT(onDetour, 0);
      }
    }
  }
}

// The socket method next to the raw SYN method on the same path, both as root.
TEST_F(TCPSocketLab, SideBySideWithTheRawMethod) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  for (int i = 0; i < 3; ++i) {
    TCPv4 sock = config(open_);
    auto s = sock.TracerouteSequentialSocket();
    ASSERT_TRUE(s) << s.error().Message();
    expectWholePath(*s, open_);
    TCPv4 raw = config(open_);
    auto r = raw.Traceroute();
    ASSERT_TRUE(r) << r.error().Message();
    std::printf("[tcp socket lab] run %d socket:%s\n", i, hopsText(*s).c_str());
    std::printf("[tcp socket lab] run %d raw   :%s\n", i, hopsText(*r).c_str());
  }
}

// Many runs at once, as a busy server makes them. Each router's time exceeded is queued
// on the socket a moment before the socket fails; under load the wait sees that moment
// often, and each such answer must still count.
TEST_F(TCPSocketLab, FiveHundredRunsTwentyAtATimeAllFindEveryHop) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  constexpr int kRuns = 500;
  constexpr int kAtATime = 20;
  // Bounded: each run costs at most MaxTTL timeouts of 1 s; past this no run is started.
  const auto stopStarting = std::chrono::steady_clock::now() + 150s;
  std::atomic<int> next{0};
  std::mutex mu;
  std::map<std::string, int> faults;  // guarded by mu
  int finished = 0;                   // guarded by mu
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAtATime; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kRuns) {
          std::string fault = "not started: out of time";
          if (std::chrono::steady_clock::now() < stopStarting) {
            TCPv4 cfg = NewTCPv4(target_.AsSlice(), open_, 1, static_cast<uint8_t>(routers_ + 1),
                                 0ms, 1s, false, false);
            fault = pathFault(cfg.TracerouteSequentialSocket());
          }
          std::lock_guard lock(mu);
          ++finished;
          if (!fault.empty()) ++faults[fault];
        }
      });
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("[tcp socket lab] %d runs, %d at a time, in %.1f s; %zu kinds of fault\n", finished,
              kAtATime, std::chrono::duration<double>(took).count(), faults.size());
  EXPECT_EQ(finished, kRuns);
  for (const auto& [fault, count] : faults) ADD_FAILURE() << count << " runs: " << fault;
}

// A router that rejects the probes with an ICMP error other than time exceeded (a
// firewall's REJECT) is a hop like any other: its address with the error's type and
// code, and the run goes on to MaxTTL. The switch matches one TCP port only, so the
// open port's path is untouched meanwhile.
TEST_F(TCPSocketLab, ARouterRejectingWithAnICMPErrorGivesItsHop) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  if (routers_ < 2) GTEST_SKIP() << "needs at least 2 routers";
  struct Case {
    std::string type;
    uint8_t code;
  };
  const std::string previous = vars_.contains("TRV_LAB_REJECT") && vars_["TRV_LAB_REJECT"] != "0"
                                   ? vars_["TRV_LAB_REJECT"] + " " + vars_["TRV_LAB_REJECT_WITH"]
                                   : "0";
  for (const Case& c : {Case{"port", 3}, Case{"proto", 2}}) {
    SCOPED_TRACE(c.type);
    testsupport::LabSwitch reject("reject", "2 " + c.type, previous);
    ASSERT_TRUE(reject.ok()) << "netlab set reject 2 " << c.type << " failed";
    auto vars = testsupport::ReadLabVars();
    ASSERT_EQ(vars["TRV_LAB_REJECT"], "2");
    const auto port = static_cast<uint16_t>(std::stoi(vars["TRV_LAB_REJECT_TCP"]));

    TCPv4 cfg = NewTCPv4(target_.AsSlice(), port, 1, 3, 0ms, 1s, false, false);
    auto run = cfg.TracerouteSequentialSocket();
    ASSERT_TRUE(run) << run.error().Message();
    std::printf("[tcp socket lab] r2 rejecting tcp/%u with %s unreachable:%s\n", port,
                c.type.c_str(), hopsText(*run).c_str());
    ASSERT_EQ(run->Hops->size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE(fmt::format("TTL {}", k));
      const result::TracerouteHop& hop = *(*run->Hops)[k - 1];
      EXPECT_EQ(hop.TTL, k);
      // Hop 1 expires the probe; r2 rejects at TTL 2 and every TTL beyond.
      EXPECT_EQ(hop.IPAddress, hops_[k == 1 ? 0 : 1]);
      EXPECT_EQ(hop.ICMPType, k == 1 ? 11 : 3);
      EXPECT_EQ(hop.ICMPCode, k == 1 ? 0 : c.code);
      EXPECT_FALSE(hop.IsDest);
      EXPECT_GE(hop.RTT, 2 * std::min(k, 2) * delayMs_ * 0.9);
    }

    TCPv4 open = config(open_);
    auto whole = open.TracerouteSequentialSocket();
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(pathFault(whole), "");
  }
}

// A cancelled run stops at once. The target is an address on the last link that nobody
// holds: the last router looks for it (ARP) for about 3 s before it answers, so the run
// is waiting on that TTL when it is cancelled.
TEST_F(TCPSocketLab, CancellingARunStopsItAtOnce) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "this is the child";
  const IPAddr nobody = IPAddr::V4(198, 18, static_cast<uint8_t>(routers_ + 1), 77);
  TCPv4 cfg = NewTCPv4(nobody.AsSlice(), open_, 1, static_cast<uint8_t>(routers_ + 1), 0ms, 10s,
                       false, false);
  const size_t fdsBefore = openFds();
  auto [ctx, cancel] = WithCancel(Background());
  CancelGuard release(cancel);
  SteadyTime cancelledAt{};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(500ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = cfg.TracerouteSequentialSocket(ctx);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run) << "a cancelled run returned hops:" << hopsText(*run);
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled())) << run.error().Message();
  EXPECT_GE(returned - start, 500ms);
  EXPECT_LT(returned - cancelledAt, 200ms);
  EXPECT_EQ(openFds(), fdsBefore);
  std::printf("[tcp socket lab] cancelled run returned %.1f ms after the cancel\n",
              std::chrono::duration<double, std::milli>(returned - cancelledAt).count());
}

}  // namespace
}  // namespace trelvik::tcp
