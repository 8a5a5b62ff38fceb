// Conn against a scripted kernel (every way one connection attempt can end, with error
// queue entries captured in the lab) and against the real kernel on loopback.
#include "winconn/winconn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "common/traceroute_types.h"
#include "log/log.h"
#include "log/testing.h"
#include "winconn/testing/fake_platform.h"

namespace trelvik::winconn {
namespace {

using testing::Attempt;
using ::testing::ElementsAre;
using testing::ErrQueueEntry;
using testing::FakePlatform;
using testing::FromHex;
using ::testing::HasSubstr;

// Control buffers read with recvmsg(MSG_ERRQUEUE) from a connecting socket in the lab's
// client namespace (lab/netlab, 4 routers), destination 198.18.5.2:443:
// TTL 3: ICMP time exceeded (11/0) from r3, 198.18.3.2.
const std::vector<uint8_t> kTimeExceededR3 = FromHex(
    "3000000000000000000000000b00000071000000020b0000000000000000000002000000c61203020000000000"
    "000000");
// TTL 2 with r2 switched to "prohibited": ICMP destination unreachable, administratively
// prohibited (3/13), from 198.18.2.2.
const std::vector<uint8_t> kProhibitedR2 = FromHex(
    "3000000000000000000000000b0000007100000002030d00000000000000000002000000c61202020000000000"
    "000000");

// GetHopOutcomes expects the connect to go to this address for each case that connects, also when
// the case passes the IPv4-mapped form.
const IPAddr kTarget = IPAddr::V4(198, 18, 5, 2);

// Walking the directory holds a descriptor of its own, which is counted too. The result is
// therefore useful only for comparing two calls, where that extra one cancels out.
size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Collects log lines at every level for the length of a test.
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
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
};

TEST(ErrQueueEntryTest, BuilderMatchesTheCapturedLayout) {
  // The tests below build entries for other routers with this helper; it must produce
  // exactly what the kernel wrote.
  EXPECT_EQ(ErrQueueEntry(SO_EE_ORIGIN_ICMP, IPAddr::V4(198, 18, 3, 2), 11, 0), kTimeExceededR3);
  // The second capture differs from the first in router, type and code, so a builder with any of
  // these fixed would fail one of the two comparisons.
  EXPECT_EQ(ErrQueueEntry(SO_EE_ORIGIN_ICMP, IPAddr::V4(198, 18, 2, 2), 3, 13), kProhibitedR2);
}

// A case names just the fields in which it differs from the defaults. A non-empty `wantErr` sends
// the check down the error branch, where the wanted address, type and code are not looked at.
struct GetHopCase {
  // Not owned: the text must outlive the case. Literals do, and the generated names live in a
  // static vector in getHopCases.
  const char* name = "";
  Attempt attempt{};
  std::vector<uint8_t> target{};  // kTarget's 4 bytes when empty
  // Outcome: an error text, or the hop's address bytes (empty: nothing answered).
  std::string wantErr{};
  std::vector<uint8_t> wantIP{};
  // Both stay 0 when the target itself answered, since no ICMP message was involved.
  uint8_t wantType = 0, wantCode = 0;
  // 0 skips the check, as for the targets refused before any system call could fail.
  int wantErrno = 0;        // an errno the error chain must hold
  bool wantConnect = true;  // a connect call was made
  std::string wantLog{};    // a line the attempt logs
};

// Connect succeeds within the call itself, so GetHop has nothing to wait for and GetHopOutcomes
// expects no poll.
Attempt connectedAtOnce() {
  Attempt a;
  a.connectErrno = 0;
  return a;
}
// Leaves `connectErrno` at its default, which GetHopOutcomes relies on being EINPROGRESS: it
// demands a poll for these attempts. An item of `q` is either the bytes of one queue entry or an
// errno with which reading the queue fails, such as {EBADF}.
Attempt inProgress(int soError, std::vector<std::variant<std::vector<uint8_t>, int>> q = {}) {
  Attempt a;
  a.soError = soError;
  a.errQueue = std::move(q);
  return a;
}

// The ICMP errors a router may end an attempt with, and the errno Linux makes of each
// for a connecting TCP socket.
struct ICMPKind {
  const char* name;
  uint8_t type, code;
  int err;
};
constexpr ICMPKind kICMPKinds[] = {
    {"net unreachable", 3, 0, ENETUNREACH},
    {"host unreachable", 3, 1, EHOSTUNREACH},
    {"protocol unreachable", 3, 2, ENOPROTOOPT},
    {"port unreachable", 3, 3, ECONNREFUSED},
    {"source route failed", 3, 5, EOPNOTSUPP},
    {"net unknown", 3, 6, ENETUNREACH},
    {"host unknown", 3, 7, EHOSTDOWN},
    {"host isolated", 3, 8, ENONET},
    {"administratively prohibited", 3, 13, EHOSTUNREACH},
    {"time exceeded", 11, 0, EHOSTUNREACH},
};

// Builds the hand-written cases first, then two for each entry of kICMPKinds: 11 kinds, with and
// without the race, make 22 more.
std::vector<GetHopCase> getHopCases() {
  // The 16-byte form of the target. The hop must come back in these 16 bytes although the connect
  // goes to plain IPv4.
  const auto mapped = [] {
    auto b = kTarget.As16();
    return std::vector<uint8_t>(b.begin(), b.end());
  }();
  const auto t4 = std::vector<uint8_t>{198, 18, 5, 2};
  const auto r3 = std::vector<uint8_t>{198, 18, 3, 2};
  const auto r2 = std::vector<uint8_t>{198, 18, 2, 2};
  // Takes the attempt by value and returns the changed copy, so a case can set one more field
  // inside its initializer.
  auto with = [](Attempt a, auto&& change) {
    change(a);
    return a;
  };
  // `settleAfter` separates the POLLERR cases. With 10s the socket's error would come after the 2s
  // timeout, so the hop can only be found by reading the queue early. With 30ms and only a local
  // entry queued, the attempt has to go on waiting until the error is set, and then reports
  // EHOSTUNREACH.
  std::vector<GetHopCase> cases = {
      {.name = "connected at once: the target", .attempt = connectedAtOnce(), .wantIP = t4},
      {.name = "in progress, then writable without error: the target",
       .attempt = inProgress(0),
       .wantIP = t4},
      {.name = "IPv4-mapped target is connected as IPv4 and returned as given",
       .attempt = inProgress(0),
       .target = mapped,
       .wantIP = mapped},
      {.name = "time exceeded: the router from the error queue",
       .attempt = inProgress(EHOSTUNREACH, {kTimeExceededR3}),
       .wantIP = r3,
       .wantType = 11,
       .wantLog = "[DEBUG] got hop address: 198.18.3.2"},
      {.name = "administratively prohibited: the router with type 3 code 13",
       .attempt = inProgress(EHOSTUNREACH, {kProhibitedR2}),
       .wantIP = r2,
       .wantType = 3,
       .wantCode = 13},
      {.name = "net unreachable from a router: the router",
       .attempt = inProgress(
           ENETUNREACH,
           {ErrQueueEntry(SO_EE_ORIGIN_ICMP, IPAddr::V4(198, 18, 1, 2), 3, 0, ENETUNREACH)}),
       .wantIP = {198, 18, 1, 2},
       .wantType = 3},
      {.name = "a local entry ahead of the ICMP one is skipped",
       .attempt = inProgress(EHOSTUNREACH,
                             {ErrQueueEntry(SO_EE_ORIGIN_LOCAL, IPAddr(), 0, 0), kTimeExceededR3}),
       .wantIP = r3,
       .wantType = 11},
      {.name = "connect itself fails with the ICMP error queued",
       .attempt = with(inProgress(0, {kTimeExceededR3}),
                       [](Attempt& a) { a.connectErrno = EHOSTUNREACH; }),
       .wantIP = r3,
       .wantType = 11},
      {.name = "host unreachable without a queued ICMP error is this host's failure",
       .attempt = inProgress(EHOSTUNREACH),
       .wantErr = "failed to send connect: No route to host",
       .wantErrno = EHOSTUNREACH,
       .wantLog = "[ERROR] failed to send connect: No route to host"},
      {.name = "error queue unreadable",
       .attempt = inProgress(EHOSTUNREACH, {EBADF}),
       .wantErr = "failed to get hop address: failed to get hop address: Bad file descriptor",
       .wantErrno = EBADF},
      {.name = "refused by the target",
       .attempt = inProgress(ECONNREFUSED),
       .wantErr = "failed to send connect: Connection refused",
       .wantErrno = ECONNREFUSED,
       .wantLog = "[DEBUG] got socket error code: 111"},
      {.name = "connect refused at once",
       .attempt = with(inProgress(0), [](Attempt& a) { a.connectErrno = ECONNREFUSED; }),
       .wantErr = "failed to send connect: Connection refused",
       .wantErrno = ECONNREFUSED},
      {.name = "socket error unreadable",
       .attempt = with(inProgress(0), [](Attempt& a) { a.soErrorReadErrno = EBADF; }),
       .wantErr = "failed to send connect: failed to get socket error: Bad file descriptor",
       .wantErrno = EBADF},
      {.name = "poll fails",
       .attempt = with(inProgress(0), [](Attempt& a) { a.pollErrno = ENOMEM; }),
       .wantErr = "failed to poll: failed to poll: Cannot allocate memory",
       .wantErrno = ENOMEM,
       .wantLog = "[ERROR] failed to poll: failed to poll: Cannot allocate memory"},
      {.name = "POLLERR alone, the socket's error not set yet: the router from the queue",
       .attempt = with(inProgress(EHOSTUNREACH, {kTimeExceededR3}),
                       [](Attempt& a) { a.settleAfter = 10s; }),
       .wantIP = r3,
       .wantType = 11},
      {.name = "another entry makes POLLERR before the socket fails: waits for the failure",
       .attempt =
           with(inProgress(EHOSTUNREACH, {ErrQueueEntry(SO_EE_ORIGIN_LOCAL, IPAddr(), 0, 0)}),
                [](Attempt& a) { a.settleAfter = 30ms; }),
       .wantErr = "failed to send connect: No route to host",
       .wantErrno = EHOSTUNREACH},
      {.name = "another entry makes POLLERR, then the connection is established",
       .attempt = with(inProgress(0, {ErrQueueEntry(SO_EE_ORIGIN_LOCAL, IPAddr(), 0, 0)}),
                       [](Attempt&) {}),
       .wantIP = t4},
      {.name = "a true IPv6 target is refused before connecting",
       .attempt = inProgress(0),
       .target = std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       .wantErr = "failed to send connect: unable to parse IP address",
       .wantConnect = false},
      {.name = "an address of 5 bytes is refused before connecting",
       .attempt = inProgress(0),
       .target = std::vector<uint8_t>(5, 1),
       .wantErr = "failed to send connect: unable to parse IP address",
       .wantConnect = false},
  };
  // Every kind of ICMP error names its router, whatever errno it became: once the kernel
  // has failed the socket, and in the moment before (POLLERR alone, SO_ERROR still 0).
  static std::vector<std::string> names;
  // The cases keep c_str() pointers into these strings. Growing the vector would move the strings
  // and leave the pointers dangling, so room for all 22 names of the one call is made beforehand.
  // The vector is static because the cases outlive this function.
  names.reserve(2 * std::size(kICMPKinds));
  for (const ICMPKind& k : kICMPKinds) {
    const IPAddr from = IPAddr::V4(198, 18, 2, 2);
    for (const bool race : {false, true}) {
      // The number tells apart runs of the same kind in a failure trace, for example "port
      // unreachable (111): the router".
      names.push_back(fmt::format("{} ({}): the router{}", k.name, k.err,
                                  race ? ", POLLERR before the socket fails" : ""));
      Attempt a =
          inProgress(k.err, {ErrQueueEntry(SO_EE_ORIGIN_ICMP, from, k.type, k.code, k.err)});
      // Far beyond the 2s that GetHop is given: an implementation that waited for SO_ERROR would
      // time out and return an empty hop.
      if (race) a.settleAfter = 10s;
      cases.push_back({.name = names.back().c_str(),
                       .attempt = a,
                       .wantIP = r2,
                       .wantType = k.type,
                       .wantCode = k.code,
                       .wantLog = "[DEBUG] got hop address: 198.18.2.2"});
    }
  }
  return cases;
}

TEST(ConnTest, GetHopOutcomes) {
  for (const GetHopCase& c : getHopCases()) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.fallback = c.attempt;
    // Declared after `fake`, so it is destroyed first and the fake outlives its installation. The
    // script is set before this point, and NewConn below already runs on the fake.
    auto guard = fake.Install();
    LogCapture logs;

    auto conn = NewConn();
    // A failed ASSERT leaves the whole test, so the remaining cases are not run; the EXPECT checks
    // let the loop go on.
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::vector<uint8_t> target =
        c.target.empty() ? std::vector<uint8_t>(kTarget.AsSlice().begin(), kTarget.AsSlice().end())
                         : c.target;
    // Counted after NewConn, so the connection's own socket is in both counts and a leaked wake-up
    // descriptor would show as one more.
    const size_t fdsBefore = openFds();
    const auto before = std::chrono::steady_clock::now();
    auto hop = conn->GetHop(2s, target, 443);
    const auto after = std::chrono::steady_clock::now();

    if (c.wantConnect) {
      // Exactly one connect, to the IPv4 address and port. For the mapped target this shows that
      // the address was converted first.
      EXPECT_THAT(fake.connects, ElementsAre(AddrPort(kTarget, 443)));
    } else {
      EXPECT_TRUE(fake.connects.empty());
    }
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(hop) << "got a hop";
      EXPECT_EQ(hop.error().Message(), c.wantErr);
      if (c.wantErrno != 0) {
        EXPECT_TRUE(errors::IsErrno(hop.error(), c.wantErrno));
      }
    } else {
      ASSERT_TRUE(hop) << hop.error().Message();
      EXPECT_EQ(hop->IP, c.wantIP);
      EXPECT_EQ(hop->ICMPType, c.wantType);
      EXPECT_EQ(hop->ICMPCode, c.wantCode);
      // The hop's time must lie within the call, whether it was taken from a kernel stamp or from
      // the clock.
      EXPECT_GE(hop->At, before);
      EXPECT_LE(hop->At, after);
    }
    if (!c.wantLog.empty()) {
      EXPECT_THAT(logs.all(), HasSubstr(c.wantLog));
    }
    // The attempt waits on its own socket for the attempt's end and on a wake-up
    // descriptor of its own, for no longer than the time left.
    for (size_t i = 0; i < fake.polls.size(); ++i) {
      EXPECT_EQ(fake.polls[i].fd, conn->Socket.Get());
      EXPECT_EQ(fake.polls[i].events, POLLOUT);
      EXPECT_GE(fake.pollTimeoutsMs[i], 1);
      EXPECT_LE(fake.pollTimeoutsMs[i], 2000);
    }
    for (const auto& call : fake.pollCalls) {
      // Calls without the attempt's socket are not its wait, so the two-descriptor rule does not
      // apply to them.
      if (!call.withSocket) continue;
      // Must be an ASSERT: the next lines index the second element.
      ASSERT_EQ(call.fds.size(), 2u);
      EXPECT_EQ(call.fds[1].events, POLLIN);
      EXPECT_NE(call.fds[1].fd, conn->Socket.Get());
    }
    // No poll is expected in two situations: connect gave its result at once, or the target was
    // refused. The refused targets need the second condition, because their scripted
    // `connectErrno` is still EINPROGRESS.
    EXPECT_EQ(fake.polls.empty(), c.attempt.connectErrno != EINPROGRESS || !c.wantConnect);
    // Nothing but the socket stays open.
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

TEST(ConnTest, NoAnswerWithinTheTimeoutIsAnEmptyHop) {
  FakePlatform fake;
  // With no answer time the scripted socket stays silent, so only the timeout can end the wait.
  fake.fallback.answerAfter = std::nullopt;
  auto guard = fake.Install();
  LogCapture logs;
  auto conn = NewConn();
  ASSERT_TRUE(conn) << conn.error().Message();

  const auto start = std::chrono::steady_clock::now();
  auto hop = conn->GetHop(250ms, kTarget.AsSlice(), 443);
  const auto took = std::chrono::steady_clock::now() - start;

  // Silence is a success with an empty address, not an error; callers have to look at `IP` to tell
  // it from an answer.
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_TRUE(hop->IP.empty());
  EXPECT_EQ(hop->At, SteadyTime{});
  EXPECT_EQ(hop->ICMPType, 0);
  EXPECT_EQ(hop->ICMPCode, 0);
  // One wait for the whole timeout, ended by it: it costs its length, not a step more.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 250ms + 100ms);
  // Up to two polls are accepted, so a short remainder may be waited out, but a loop of small time
  // slices would fail.
  EXPECT_GE(fake.polls.size(), 1u);
  EXPECT_LE(fake.polls.size(), 2u);
  EXPECT_THAT(logs.lines,
              ::testing::Contains(HasSubstr("[TRACE] timed out waiting for responses")));
}

// A parameter problem (EPROTO, queued whether it comes before or after the socket fails)
// ends the attempt without naming a hop; the attempt's later waits run out empty,
// without asking the closed socket again.
TEST(ConnTest, AParameterProblemIsNoHop) {
  for (const bool race : {false, true}) {
    SCOPED_TRACE(race);
    FakePlatform fake;
    fake.fallback = inProgress(
        EPROTO, {ErrQueueEntry(SO_EE_ORIGIN_ICMP, IPAddr::V4(198, 18, 2, 2), 12, 0, EPROTO)});
    if (race) fake.fallback.settleAfter = 10s;
    auto guard = fake.Install();
    LogCapture logs;
    auto conn = NewConn();
    ASSERT_TRUE(conn) << conn.error().Message();

    auto hop = conn->GetHop(2s, kTarget.AsSlice(), 443);
    ASSERT_TRUE(hop) << hop.error().Message();
    EXPECT_TRUE(hop->IP.empty());
    EXPECT_FALSE(hop->ICMP);
    EXPECT_THAT(logs.lines, ::testing::Contains(HasSubstr(
                                "[DEBUG] ignored a parameter problem from 198.18.2.2: not a hop")));

    const size_t polls = fake.polls.size();
    const auto start = std::chrono::steady_clock::now();
    auto again = conn->Wait(Background(), 150ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->IP.empty());
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 150ms + 100ms);
    EXPECT_EQ(fake.polls.size(), polls);  // the socket is not polled again
  }
}

