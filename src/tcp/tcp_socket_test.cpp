// The socket-based method's TTL loop: over a scripted kernel (winconn's fake platform;
// the address-discovery socket and the TCP sockets stay real, on loopback) and, for one
// TTL, over a scripted connection.
#include "tcp/tcp_socket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/ip.h"
#include "common/probe_tally.h"
#include "layers/tcp.h"
#include "log/log.h"
#include "log/testing.h"
#include "tcp/tcpv4.h"
#include "winconn/testing/fake_platform.h"
#include "winconn/winconn.h"

namespace trelvik::tcp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using winconn::testing::Attempt;
using winconn::testing::ErrQueueEntry;
using winconn::testing::FakePlatform;

// Loopback stands in for the target: the address-discovery socket needs a route, and
// nothing reaches the network because the fake platform answers every connect.
const IPAddr kTarget = IPAddr::V4(127, 0, 0, 1);

// Counts this process's open descriptors by listing /proc/self/fd. The listing opens a descriptor
// of its own and counts it too, but does so on every call, so two results can be compared: equal
// counts before and after a run mean that it closed what it opened.
size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class LogCapture {
 public:
  LogCapture() {
    log::SetWriter([this](std::string_view l) { lines.emplace_back(l); });
    log::SetLogLevel(log::LogLevel::Trace);
  }
  ~LogCapture() {
    log::SetWriter(nullptr);
    log::testing::Reset();
  }
  std::vector<std::string> lines;
};

// Puts the TTL in the third octet, so an address names its hop: router(3) is 198.18.3.2. No router
// shares an address with the loopback target.
IPAddr router(int ttl) { return IPAddr::V4(198, 18, static_cast<uint8_t>(ttl), 2); }

// A router's time exceeded, as the error queue reports it.
Attempt timeExceededFrom(int ttl, Duration after = 0ms) {
  Attempt a;
  // EHOSTUNREACH is what Linux reports on a socket for a time exceeded. The errno does not say who
  // answered; the router's address, type 11 and code 0 come from the queued entry.
  a.soError = EHOSTUNREACH;
  a.answerAfter = after;
  a.errQueue = {ErrQueueEntry(SO_EE_ORIGIN_ICMP, router(ttl), 11, 0)};
  return a;
}
// The target's own answer: no socket error and no queued entry, so the connect completes and the
// run ends with a destination hop of ICMP type and code 0.
Attempt established(Duration after = 0ms) {
  Attempt a;
  a.answerAfter = after;
  return a;
}
Attempt silent() {
  Attempt a;
  // No value means no answer at all, unlike 0ms, which is an immediate one. The attempt then lasts
  // until its timeout or until the context ends.
  a.answerAfter = std::nullopt;
  return a;
}
// A router's ICMP error of another kind, as the kernel reports it: queued (and the poller
// woken) a moment before the socket fails; `err` is the errno Linux makes of it.
Attempt rejectedBy(int ttl, uint8_t type, uint8_t code, int err) {
  Attempt a;
  a.soError = err;
  a.settleAfter = 5ms;
  a.errQueue = {ErrQueueEntry(SO_EE_ORIGIN_ICMP, router(ttl), type, code, err)};
  return a;
}

// Port 443 with no delay between TTLs, so the time a run takes comes from the scripted answers and
// the timeout alone.
TCPv4 config(uint8_t minTTL, uint8_t maxTTL, Duration timeout = 1s,
             const IPAddr& target = kTarget) {
  return NewTCPv4(target.AsSlice(), 443, minTTL, maxTTL, 0ms, timeout, false, false);
}