TEST(ConnTest, AnAnswerLateInTheTimeoutIsTakenWhenItComes) {
  FakePlatform fake;
  fake.fallback = inProgress(EHOSTUNREACH, {kTimeExceededR3});
  // Late enough to outlast short polling steps, yet well inside the 1s timeout. The single poll
  // demanded at the end shows that the wait is not cut into slices, and the upper bound of 400ms
  // that the answer itself ended it.
  fake.fallback.answerAfter = 300ms;
  auto guard = fake.Install();
  auto conn = NewConn();
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto start = std::chrono::steady_clock::now();
  auto hop = conn->GetHop(1s, kTarget.AsSlice(), 443);
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_EQ(hop->IP, (std::vector<uint8_t>{198, 18, 3, 2}));
  EXPECT_GE(hop->At - start, 300ms);
  EXPECT_LT(hop->At - start, 300ms + 100ms);
  EXPECT_EQ(fake.polls.size(), 1u);
}

// A hop's RTT (At - Sent) is the kernel's time for the answer, not the time the waiting
// thread got round to reading it: here every poll returns 30 ms late.
TEST(ConnTest, TheHopIsTimedByTheKernelNotByTheRead) {
  struct Case {
    const char* name;
    Attempt attempt;
    bool stampsRefused;
    Duration wantMin, wantMax;
  };
  Attempt established;
  established.answerAfter = 40ms;
  Attempt router = inProgress(EHOSTUNREACH, {kTimeExceededR3});
  router.answerAfter = 40ms;
  const Case cases[] = {
      {"established: the kernel's handshake RTT", established, false, 40ms, 40ms + 1ms},
      {"router: the ICMP error's receive stamp", router, false, 40ms, 40ms + 1ms},
      {"router, stamps refused: the clock at the read", router, true, 40ms + 30ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.fallback = c.attempt;
    if (c.stampsRefused) fake.setOptionErrno[{SOL_SOCKET, SO_TIMESTAMPING}] = ENOPROTOOPT;
    auto guard = fake.Install();
    auto slowPoll = [inner = platform().Poll](pollfd* fds, nfds_t n, int ms) {
      auto r = inner(fds, n, ms);
      std::this_thread::sleep_for(30ms);
      return r;
    };
    platform().Poll = slowPoll;
    auto conn = NewConn();
    ASSERT_TRUE(conn) << conn.error().Message();
    const auto before = std::chrono::steady_clock::now();
    auto hop = conn->GetHop(2s, kTarget.AsSlice(), 443);
    ASSERT_TRUE(hop) << hop.error().Message();
    ASSERT_FALSE(hop->IP.empty());
    EXPECT_GE(hop->Sent, before);
    EXPECT_GE(hop->At - hop->Sent, c.wantMin);
    EXPECT_LT(hop->At - hop->Sent, c.wantMax);
  }
}

// The caller's context: an end during the wait stops it at once with the context's error.
TEST(ConnTest, TheCallersContextEndsTheWait) {
  struct Case {
    const char* name;
    bool cancel;                     // cancelled by the caller (else: its deadline passes)
    Duration after;                  // when
    std::optional<Duration> answer;  // the socket's answer, if any
  };
  const Case cases[] = {
      {"cancelled while nothing answers", true, 150ms, std::nullopt},
      {"cancelled before a late answer", true, 150ms, 2s},
      {"the caller's deadline passes first", false, 150ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    // The script holds a router's answer, but each case ends its context before that answer is
    // due, so getting a hop means the context was ignored.
    fake.fallback = inProgress(EHOSTUNREACH, {kTimeExceededR3});
    fake.fallback.answerAfter = c.answer;
    auto guard = fake.Install();
    LogCapture logs;
    auto conn = NewConn();
    ASSERT_TRUE(conn) << conn.error().Message();
    const size_t fdsBefore = openFds();

    const auto start = std::chrono::steady_clock::now();
    // Both branches yield a context with its cancel function. In the deadline case nobody calls
    // cancel during the wait; the guard below does so when the iteration ends.
    auto [ctx, cancel] = c.cancel ? WithCancel(Background()) : WithTimeout(Background(), c.after);
    CancelGuard release(cancel);
    // When the context ends: the deadline, or the moment the canceller acts.
    std::atomic<SteadyTime> endedAt{start + c.after};
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.after);
        // Stored before cancel(). The other way round, GetHop could return first and the delay
        // measured below could come out negative.
        endedAt = std::chrono::steady_clock::now();
        cancel();
      });
    }
    auto hop = conn->GetHop(ctx, 10s, kTarget.AsSlice(), 443);
    const auto returned = std::chrono::steady_clock::now();
    // Joined before `endedAt` and the logs are read, so the canceller has finished with both.
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(hop) << "got a hop";
    EXPECT_TRUE(errors::Is(hop.error(), c.cancel ? ErrCanceled() : ErrDeadlineExceeded()))
        << hop.error().Message();
    EXPECT_GE(returned - start, c.after);
    // 50ms is far below both the 10s timeout and the 2s answer, so only a wake-up by the context
    // can meet it.
    EXPECT_LT(returned - endedAt.load(), 50ms);
    EXPECT_EQ(openFds(), fdsBefore);  // the wake-up descriptor is gone
    // The caller's end is not a timeout of the attempt and no failure of it either.
    EXPECT_THAT(logs.all(), ::testing::Not(HasSubstr("timed out waiting for responses")));
    EXPECT_THAT(logs.all(), ::testing::Not(HasSubstr("[ERROR]")));
  }
}

// The context has ended before the call, so GetHop must check it first: the fake may see neither a
// connect nor a poll.
TEST(ConnTest, AnEndedContextStartsNoAttempt) {
  FakePlatform fake;
  auto guard = fake.Install();
  auto conn = NewConn();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto hop = conn->GetHop(ctx, 1s, kTarget.AsSlice(), 443);
  ASSERT_FALSE(hop);
  EXPECT_TRUE(errors::Is(hop.error(), ErrCanceled()));
  EXPECT_TRUE(fake.connects.empty());
  EXPECT_TRUE(fake.pollCalls.empty());
}

// Connect starts the attempt and returns; a Wait that runs out leaves it under way, so a
// later Wait sees its end, timed from the connect. Once over, no Wait has anything to see.
TEST(ConnTest, AnAttemptOutlastsAWaitThatRunsOut) {
  FakePlatform fake;
  fake.fallback = inProgress(EHOSTUNREACH, {kTimeExceededR3});
  fake.fallback.answerAfter = 200ms;
  auto guard = fake.Install();
  auto conn = NewConn();
  ASSERT_TRUE(conn) << conn.error().Message();

  auto early = conn->Wait(Background(), 1s);
  ASSERT_FALSE(early) << "waited without an attempt";
  EXPECT_EQ(early.error().Message(), "no connection attempt under way");

  const auto start = std::chrono::steady_clock::now();
  conn->Connect(kTarget.AsSlice(), 443);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);  // no waiting in Connect
  EXPECT_EQ(fake.connects.size(), 1u);
  auto first = conn->Wait(Background(), 50ms);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->IP.empty());
  auto second = conn->Wait(Background(), 1s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->IP, (std::vector<uint8_t>{198, 18, 3, 2}));
  EXPECT_TRUE(second->ICMP);
  EXPECT_GE(second->Sent, start);
  EXPECT_GE(second->At - second->Sent, 200ms);
  EXPECT_LT(second->At - second->Sent, 200ms + 100ms);
  EXPECT_EQ(fake.connects.size(), 1u);

  auto after = conn->Wait(Background(), 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "no connection attempt under way");
}