TEST(TCPSocketTest, RoutersThenTheTargetEndTheLoop) {
  FakePlatform fake;
  // The delays are 2 ms times the TTL, so the loop below can work out each hop's least RTT: TTL 3
  // answers after 6 ms and must show at least 6.0.
  fake.byTTL[1] = timeExceededFrom(1, 2ms);
  fake.byTTL[2] = timeExceededFrom(2, 4ms);
  fake.byTTL[3] = timeExceededFrom(3, 6ms);
  fake.byTTL[4] = established(8ms);
  auto guard = fake.Install();
  LogCapture logs;

  TCPv4 cfg = config(1, 30);
  // Taken after the fake, the log capture and the configuration exist, so only what the run itself
  // opens can change the count.
  const size_t fdsBefore = openFds();
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(openFds(), fdsBefore);  // every TCP socket and the discovery socket closed

  // One socket per TTL, none past the destination.
  EXPECT_EQ(fake.ttls(), (std::vector<int>{1, 2, 3, 4}));
  // Only the TCP sockets go through the fake platform. The address-discovery socket is a real one
  // and is not in this count.
  EXPECT_EQ(fake.socketsMade(), 4);
  EXPECT_THAT(fake.connects, ElementsAreArray(std::vector<AddrPort>(4, AddrPort(kTarget, 443))));

  EXPECT_EQ(run->Source.IPAddress, kTarget);  // loopback's own address
  EXPECT_NE(run->Source.Port, 0);
  // The run writes the discovered address and port back into the configuration, and the result has
  // to agree with it.
  EXPECT_EQ(run->Source.Port, cfg.srcPort);
  EXPECT_EQ(cfg.srcIP, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(run->Destination.IPAddress, kTarget);
  EXPECT_EQ(run->Destination.Port, 443);
  EXPECT_TRUE(run->RunID.empty());

  ASSERT_TRUE(run->Hops);
  ASSERT_EQ(run->Hops->size(), 4u);
  for (int ttl = 1; ttl <= 4; ++ttl) {
    SCOPED_TRACE(ttl);
    // Hops are stored in TTL order from the minimum TTL, here 1, so TTL n sits at index n - 1.
    const result::TracerouteHop& h = *(*run->Hops)[ttl - 1];
    EXPECT_EQ(h.TTL, ttl);
    EXPECT_EQ(h.IPAddress, ttl < 4 ? router(ttl) : kTarget);
    EXPECT_EQ(h.IsDest, ttl == 4);
    EXPECT_EQ(h.ICMPType, ttl < 4 ? 11 : 0);
    EXPECT_EQ(h.ICMPCode, 0);
    EXPECT_EQ(h.Port, 0);
    // The scripted answer time, plus whatever a loaded machine adds.
    EXPECT_GE(h.RTT, 2.0 * ttl);
    // RTT is a floating-point count of milliseconds. The 200 ms of slack only absorbs scheduling
    // delay.
    EXPECT_LT(h.RTT, 2.0 * ttl + 200);
    // This method leaves Reachable false even on the target's hop; IsDest is what marks the
    // destination.
    EXPECT_FALSE(h.Reachable);
  }
  // The line shows srcIP as nil and srcPort as 0 because it is written before address discovery
  // fills them in.
  EXPECT_THAT(logs.lines, Contains(HasSubstr("[DEBUG] Running traceroute to &{Target:127.0.0.1 "
                                             "srcIP:<nil> srcPort:0 DestPort:443 MinTTL:1 "
                                             "MaxTTL:30 Delay:0s Timeout:1s")));
  EXPECT_THAT(logs.lines, Contains(HasSubstr("[TRACE] Discovered hop: &{TTL:3 "
                                             "IPAddress:198.18.3.2 RTT:")));
  EXPECT_THAT(logs.lines, Contains(HasSubstr("IsDest:false Port:0 ICMPType:11 ICMPCode:0}")));
}

TEST(TCPSocketTest, SilentTTLLeavesAnEmptyHopAndTheLoopGoesOn) {
  FakePlatform fake;
  fake.byTTL[1] = timeExceededFrom(1);
  fake.byTTL[2] = silent();
  fake.byTTL[3] = established();
  auto guard = fake.Install();

  TCPv4 cfg = config(1, 30, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto run = cfg.TracerouteSequentialSocket();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Hops->size(), 3u);
  // The unanswered TTL keeps its place in the list, so index 1 is still TTL 2 and the later hops
  // do not shift.
  const result::TracerouteHop& h = *(*run->Hops)[1];
  EXPECT_EQ(h.TTL, 2);
  EXPECT_FALSE(h.IPAddress.IsValid());
  EXPECT_EQ(h.RTT, 0);
  EXPECT_FALSE(h.IsDest);
  EXPECT_EQ(h.ICMPType, 0);
  EXPECT_TRUE((*run->Hops)[2]->IsDest);
  // The silent TTL costs its timeout (plus what a loaded machine adds).
  EXPECT_GE(took, 200ms);
  // The other two TTLs answer at once, so the total stays near one timeout. Waiting out a second
  // one would take 400 ms, past the 350 ms limit.
  EXPECT_LT(took, 200ms + 150ms);
}

// A router answering with an ICMP error other than time exceeded gives its hop, with the
// error's type and code, and the loop goes on; no errno ends the run.
TEST(TCPSocketTest, RoutersAnsweringOtherICMPErrorsGiveTheirHops) {
  FakePlatform fake;
  fake.byTTL[1] = timeExceededFrom(1);
  fake.byTTL[2] = rejectedBy(2, 3, 3, ECONNREFUSED);  // port unreachable
  fake.byTTL[3] = rejectedBy(3, 3, 2, ENOPROTOOPT);   // protocol unreachable
  fake.byTTL[4] = rejectedBy(4, 3, 7, EHOSTDOWN);     // host unknown
  // A parameter problem ends its attempt but is no hop: TTL 5 stays blank.
  fake.byTTL[5] = rejectedBy(5, 12, 0, EPROTO);
  fake.byTTL[6] = established();
  auto guard = fake.Install();
  TCPv4 cfg = config(1, 30, 300ms);
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Hops->size(), 6u);
  const std::pair<int, int> want[] = {{11, 0}, {3, 3}, {3, 2}, {3, 7}, {0, 0}, {0, 0}};
  for (int ttl = 1; ttl <= 6; ++ttl) {
    SCOPED_TRACE(ttl);
    const result::TracerouteHop& h = *(*run->Hops)[ttl - 1];
    if (ttl == 5) {
      EXPECT_EQ(h.IPAddress, IPAddr()) << h.IPAddress.String();
      EXPECT_FALSE(h.IsDest);
      continue;
    }
    EXPECT_EQ(h.IPAddress, ttl < 6 ? router(ttl) : kTarget);
    EXPECT_EQ(h.ICMPType, want[ttl - 1].first);
    EXPECT_EQ(h.ICMPCode, want[ttl - 1].second);
    EXPECT_EQ(h.IsDest, ttl == 6);
    EXPECT_GT(h.RTT, 0);
  }
}

// Cancelling the run's context stops the attempt under way at once: the run returns the
// context's error (no partial run), with every socket closed, and opens no more.
TEST(TCPSocketTest, CancellingTheContextEndsTheRunAtOnce) {
  FakePlatform fake;
  fake.byTTL[1] = timeExceededFrom(1);
  fake.byTTL[2] = timeExceededFrom(2);
  // With a 10 s timeout, this TTL is still waiting when the cancel comes 200 ms into the run, so a
  // prompt return can only be due to the context.
  fake.byTTL[3] = silent();
  auto guard = fake.Install();
  LogCapture logs;
  TCPv4 cfg = config(1, 30, 10s);
  const size_t fdsBefore = openFds();
  auto [ctx, cancel] = WithCancel(Background());
  CancelGuard release(cancel);
  SteadyTime cancelledAt{};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    // Stamped before cancel() is called, so the run cannot react to the cancellation before the
    // time it is measured from.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto run = cfg.TracerouteSequentialSocket(ctx);
  const auto returned = std::chrono::steady_clock::now();
  // The thread writes cancelledAt, so it must have finished before the value is read below.
  canceller.join();

  ASSERT_FALSE(run) << "a cancelled run returned hops";
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled()));
  EXPECT_EQ(run.error().Message(), "context canceled");
  EXPECT_LT(returned - cancelledAt, 200ms);
  EXPECT_EQ(openFds(), fdsBefore);
  // TTL 3 was the attempt under way; a 4 here would mean that the loop went on after the cancel.
  EXPECT_EQ(fake.ttls(), (std::vector<int>{1, 2, 3}));
  for (const auto& l : logs.lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("[ERROR]")));
}