TEST(ConnTest, NewConnSetsUpANonBlockingSocketThatKeepsICMPErrors) {
  // The real kernel: the options must really be in place.
  auto conn = NewConn();
  ASSERT_TRUE(conn) << conn.error().Message();
  const int fd = conn->Socket.Get();
  // On a blocking socket connect would hold the thread until the kernel gave up, and neither the
  // timeout nor the context could end the attempt.
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int v = 0;
  socklen_t len = sizeof v;
  // With IP_RECVERR set, the kernel queues the ICMP error together with its sender's address.
  // Without it SO_ERROR would still give an errno, but no router.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_RECVERR, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len), 0);
  EXPECT_EQ(v, SOCK_STREAM);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len), 0);
  EXPECT_EQ(v, AF_INET);

  ASSERT_TRUE(conn->SetTTL(7));
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len), 0);
  EXPECT_EQ(v, 7);
}

TEST(ConnTest, NewConnClosesTheSocketWhenTheICMPOptionFails) {
  FakePlatform fake;
  fake.setOptionErrno[{IPPROTO_IP, IP_RECVERR}] = EPERM;
  auto guard = fake.Install();
  const size_t fdsBefore = openFds();
  auto conn = NewConn();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "failed to set TCP_FAIL_CONNECT_ON_ICMP_ERROR: Operation not permitted");
  EXPECT_TRUE(errors::IsErrno(conn.error(), EPERM));
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST(ConnTest, SetTTL) {
  struct Case {
    int ttl;
    int optionErrno;
    std::string wantErr;
    std::vector<int> wantSet;
  };
  const Case cases[] = {
      {5, 0, "", {5}},
      {255, 0, "", {255}},
      {-1, 0, "TTL cannot be negative", {}},
      {0, EINVAL, "Invalid argument", {0}},  // the option's own error, unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    FakePlatform fake;
    if (c.optionErrno != 0) fake.setOptionErrno[{IPPROTO_IP, IP_TTL}] = c.optionErrno;
    auto guard = fake.Install();
    LogCapture logs;
    Conn conn;
    conn.Socket.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    auto r = conn.SetTTL(c.ttl);
    EXPECT_EQ(r ? "" : r.error().Message(), c.wantErr);
    EXPECT_EQ(fake.ttls(), c.wantSet);
    EXPECT_THAT(logs.lines,
                ElementsAre(HasSubstr(fmt::format("[DEBUG] setting TTL to {}", c.ttl))));
  }
}