TEST(TCPSocketTest, AnEndedContextRunsNothing) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancelled", false}, Case{"deadline passed", true}}) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    // Any attempt would succeed at TTL 1 and yield a run with a hop, so a failed run shows that
    // the context was looked at first.
    fake.fallback = established();
    auto guard = fake.Install();
    // A timeout of 0ms is already over when the context is made, which gives the deadline case
    // without a wait.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Background(), 0ms) : WithCancel(Background());
    CancelGuard release(cancel);
    if (!c.deadline) cancel();
    TCPv4 cfg = config(1, 30);
    auto run = cfg.TracerouteSequentialSocket(ctx);
    ASSERT_FALSE(run);
    EXPECT_TRUE(errors::Is(run.error(), c.deadline ? ErrDeadlineExceeded() : ErrCanceled()));
    EXPECT_EQ(fake.socketsMade(), 0);
  }
}

// The target does not answer in any of these cases, so only the upper bound can stop the loop.
TEST(TCPSocketTest, MaxTTLEndsTheLoop) {
  struct Case {
    uint8_t minTTL, maxTTL;
    std::vector<int> want;
  };
  // Both bounds are inclusive: 7..7 probes once and 250..255 six times. An 8-bit counter would
  // wrap from 255 to 0 and stay within the bound for good.
  const Case cases[] = {
      {1, 3, {1, 2, 3}},
      {250, 255, {250, 251, 252, 253, 254, 255}},  // an int counter, so 255 ends the loop
      {7, 7, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.minTTL, c.maxTTL));
    FakePlatform fake;
    // No TTL has a script of its own, so this one answer serves them all: a time exceeded from the
    // same router each time.
    fake.fallback = Attempt{};
    fake.fallback.soError = EHOSTUNREACH;
    fake.fallback.errQueue = {ErrQueueEntry(SO_EE_ORIGIN_ICMP, router(9), 11, 0)};
    auto guard = fake.Install();
    TCPv4 cfg = config(c.minTTL, c.maxTTL);
    auto run = cfg.TracerouteSequentialSocket();
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(fake.ttls(), c.want);
    std::vector<int> hopTTLs;
    for (const auto& h : *run->Hops) {
      hopTTLs.push_back(h->TTL);
      EXPECT_FALSE(h->IsDest);
    }
    EXPECT_EQ(hopTTLs, c.want);
  }
}

TEST(TCPSocketTest, ErrorsEndTheRunWithTheirChain) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> script;
    IPAddr target;
    std::string wantErr;
    int wantErrno;
    std::vector<int> wantTTLs;
  };
  const Case cases[] = {
      {"closed port: refused at TTL 3",
       [](FakePlatform& f) {
         f.byTTL[1] = timeExceededFrom(1);
         f.byTTL[2] = timeExceededFrom(2);
         f.byTTL[3].soError = ECONNREFUSED;
       },
       kTarget,
       "failed to run traceroute: failed to get hop: failed to send connect: Connection refused",
       ECONNREFUSED,
       {1, 2, 3}},
      {"TTL refused by the socket",
       [](FakePlatform& f) {
         f.setOptionErrno[{IPPROTO_IP, IP_TTL}] = EINVAL;
       },
       kTarget,
       "failed to run traceroute: failed to set TTL: Invalid argument",
       EINVAL,
       {1}},
      {"socket set-up fails",
       [](FakePlatform& f) {
         f.setOptionErrno[{IPPROTO_IP, IP_RECVERR}] = EPERM;
       },
       kTarget,
       "failed to create raw socket: failed to set TCP_FAIL_CONNECT_ON_ICMP_ERROR: Operation not "
       "permitted",
       EPERM,
       {}},
      {"error queue unreadable",
       [](FakePlatform& f) {
         f.fallback.soError = EHOSTUNREACH;
         f.fallback.errQueue = {EBADF};
       },
       kTarget,
       "failed to run traceroute: failed to get hop: failed to get hop address: failed to get "
       "hop address: Bad file descriptor",
       EBADF,
       {1}},
      {"poll fails",
       [](FakePlatform& f) { f.fallback.pollErrno = ENOMEM; },
       kTarget,
       "failed to run traceroute: failed to get hop: failed to poll: failed to poll: Cannot "
       "allocate memory",
       ENOMEM,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    c.script(fake);
    auto guard = fake.Install();
    LogCapture logs;
    TCPv4 cfg = config(1, 30, 1s, c.target);
    const size_t fdsBefore = openFds();
    auto run = cfg.TracerouteSequentialSocket();
    EXPECT_EQ(openFds(), fdsBefore);
    ASSERT_FALSE(run) << "the run succeeded";
    EXPECT_EQ(run.error().Message(), c.wantErr);
    if (c.wantErrno != 0) {
      EXPECT_TRUE(errors::IsErrno(run.error(), c.wantErrno));
    }
    EXPECT_EQ(fake.ttls(), c.wantTTLs);
  }
}

// The error is logged where the connect fails and again where the hop fails. The outermost
// wrapping, "failed to run traceroute", is returned to the caller but not logged.
TEST(TCPSocketTest, ErrorPassingUpIsLoggedAtEachErrorPoint) {
  FakePlatform fake;
  fake.fallback.soError = ECONNREFUSED;
  auto guard = fake.Install();
  LogCapture logs;
  TCPv4 cfg = config(1, 30);
  ASSERT_FALSE(cfg.TracerouteSequentialSocket());
  std::vector<std::string> errorLines;
  for (const auto& l : logs.lines) {
    const auto at = l.find("[ERROR]");
    if (at == std::string::npos) continue;
    // Drops whatever precedes the level tag, so that the comparison covers only the tag and the
    // message.
    std::string line = l.substr(at);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    errorLines.push_back(line);
  }
  // Exact in number and order: the innermost error first, then the same error with its added
  // prefix.
  EXPECT_THAT(errorLines,
              ElementsAre("[ERROR] failed to send connect: Connection refused",
                          "[ERROR] failed to get hop: failed to send connect: Connection refused"));
}

// Every attempt of a run leaves from the one port the run reserved, which the document
// names: each attempt's socket turns address reuse on and binds it before its connect.
// The port is the run's while it lasts (an ordinary bind of it is refused) and free again
// once the run has returned. A silent TTL between the routers changes nothing.
TEST(TCPSocketTest, EveryAttemptBindsTheRunsReservedPort) {
  FakePlatform fake;
  fake.byTTL[1] = timeExceededFrom(1);
  fake.byTTL[2] = silent();
  fake.byTTL[3] = timeExceededFrom(3);
  fake.byTTL[4] = established();
  TCPv4 cfg = config(1, 30, 100ms);
  std::vector<int> plainBindErrnos;
  fake.onConnect = [&] {
    UniqueFd other(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_storage ss{};
    const socklen_t len = AddrPort(kTarget, cfg.srcPort).ToSockaddr(ss);
    plainBindErrnos.push_back(
        ::bind(other.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno);
  };
  auto guard = fake.Install();
  auto run = cfg.TracerouteSequentialSocket();
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Hops->size(), 4u);
  ASSERT_NE(run->Source.Port, 0);
  EXPECT_EQ(run->Source.Port, cfg.srcPort);

  // The reservation's bind (port 0) and then one bind of the run's port per attempt, each
  // on the attempt's own socket with SO_REUSEADDR set on it first, each granted.
  ASSERT_EQ(fake.binds.size(), 5u);
  EXPECT_EQ(fake.binds[0].local, AddrPort(kTarget, 0));
  for (size_t i = 1; i < fake.binds.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = fake.binds[i];
    EXPECT_EQ(b.local, AddrPort(kTarget, run->Source.Port));
    EXPECT_EQ(b.err, 0) << strerror(b.err);
    bool reuse = false;
    for (const auto& o : fake.optionsSet) {
      reuse = reuse ||
              (o.fd == b.fd && o.level == SOL_SOCKET && o.name == SO_REUSEADDR && o.value == 1);
    }
    EXPECT_TRUE(reuse);
  }
  EXPECT_EQ(fake.socketsMade(), 4);
  EXPECT_EQ(fake.ttls(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_THAT(plainBindErrnos, ElementsAre(EADDRINUSE, EADDRINUSE, EADDRINUSE, EADDRINUSE));

  UniqueFd after(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_storage ss{};
  const socklen_t len = AddrPort(kTarget, run->Source.Port).ToSockaddr(ss);
  EXPECT_EQ(::bind(after.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
}

// The driver's reply keeps what the socket's answer said: the ICMP error's type and code
// from the error queue, or the completed handshake of the target.
TEST(TCPSocketTest, TheDriversReplyKeepsTheAnswer) {
  struct Case {
    const char* name;
    Attempt attempt;
    IPAddr wantIP;
    bool wantDest;
    common::ReplyDetail want;
  };
  const Case cases[] = {
      {"time exceeded", timeExceededFrom(3, 4ms), router(3), false,
       common::ReplyDetail{.ICMP = true, .ICMPType = 11, .ICMPCode = 0}},
      {"port unreachable", rejectedBy(3, 3, 3, ECONNREFUSED), router(3), false,
       common::ReplyDetail{.ICMP = true, .ICMPType = 3, .ICMPCode = 3}},
      {"established", established(4ms), kTarget, true,
       common::ReplyDetail{.TCPFlags = layers::kTCPSyn | layers::kTCPAck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.byTTL[3] = c.attempt;
    auto guard = fake.Install();
    TCPv4 cfg = config(1, 30);
    auto hold = winconn::ReservePort(kTarget);
    ASSERT_TRUE(hold) << hold.error().Message();
    socketDriver driver(cfg, hold->Local, Background(), std::nullopt);
    EXPECT_FALSE(driver.GetDriverInfo().SupportsParallel);
    ASSERT_TRUE(driver.SendProbe(3));
    auto reply = driver.ReceiveProbe(1s);
    ASSERT_TRUE(reply) << reply.error().Message();
    const common::ProbeResponse& r = **reply;
    EXPECT_EQ(r.TTL, 3);
    EXPECT_EQ(r.IP, c.wantIP);
    EXPECT_EQ(r.IsDest, c.wantDest);
    EXPECT_GT(r.RTT, 0ms);
    EXPECT_EQ(r.Detail.ICMP, c.want.ICMP);
    EXPECT_EQ(r.Detail.ICMPType, c.want.ICMPType);
    EXPECT_EQ(r.Detail.ICMPCode, c.want.ICMPCode);
    EXPECT_EQ(r.Detail.TCPFlags, c.want.TCPFlags);
    // Neither the answer's own TTL nor a quoted packet reaches an ordinary socket.
    EXPECT_EQ(r.Detail.ReplyTTL, 0);
    EXPECT_EQ(r.Detail.QuotedTTL, 0);
    EXPECT_TRUE(r.Detail.Extensions.empty());
    EXPECT_EQ(fake.ttls(), std::vector<int>{3});
    EXPECT_FALSE(driver.Failure());
  }
}

// A wait that ends before the answer is retryable and the attempt goes on: the next
// ReceiveProbe takes the answer; the next SendProbe starts afresh on a new socket.
TEST(TCPSocketTest, TheDriversAttemptOutlastsAShortWait) {
  FakePlatform fake;
  fake.byTTL[1] = timeExceededFrom(1, 150ms);
  fake.byTTL[2] = established();
  auto guard = fake.Install();
  TCPv4 cfg = config(1, 30);
  auto hold = winconn::ReservePort(kTarget);
  ASSERT_TRUE(hold) << hold.error().Message();
  socketDriver driver(cfg, hold->Local, Background(), std::nullopt);
  ASSERT_TRUE(driver.SendProbe(1));
  auto early = driver.ReceiveProbe(50ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(common::CheckProbeRetryable(early.error())) << early.error().Message();
  EXPECT_FALSE(driver.Failure());
  auto late = driver.ReceiveProbe(1s);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ((*late)->IP, router(1));
  EXPECT_GE((*late)->RTT, 150ms);
  EXPECT_EQ(fake.connects.size(), 1u);  // one attempt, waited on twice

  ASSERT_TRUE(driver.SendProbe(2));
  auto dest = driver.ReceiveProbe(1s);
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_TRUE((*dest)->IsDest);
  EXPECT_EQ(fake.socketsMade(), 2);
}

// One TTL through a scripted connection: the attempt ends `answerAfter` into its wait.
class scriptedConn : public winconn::ConnWrapper {
 public:
  std::optional<Error> ttlErr;
  Result<winconn::Hop> answer = winconn::Hop{};
  Duration answerAfter = 0ms;
  std::vector<int> ttls;
  int connects = 0;
  std::vector<uint8_t> askedTarget;
  uint16_t askedPort = 0;
  Duration askedTimeout{};
  ContextPtr askedCtx;
  // Called as the wait begins (a caller's cancel, say).
  std::function<void()> onWait;

  void Close() override {}
  Result<void> SetTTL(int ttl) override {
    ttls.push_back(ttl);
    if (ttlErr) return Fail(*ttlErr);
    return {};
  }
  void Connect(std::span<const uint8_t> target, uint16_t port) override {
    ++connects;
    askedTarget.assign(target.begin(), target.end());
    askedPort = port;
  }
  Result<winconn::Hop> Wait(const ContextPtr& ctx, Duration timeout) override {
    askedCtx = ctx;
    askedTimeout = timeout;
    if (onWait) onWait();
    std::this_thread::sleep_for(answerAfter);
    if (answer && !answer->IP.empty()) answer->At = std::chrono::steady_clock::now();
    return answer;
  }
};

TEST(TCPSocketTest, SendAndReceiveSocketBuildsTheHop) {
  const auto mapped = [] {
    auto b = IPAddr::V4(198, 18, 5, 2).As16();
    return std::vector<uint8_t>(b.begin(), b.end());
  }();
  struct Case {
    const char* name;
    std::vector<uint8_t> target;  // TCPv4::Target
    std::vector<uint8_t> got;     // the address GetHop returns
    uint8_t type, code;
    IPAddr wantIP;
    bool wantDest;
  };
  const Case cases[] = {
      {"router", {198, 18, 5, 2}, {198, 18, 3, 2}, 11, 0, IPAddr::V4(198, 18, 3, 2), false},
      {"target", {198, 18, 5, 2}, {198, 18, 5, 2}, 0, 0, IPAddr::V4(198, 18, 5, 2), true},
      {"mapped target given, 4 bytes back",
       mapped,
       {198, 18, 5, 2},
       0,
       0,
       IPAddr::V4(198, 18, 5, 2),
       true},
      {"4-byte target given, mapped back",
       {198, 18, 5, 2},
       mapped,
       0,
       0,
       IPAddr::V4(198, 18, 5, 2),
       true},
      {"prohibited router",
       {198, 18, 5, 2},
       {198, 18, 2, 2},
       3,
       13,
       IPAddr::V4(198, 18, 2, 2),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPv4 cfg = NewTCPv4(c.target, 8443, 1, 30, 0ms, 700ms, false, false);
    scriptedConn conn;
    conn.answer = winconn::Hop{c.got, {}, c.type, c.code, {}, c.type != 0};
    conn.answerAfter = 15ms;
    auto hop = cfg.sendAndReceiveSocket(conn, 6, cfg.Timeout);
    ASSERT_TRUE(hop) << hop.error().Message();
    EXPECT_EQ(conn.ttls, std::vector<int>{6});
    EXPECT_EQ(conn.askedTarget, c.target);
    EXPECT_EQ(conn.askedPort, 8443);
    EXPECT_EQ(conn.askedTimeout, 700ms);
    EXPECT_EQ((*hop)->TTL, 6);
    EXPECT_EQ((*hop)->IPAddress, c.wantIP);
    EXPECT_EQ((*hop)->IsDest, c.wantDest);
    EXPECT_EQ((*hop)->ICMPType, c.type);
    EXPECT_EQ((*hop)->ICMPCode, c.code);
    EXPECT_EQ((*hop)->Port, 0);
    EXPECT_GE((*hop)->RTT, 15.0);
    EXPECT_LT((*hop)->RTT, 15.0 + 200);
  }
}

TEST(TCPSocketTest, SendAndReceiveSocketNothingAnsweredAndErrors) {
  TCPv4 cfg = NewTCPv4(kTarget.AsSlice(), 443, 1, 30, 0ms, 1s, false, false);
  {
    scriptedConn conn;  // answers with an empty hop
    conn.answerAfter = 10ms;
    auto hop = cfg.sendAndReceiveSocket(conn, 2, 1s);
    ASSERT_TRUE(hop);
    EXPECT_FALSE((*hop)->IPAddress.IsValid());
    EXPECT_EQ((*hop)->RTT, 0);
    EXPECT_FALSE((*hop)->IsDest);
  }
  {
    scriptedConn conn;
    conn.ttlErr = errors::New("no TTL today");
    auto hop = cfg.sendAndReceiveSocket(conn, 2, 1s);
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().Message(), "failed to set TTL: no TTL today");
    EXPECT_EQ(conn.connects, 0);
  }
  {
    scriptedConn conn;
    const Error inner = errors::New("failed to poll: socket is not writable");
    conn.answer = Fail(inner);
    auto hop = cfg.sendAndReceiveSocket(conn, 2, 1s);
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().Message(), "failed to get hop: failed to poll: socket is not writable");
    EXPECT_TRUE(errors::Is(hop.error(), inner));
    EXPECT_EQ(conn.askedCtx, Background());
  }
  {
    // The context's own error goes up as it is, unlogged: an ended request is no failure.
    // Here the caller cancels while the attempt waits.
    LogCapture logs;
    auto [ctx, cancel] = WithCancel(Background());
    CancelGuard release(cancel);
    scriptedConn conn;
    conn.onWait = [&, cancel = cancel] {
      cancel();
      conn.answer = Fail(*ctx->Err());
    };
    auto hop = cfg.sendAndReceiveSocket(ctx, conn, 2, 1s);
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().Message(), "context canceled");
    EXPECT_EQ(conn.askedCtx, ctx);
    for (const auto& l : logs.lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("[ERROR]")));
  }
  {
    // A context that has ended already starts no attempt.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    scriptedConn conn;
    auto hop = cfg.sendAndReceiveSocket(ctx, conn, 2, 1s);
    ASSERT_FALSE(hop);
    EXPECT_TRUE(errors::Is(hop.error(), ErrCanceled()));
    EXPECT_EQ(conn.connects, 0);
  }
}

// Each attempt whose TTL was set counts as a TCP probe sent, and as answered when someone
// named by an address answered it; a failed attempt still went out.
TEST(TCPSocketTest, SendAndReceiveSocketCountsItsProbes) {
  struct Case {
    const char* name;
    std::optional<Error> ttlErr;
    Result<winconn::Hop> answer;
    uint64_t sent, answered;
  };
  const Case cases[] = {
      {"router answers", {}, winconn::Hop{{198, 18, 3, 2}, {}, 11, 0, {}, true}, 1, 1},
      {"nothing answers", {}, winconn::Hop{}, 1, 0},
      {"attempt fails", {}, Fail(errors::New("failed to poll: socket is not writable")), 1, 0},
      {"TTL cannot be set", errors::New("no TTL today"), winconn::Hop{}, 0, 0},
  };
  TCPv4 cfg = NewTCPv4(kTarget.AsSlice(), 443, 1, 30, 0ms, 1s, false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedConn conn;
    conn.ttlErr = c.ttlErr;
    conn.answer = c.answer;
    const common::ProbeTally before = common::ProbeCounts(common::ProbeProtocol::kTCP);
    (void)cfg.sendAndReceiveSocket(conn, 2, 1s);
    const common::ProbeTally after = common::ProbeCounts(common::ProbeProtocol::kTCP);
    EXPECT_EQ(after.Sent - before.Sent, c.sent);
    EXPECT_EQ(after.Answered - before.Answered, c.answered);
  }
}

}  // namespace
}  // namespace trelvik::tcp