TEST(ConnTest, CloseActsOnce) {
  const size_t fdsBefore = openFds();
  auto conn = NewConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(openFds(), fdsBefore + 1);
  conn->Close();
  EXPECT_FALSE(conn->Socket.Valid());
  EXPECT_EQ(openFds(), fdsBefore);
  // A descriptor opened meanwhile may get the old number; a second Close must not touch it.
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM, 0));
  // The kernel hands out the lowest free number, so `other` normally has the one just closed. A
  // Close that kept the old number would close `other`, and both checks below would notice.
  conn->Close();
  EXPECT_NE(::fcntl(other.Get(), F_GETFD), -1);
  EXPECT_EQ(openFds(), fdsBefore + 1);
}

// The real kernel on loopback: an open port connects, a closed one refuses.
TEST(ConnTest, RealKernelOnLoopback) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes the handshake for a listening socket by itself, so the test needs neither
  // accept nor a second thread.
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t open = ntohs(sa.sin_port);

  // A port nobody listens on: bound but not listening, so it stays free of others.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  // `sa` still holds the listener's port from getsockname. Port 0 asks for a free one again;
  // binding to the old port would fail because it is in use.
  sa.sin_port = 0;
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  len = sizeof sa;
  ASSERT_EQ(::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t closed = ntohs(sa.sin_port);

  const IPAddr lo = IPAddr::V4(127, 0, 0, 1);
  {
    auto conn = NewConn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SetTTL(1));  // loopback needs no hop
    auto hop = conn->GetHop(2s, lo.AsSlice(), open);
    ASSERT_TRUE(hop) << hop.error().Message();
    EXPECT_EQ(hop->IP, (std::vector<uint8_t>{127, 0, 0, 1}));
    // A set time tells this answer from a timeout, which leaves `At` at its default.
    EXPECT_NE(hop->At, SteadyTime{});
  }
  {
    auto conn = NewConn();
    ASSERT_TRUE(conn);
    // A new connection is used, since the first one's socket is already connected. Loopback
    // answers for the closed port at once, so the refusal arrives long before the 2s are over.
    auto hop = conn->GetHop(2s, lo.AsSlice(), closed);
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().Message(), "failed to send connect: Connection refused");
    EXPECT_TRUE(errors::IsErrno(hop.error(), ECONNREFUSED));
  }
}

}  // namespace
}  // namespace trelvik::winconn
