// Scheduler tests over a scripted driver on a fake clock: each probe sent may trigger replies
// (or errors) that become readable a given time after the send, and a read waits on the clock as
// a socket read waits for a packet or its timeout. Time moves only while every thread of the run
// waits, so the order of sends and replies, the times they happen at and the number of reads
// are exact.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/probe_tally.h"
#include "common/traceroute_parallel.h"
#include "common/traceroute_serial.h"
#include "common/utils.h"
#include "log/log.h"
#include "log/testing.h"
#include "testsupport/fake_clock.h"

namespace trelvik::common {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::FakeClock;

IPAddr router(int ttl) { return IPAddr::V4(198, 18, static_cast<uint8_t>(ttl), 1); }
const IPAddr kTarget = IPAddr::V4(198, 18, 99, 2);

// What a probe of one TTL makes readable, `after` its send.
struct scripted {
  Duration after = 0ms;
  std::optional<ProbeResponse> reply;  // a reply...
  std::optional<Error> err;            // ...or an error (neither: a null reply)
};

// A driver whose probes answer as scripted, on the test's clock. ReceiveProbe(timeout) waits on
// the clock until the next reply is due or the timeout has passed, and a send wakes a waiting
// read (a packet arriving), as a socket read does.
class scriptedDriver : public TracerouteDriver {
 public:
  explicit scriptedDriver(FakeClock& clock, bool parallel = true,
                          ProbeProtocol protocol = ProbeProtocol::kUDP)
      : clock_(clock), parallel_(parallel), protocol_(protocol) {}

  // Probes of `ttl` get a router reply (or the destination's, when dest).
  void Answer(uint8_t ttl, Duration after, bool dest = false) {
    script_[ttl].push_back(
        {after, ProbeResponse{ttl, dest ? kTarget : router(ttl), after, dest}, {}});
  }
  void Script(uint8_t ttl, scripted s) { script_[ttl].push_back(std::move(s)); }
  void FailSend(uint8_t ttl, Error err) { sendErrors_.emplace(ttl, std::move(err)); }
  // Runs `fn` inside the send of `ttl`, after the probe went out.
  void OnSend(uint8_t ttl, std::function<void()> fn) { onSend_.emplace(ttl, std::move(fn)); }
  // Accepts a wake-up descriptor, as a raw-socket driver does. A read then also ends when
  // the descriptor is readable at its start or after a send woke it, and, when the run's
  // context is given, as soon as that ends: the scheduler makes the descriptor readable then.
  void Wakeable(ContextPtr run = nullptr) {
    std::lock_guard lock(mu_);
    wakeable_ = true;
    run_ = std::move(run);
  }

  bool WakeOn(int fd) override {
    if (!wakeable_) return false;
    std::lock_guard lock(mu_);
    wakeFd_ = fd;
    return true;
  }

  TracerouteDriverInfo GetDriverInfo() override {
    return {.SupportsParallel = parallel_, .Protocol = protocol_};
  }

  Result<void> SendProbe(uint8_t ttl) override {
    clock_.Enlist();
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      const SteadyTime now = clock_.Now();
      sent_.push_back(ttl);
      sentAt_.push_back(now - FakeClock::kStart);
      if (auto it = sendErrors_.find(ttl); it != sendErrors_.end()) return Fail(it->second);
      for (const auto& s : script_[ttl]) pending_.push_back({now + s.after, s});
      std::stable_sort(pending_.begin(), pending_.end(),
                       [](auto& a, auto& b) { return a.first < b.first; });
      arrival_();  // wakes a read in progress, if any
      if (auto it = onSend_.find(ttl); it != onSend_.end()) hook = it->second;
    }
    if (hook) hook();
    return {};
  }

  Result<ProbeResponsePtr> ReceiveProbe(Duration timeout) override {
    clock_.Enlist();
    std::unique_lock lock(mu_);
    ++receives_;
    const SteadyTime until = clock_.Now() + timeout;
    while (true) {
      const SteadyTime now = clock_.Now();
      if (!pending_.empty() && pending_.front().first <= now) {
        scripted s = pending_.front().second;
        pending_.pop_front();
        if (s.err) return Fail(*s.err);
        if (!s.reply) return ProbeResponsePtr{};
        return std::make_shared<const ProbeResponse>(*s.reply);
      }
      if (now >= until) return Fail(ReceiveProbeNoPktError::New(errors::New("read timeout")));
      if (pollfd w{.fd = wakeFd_, .events = POLLIN, .revents = 0}; poll(&w, 1, 0) > 0) {
        return Fail(ReceiveProbeNoPktError::New(errors::New("woken")));
      }
      SteadyTime wake = until;
      if (!pending_.empty()) wake = std::min(wake, pending_.front().first);
      // A send in the meantime ends this wait early, as does the end of the run when it wakes
      // the read.
      auto [arrived, signal] = WithCancel(wakeFd_ >= 0 && run_ ? run_ : Background());
      arrival_ = signal;
      lock.unlock();
      (void)clock_.WaitUntil(arrived, wake);
      lock.lock();
      arrival_ = {};
    }
  }

  std::vector<uint8_t> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // When each probe was sent, from the clock's start.
  std::vector<Duration> SentAt() {
    std::lock_guard lock(mu_);
    return sentAt_;
  }
  int Receives() {
    std::lock_guard lock(mu_);
    return receives_;
  }

 private:
  FakeClock& clock_;
  const bool parallel_;
  const ProbeProtocol protocol_;
  std::map<uint8_t, std::vector<scripted>> script_;
  std::map<uint8_t, Error> sendErrors_;
  std::map<uint8_t, std::function<void()>> onSend_;
  std::mutex mu_;
  std::deque<std::pair<SteadyTime, scripted>> pending_;
  bool wakeable_ = false;
  ContextPtr run_;
  int wakeFd_ = -1;
  CancelFunc arrival_;  // ends the wait of the read in progress
  std::vector<uint8_t> sent_;
  std::vector<Duration> sentAt_;
  int receives_ = 0;
};

// A fake clock that moves by itself for the scheduler's threads: the caller's for the serial
// scheduler, the sender and the receiver for the parallel one.
struct runClock : FakeClock {
  explicit runClock(int threads) { AutoAdvance(threads); }
};

TracerouteParams serialParams(uint8_t min, uint8_t max, Duration timeout = 100ms,
                              Duration delay = 0ms) {
  return {.MinTTL = min,
          .MaxTTL = max,
          .TracerouteTimeout = timeout,
          .PollFrequency = 5ms,
          .SendDelay = delay};
}

TracerouteParallelParams parallelParams(uint8_t min, uint8_t max, Duration timeout,
                                        Duration delay) {
  TracerouteParallelParams p;
  static_cast<TracerouteParams&>(p) = serialParams(min, max, timeout, delay);
  return p;
}

// TTLs of the entries, 0 for empty ones.
std::vector<int> ttls(const std::vector<ProbeResponsePtr>& list) {
  std::vector<int> out;
  for (const auto& p : list) out.push_back(p ? p->TTL : 0);
  return out;
}

TEST(Serial, StopsAtDestination) {
  runClock clock(1);
  scriptedDriver d(clock);
  for (uint8_t ttl = 1; ttl <= 4; ++ttl) d.Answer(ttl, 1ms);
  d.Answer(5, 1ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 30), clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5));
  // Each probe goes out as soon as the one before it was answered.
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 1ms, 2ms, 3ms, 4ms));
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_TRUE(got->back()->IsDest);
  EXPECT_EQ(clock.Elapsed(), 5ms);
  EXPECT_EQ(d.Receives(), 5);
}

TEST(Serial, SilentTTLWaitsTimeoutThenMovesOn) {
  runClock clock(1);
  scriptedDriver d(clock);
  d.Answer(1, 1ms);
  d.Answer(2, 1ms);
  d.Answer(4, 1ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 10, 60ms), clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 0, 4));
  // TTL 3 waits its whole 60 ms in twelve 5 ms reads; TTL 4 goes out then.
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 1ms, 2ms, 62ms));
  EXPECT_EQ(d.Receives(), 1 + 1 + 12 + 1);
  EXPECT_EQ(clock.Elapsed(), 63ms);
}

// A TTL's deadline is checked between reads: a read handed the poll time may end after it.
TEST(Serial, DeadlineCheckedBetweenReads) {
  runClock clock(1);
  scriptedDriver d(clock);
  auto p = serialParams(1, 2, 12ms);  // 5 ms reads: the third ends 3 ms past the deadline
  auto got = TracerouteSerial(Background(), d, p, clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(0, 0));
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 15ms));
  EXPECT_EQ(d.Receives(), 6);
  EXPECT_EQ(clock.Elapsed(), 30ms);
}

TEST(Serial, LateReplyForEarlierTTLEndsCurrentWait) {
  runClock clock(1);
  scriptedDriver d(clock);
  d.Answer(1, 1ms);
  // TTL 2's reply arrives only while TTL 3 is awaited; TTL 3 itself never answers.
  d.Script(3, {5ms, ProbeResponse{2, router(2), 5ms, false}, {}});
  d.Answer(4, 1ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 10, 300ms), clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 0, 4));
  // Only TTL 2 waited its full timeout; TTL 3's wait ended with TTL 2's reply, 5 ms in.
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 1ms, 301ms, 306ms));
  EXPECT_EQ(clock.Elapsed(), 307ms);
}

// Copies of hop 1's answer arriving while TTL 2 is awaited (a router that answers twice,
// or a forger) change nothing: hop 2 keeps its own answer and the destination its TTL;
// each copy is counted as a duplicate.
TEST(Serial, DuplicateAnswersEndNoWait) {
  for (int copies : {1, 9}) {
    runClock clock(1);
    scriptedDriver d(clock);
    d.Answer(1, 1ms);
    for (int i = 0; i < copies; ++i) {
      d.Script(2, {Duration(1ms) * (i + 1) / 10, ProbeResponse{1, router(1), 1ms, false}, {}});
    }
    d.Answer(2, 3ms);
    d.Script(3, {1ms, ProbeResponse{2, router(2), 1ms, false}, {}});  // a copy of hop 2 too
    d.Answer(3, 2ms, true);
    const uint64_t before = DuplicateReplies();
    auto got = TracerouteSerial(Background(), d, serialParams(1, 10, 300ms), clock);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 3)) << copies;
    EXPECT_EQ((*got)[1]->IP, router(2)) << copies;
    EXPECT_TRUE((*got)[2]->IsDest) << copies;
    EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 1ms, 4ms)) << copies;
    EXPECT_EQ(DuplicateReplies() - before, static_cast<uint64_t>(copies) + 1) << copies;
  }
}

TEST(Serial, ZeroTimeoutSendsEveryProbeWithoutReceiving) {
  runClock clock(1);
  scriptedDriver d(clock);
  d.Answer(1, 0ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 5, 0ms), clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(d.Receives(), 0);
  EXPECT_EQ(clock.Elapsed(), 0ms);
}

// Probes are SendDelay apart, measured from send to send: a reply within the pause does not
// shorten it, and a reply slower than the pause pushes the next probe back. The pause follows the
// last probe too.
TEST(Serial, PacingKeepsProbesApart) {
  struct Case {
    Duration reply;
    std::vector<Duration> sentAt;
    Duration end;
  } cases[] = {
      {1ms, {0ms, 40ms, 80ms}, 120ms},
      {40ms, {0ms, 40ms, 80ms}, 120ms},
      {55ms, {0ms, 55ms, 110ms}, 165ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.count());
    runClock clock(1);
    scriptedDriver d(clock);
    for (uint8_t ttl = 1; ttl <= 3; ++ttl) d.Answer(ttl, c.reply);
    auto got = TracerouteSerial(Background(), d, serialParams(1, 3, 100ms, 40ms), clock);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 3));
    EXPECT_THAT(d.SentAt(), ElementsAreArray(c.sentAt));
    EXPECT_EQ(clock.Elapsed(), c.end);
  }
}

TEST(Serial, MaxTTL255EndsLoop) {
  runClock clock(1);
  scriptedDriver d(clock);
  auto got = TracerouteSerial(Background(), d, serialParams(254, 255, 0ms), clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(d.Sent(), ElementsAre(254, 255));
  EXPECT_EQ(got->size(), 2u);
}

TEST(Parallel, RefusesSerialOnlyDriverWithoutSending) {
  runClock clock(2);
  scriptedDriver d(clock, false);
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 50ms, 0ms), clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "tried to call TracerouteParallel on a TracerouteDriver that doesn't support parallel");
  EXPECT_TRUE(d.Sent().empty());
}

TEST(Parallel, FirstReplyWinsButDestinationDisplacesRouter) {
  runClock clock(2);
  scriptedDriver d(clock);
  d.Answer(4, 2ms);
  d.Script(4, {6ms, ProbeResponse{4, router(7), 6ms, false}, {}});  // second router reply: dropped
  d.Script(4, {12ms, ProbeResponse{4, kTarget, 12ms, true}, {}});   // destination: replaces
  d.Answer(2, 1ms);
  const uint64_t before = DuplicateReplies();
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 400ms, 0ms), clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(ttls(*got), ElementsAre(0, 2, 0, 4));
  EXPECT_EQ((*got)[3]->IP, kTarget);
  // Both later answers for TTL 4 count as duplicates, the one that displaced too.
  EXPECT_EQ(DuplicateReplies() - before, 2u);
  // Without pauses every probe goes out at once; receiving still lasts until the deadline, here
  // until the first 5 ms read after the last reply (12 ms) that ends at or past 400 ms.
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 0ms, 0ms, 0ms, 0ms));
  EXPECT_EQ(clock.Elapsed(), 402ms);
}

// Both ways of running (two tasks; one thread for a driver it can wake) send at the same
// times and read to the same deadline.
TEST(Parallel, DestinationStopsSendingNotReceiving) {
  for (const bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "woken" : "two tasks");
    runClock clock(woken ? 1 : 2);
    scriptedDriver d(clock);
    if (woken) d.Wakeable();
    d.Answer(6, 5ms, true);
    d.Answer(3, 400ms);  // arrives long after sending stopped, still within the deadline
    auto got = TracerouteParallel(Background(), d, parallelParams(1, 30, 500ms, 20ms), clock);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(ttls(*got), ElementsAre(0, 0, 3, 0, 0, 6));
    // TTL 6 answered at 105 ms, inside the pause before TTL 7: nothing more was sent.
    EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 20ms, 40ms, 60ms, 80ms, 100ms));
    // TTLs 1, 2, 4 and 5 never answer: the run lasts MaxTimeout, 500 ms + 30 x 20 ms.
    EXPECT_EQ(clock.Elapsed(), 1100ms);
  }
}

// Replies arriving between the probes of a woken run do not move the probes: each read
// ends when the next probe is due, however many frames came before.
TEST(Parallel, WokenRunKeepsItsPaceAcrossReplies) {
  runClock clock(1);
  scriptedDriver d(clock);
  d.Wakeable();
  for (uint8_t ttl = 1; ttl <= 4; ++ttl) {
    d.Answer(ttl, 3ms);
    d.Script(ttl, {7ms, {}, ReceiveProbeNoPktError::New(errors::New("not ours"))});
  }
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 4, 30ms, 10ms), clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(d.SentAt(), ElementsAre(0ms, 10ms, 20ms, 30ms));
  for (const auto& p : *got) EXPECT_EQ(p->RTT, 3ms);
  EXPECT_EQ(clock.Elapsed(), 70ms);
  // Per probe: one read gets the reply, one the frame that is not ours, one lasts to the
  // next probe (after the last probe: to the deadline, 30 ms + 4 x 10 ms).
  EXPECT_EQ(d.Receives(), 4 * 3);
}

// A run of one TTL (an end-to-end probe) starts no thread: its probe is sent and its answer
// read on the caller's thread (the clock moves for that one thread alone). The answer waits
// while the sender pauses and ends the run when it is read, long before its MaxTimeout.
TEST(Parallel, OneProbeIsSentAndReadOnTheCallingThread) {
  runClock clock(1);
  scriptedDriver d(clock);
  d.Answer(5, 3ms, true);
  std::thread::id sentOn;
  d.OnSend(5, [&sentOn] { sentOn = std::this_thread::get_id(); });
  auto got = TracerouteParallel(Background(), d, parallelParams(5, 5, 500ms, 20ms), clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(sentOn, std::this_thread::get_id());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_TRUE((*got)[0]);
  EXPECT_TRUE((*got)[0]->IsDest);
  EXPECT_EQ((*got)[0]->RTT, 3ms);
  EXPECT_EQ(clock.Elapsed(), 20ms);
}

// The sender never waits past the deadline, and receiving ends there too: with a deadline that
// falls inside the probes' pauses, the probes that would come later are not sent.
TEST(Parallel, NothingIsSentAfterTheDeadline) {
  for (const bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "woken" : "two tasks");
    runClock clock(woken ? 1 : 2);
    scriptedDriver d(clock);
    if (woken) d.Wakeable();
    auto p = parallelParams(1, 10, 0ms, 20ms);  // deadline 200 ms, exactly after TTL 10's pause
    auto got = TracerouteParallel(Background(), d, p, clock);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(d.Sent().size(), 10u);
    EXPECT_EQ(d.SentAt().back(), 180ms);
    EXPECT_EQ(clock.Elapsed(), 200ms);
    // 5 ms reads from 0 to 200 ms; woken, one read per pause.
    EXPECT_EQ(d.Receives(), woken ? 10 : 40);
  }
}

TEST(Parallel, SendFailureReleasesReceiverAndEndsRun) {
  runClock clock(2);
  scriptedDriver d(clock);
  d.FailSend(1, errors::New("no route"));
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 10s, 0ms), clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "SendProbe() failed: no route");
  EXPECT_THAT(d.Sent(), ElementsAre(1));
  // Not the 10 s deadline: at most the one read the receiver may have begun.
  EXPECT_LE(clock.Elapsed(), 5ms);
  EXPECT_LE(d.Receives(), 1);
}

TEST(Parallel, MaxTTL255EndsLoop) {
  runClock clock(2);
  scriptedDriver d(clock);
  auto got = TracerouteParallel(Background(), d, parallelParams(254, 255, 300ms, 0ms), clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(d.Sent(), ElementsAre(254, 255));
  EXPECT_EQ(clock.Elapsed(), 300ms);
}

// A run ends as soon as every TTL from the first to the lowest destination TTL holds its
// answer, with the result a run to the deadline would have had; with a TTL still missing there it
// waits, up to the deadline if the answer never comes. Probes go out 20 ms apart from 0 ms (TTL
// k at 20 * (k - min) ms) and most answer 3 ms after their send; the deadline is 500 ms + 30 x
// 20 ms. Both ways of running end at the same time, but for the read under way at the deadline.
TEST(Parallel, EndsWhenEveryTTLUpToTheDestinationAnswered) {
  constexpr Duration kDeadline = 1100ms;
  struct answer {
    uint8_t ttl;
    Duration after;
    bool dest = false;
  };
  struct Case {
    const char* name;
    uint8_t minTTL;
    std::vector<answer> answers;
    std::vector<int> ttls;  // of the result, 0 for a missing TTL
    Duration end;
  } cases[] = {
      {"all answered: ends with the destination's reply",
       1,
       {{1, 3ms}, {2, 3ms}, {3, 3ms}, {4, 3ms}, {5, 3ms, true}},
       {1, 2, 3, 4, 5},
       83ms},
      {"from a higher first TTL", 3, {{3, 3ms}, {4, 3ms}, {5, 3ms, true}}, {3, 4, 5}, 43ms},
      {"a gap below the destination: waits the deadline",
       1,
       {{1, 3ms}, {2, 3ms}, {4, 3ms}, {5, 3ms, true}},
       {1, 2, 0, 4, 5},
       kDeadline},
      {"the destination before a slow router: waits for the router",
       1,
       {{1, 3ms}, {2, 150ms}, {3, 3ms}, {4, 3ms}, {5, 3ms, true}},
       {1, 2, 3, 4, 5},
       170ms},
      {"the destination before a slow destination reply at a lower TTL: waits for it",
       1,
       {{1, 3ms}, {2, 3ms}, {3, 3ms}, {4, 100ms, true}, {5, 3ms, true}},
       {1, 2, 3, 4},
       160ms},
  };
  for (const auto& c : cases) {
    for (const bool woken : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, woken ? "woken" : "two tasks"));
      runClock clock(woken ? 1 : 2);
      scriptedDriver d(clock);
      if (woken) d.Wakeable();
      for (const answer& a : c.answers) d.Answer(a.ttl, a.after, a.dest);
      auto got =
          TracerouteParallel(Background(), d, parallelParams(c.minTTL, 30, 500ms, 20ms), clock);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(ttls(*got), c.ttls);
      for (const auto& p : *got) {
        if (!p) continue;
        EXPECT_EQ(p->IP, p->IsDest ? kTarget : router(p->TTL));
      }
      if (c.end == kDeadline && !woken) {
        // Reads in 5 ms periods: the last one may end past the deadline.
        EXPECT_GE(clock.Elapsed(), kDeadline);
        EXPECT_LT(clock.Elapsed(), kDeadline + 5ms);
      } else {
        EXPECT_EQ(clock.Elapsed(), c.end);
      }
    }
  }
}

// What a run added to the process-wide tally of one protocol.
class tallyDelta {
 public:
  explicit tallyDelta(ProbeProtocol protocol)
      : protocol_(protocol), before_(ProbeCounts(protocol)) {}
  uint64_t Sent() const { return ProbeCounts(protocol_).Sent - before_.Sent; }
  uint64_t Answered() const { return ProbeCounts(protocol_).Answered - before_.Answered; }

 private:
  ProbeProtocol protocol_;
  ProbeTally before_;
};

// Every probe that went out and every probe answered is counted under the driver's protocol,
// also those past the destination that the returned list leaves out; a probe answered twice
// counts once.
TEST(Parallel, CountsProbesCutFromTheResult) {
  runClock clock(2);
  scriptedDriver d(clock, true, ProbeProtocol::kICMP);
  d.Answer(1, 1ms);
  d.Script(1, {4ms, ProbeResponse{1, router(7), 4ms, false}, {}});  // a second answer to TTL 1
  d.Answer(2, 3ms, true);
  d.Answer(3, 2ms, true);
  d.Answer(4, 2ms, true);
  const tallyDelta icmp(ProbeProtocol::kICMP);
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 50ms, 0ms), clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2));
  EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(icmp.Sent(), 5u);
  EXPECT_EQ(icmp.Answered(), 4u);
}

// Outcomes shared by both schedulers.
// The parallel scheduler runs two tasks for a driver it cannot wake and one thread for a
// driver it can (woken).
enum class mode { serial, parallel, woken };

class BothSchedulers : public ::testing::TestWithParam<mode> {
 protected:
  // The threads of the run that wait on the clock.
  int threads() const { return GetParam() == mode::parallel ? 2 : 1; }
  Result<std::vector<ProbeResponsePtr>> run(const ContextPtr& ctx, scriptedDriver& d,
                                            const TracerouteParallelParams& p, const Clock& c,
                                            const ReplyFunc& onReply = {}) {
    if (GetParam() == mode::serial) return TracerouteSerial(ctx, d, p, c, onReply);
    if (GetParam() == mode::woken) d.Wakeable(ctx);
    return TracerouteParallel(ctx, d, p, c, onReply);
  }
  Result<std::vector<ProbeResponsePtr>> run(const ContextPtr& ctx, scriptedDriver& d, uint8_t max,
                                            Duration timeout, const Clock& c) {
    return run(ctx, d, parallelParams(1, max, timeout, 1ms), c);
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, BothSchedulers,
                         ::testing::Values(mode::serial, mode::parallel, mode::woken));

TEST_P(BothSchedulers, EndedContextSendsNothingAndReturnsItsError) {
  runClock clock(threads());
  scriptedDriver d(clock);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto got = run(ctx, d, 5, 50ms, clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled()));
  EXPECT_TRUE(d.Sent().empty());
}

// The caller's context ends while TTL 2 is being sent: nothing more is sent and the run returns
// the context's error. A cancel ends the run's own contexts before it returns; a deadline is ended
// by the timer thread, which tells the parallel scheduler's sender a moment later (real time,
// while its fake time runs on), so there only the first two probes are certain.
TEST_P(BothSchedulers, ContextEndingMidRunReturnsItsError) {
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    runClock clock(threads());
    scriptedDriver d(clock);
    // The deadline is real time: long enough that a loaded machine still reaches TTL 2 before
    // it (the hook at TTL 2 then waits for it).
    auto [ctx, cancel] = deadline ? WithTimeout(Background(), 250ms) : WithCancel(Background());
    d.OnSend(2, [ctx = ctx, cancel = cancel, deadline] {
      if (deadline) {
        ctx->Wait();
      } else {
        cancel();
      }
    });
    auto got = run(ctx, d, 30, 50ms, clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), deadline ? ErrDeadlineExceeded() : ErrCanceled()))
        << got.error().Message();
    if (deadline && GetParam() == mode::parallel) {
      EXPECT_THAT(d.Sent(), ::testing::IsSupersetOf({1, 2}));
    } else {
      EXPECT_THAT(d.Sent(), ElementsAre(1, 2));
    }
  }
}

// A run cancelled while it waits (the serial one in its pause between probes, the parallel sender
// in its pause, its receiver in a 100 ms read as in production) sends nothing more and returns
// the context's error: the serial one at once, the parallel one when that read ends.
TEST_P(BothSchedulers, CancelStopsSendingAndReturnsPromptly) {
  runClock clock(threads());
  scriptedDriver d(clock);
  for (uint8_t ttl = 1; ttl <= 30; ++ttl) d.Answer(ttl, 1ms);
  TracerouteParallelParams p;
  p.MinTTL = 1;
  p.MaxTTL = 30;
  p.TracerouteTimeout = 5s;
  p.PollFrequency = 100ms;
  p.SendDelay = 1s;
  auto [ctx, cancel] = WithCancel(Background());
  const SteadyTime cancelAt = FakeClock::kStart + 300ms;
  clock.At(cancelAt, cancel);
  auto got = run(ctx, d, p, clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled())) << got.error().Message();
  EXPECT_THAT(d.Sent(), ElementsAre(1));
  if (GetParam() != mode::parallel) {
    // The serial scheduler's pause ends with the context; the woken read likewise.
    EXPECT_EQ(clock.Now(), cancelAt);
  } else {
    // Reads from 1 ms (after TTL 1's reply) in 100 ms steps: the one under way ends at 301 ms.
    EXPECT_EQ(clock.Now(), cancelAt + 1ms);
  }
}

// A driver that can be woken is read once per wait, up to the deadline (the parallel
// scheduler: up to the next probe, on one thread), instead of in PollFrequency periods: the
// same replies at the same times, with fewer reads.
TEST_P(BothSchedulers, AWakeableDriverIsReadToTheDeadlineInOneCall) {
  if (GetParam() == mode::woken) GTEST_SKIP() << "compares a wakeable driver with one that is not";
  struct outcome {
    std::vector<int> ttls;
    Duration elapsed;
    int receives;
  };
  auto runOnce = [&](bool wakeable) {
    runClock clock(wakeable ? 1 : threads());
    scriptedDriver d(clock);
    if (wakeable) d.Wakeable();
    d.Answer(2, 3ms, true);  // TTL 1 stays silent
    auto got = run(Background(), d, 5, 100ms, clock);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return outcome{got ? ttls(*got) : std::vector<int>{}, clock.Elapsed(), d.Receives()};
  };
  const outcome periods = runOnce(false);
  const outcome woken = runOnce(true);
  EXPECT_EQ(woken.ttls, (std::vector<int>{0, 2}));
  EXPECT_EQ(woken.ttls, periods.ttls);
  if (GetParam() == mode::serial) {
    EXPECT_EQ(woken.elapsed, periods.elapsed);
  } else {
    // Ends at the run's deadline (the timeout plus a send delay per TTL), where the last
    // period overran it.
    EXPECT_EQ(woken.elapsed, 100ms + 5 * 1ms);
    EXPECT_EQ(periods.elapsed, 109ms);
  }
  // Serial: one read for TTL 1's whole wait, one that gets TTL 2's reply. Parallel: one
  // read after each of the probes sent at 0-3 ms, up to the next, the last getting the
  // reply at 4 ms (which stops sending), then one to the deadline.
  EXPECT_EQ(woken.receives, GetParam() == mode::serial ? 2 : 5);
  EXPECT_GT(periods.receives, 10);
}

TEST_P(BothSchedulers, ReceiveOutcomes) {
  struct Case {
    const char* name;
    scripted s;
    std::optional<std::string> err;  // nullopt: the run succeeds
  } cases[] = {
      {"no reply before the read's deadline", {1ms, {}, ErrNoReplyBeforeDeadline()}, std::nullopt},
      {"bad packet",
       {1ms, {}, errors::Wrap("reading", BadPacketError::New(errors::New("short")))},
       std::nullopt},
      {"hard error",
       {1ms, {}, errors::New("socket closed")},
       "ReceiveProbe() failed: socket closed"},
      {"neither reply nor error",
       {1ms, {}, {}},
       "ReceiveProbe() returned nil without an error (this indicates a bug in the "
       "TracerouteDriver)"},
      {"reply outside TTL range",
       {1ms, ProbeResponse{9, router(9), 1ms, false}, {}},
       "ReceiveProbe() received an invalid TTL: expected TTL in [1, 3], got 9"},
  };
  for (const auto& c : cases) {
    runClock clock(threads());
    scriptedDriver d(clock);
    d.Script(1, c.s);
    d.Answer(2, 2ms, true);
    auto got = run(Background(), d, 3, 500ms, clock);
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_THAT(ttls(*got), ElementsAre(0, 2)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), *c.err) << c.name;
    }
  }
}

// The listener hears every reply that takes its TTL's slot, in the order they do, and no
// other: replaying what it heard gives the table the run returns. A second router answer is
// set aside unheard; a destination's answer after a router's for the same TTL displaces it in
// the parallel table (heard) and is a duplicate in the serial one (unheard).
TEST_P(BothSchedulers, TheListenerHearsEveryReplyThatTakesASlot) {
  runClock clock(threads());
  scriptedDriver d(clock);
  d.Answer(1, 1ms);
  d.Script(1, {4ms, ProbeResponse{1, router(7), 4ms, false}, {}});
  d.Answer(2, 2ms);
  // TTL 3 is lost.
  d.Answer(4, 1ms);
  d.Answer(4, 2ms, true);
  d.Answer(5, 2ms, true);
  std::vector<ProbeResponsePtr> heard;
  std::vector<std::thread::id> threads;
  auto got =
      run(Background(), d, parallelParams(1, 6, 50ms, 1ms), clock, [&](const ProbeResponsePtr& p) {
        heard.push_back(p);
        threads.push_back(std::this_thread::get_id());
      });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<ProbeResponsePtr> replayed(7);
  for (const ProbeResponsePtr& p : heard) replayed[p->TTL] = p;
  EXPECT_EQ(clipResults(1, replayed), *got);
  const bool displaces = GetParam() != mode::serial;
  EXPECT_EQ(heard.size(), displaces ? 5u : 4u);
  EXPECT_EQ(ttls(*got),
            displaces ? std::vector<int>({1, 2, 0, 4}) : std::vector<int>({1, 2, 0, 4, 5}));
  // One reading thread tells it all.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()),
            static_cast<long>(threads.size()));
}

TEST_P(BothSchedulers, SendErrorIsWrappedAndKeepsCause) {
  runClock clock(threads());
  scriptedDriver d(clock);
  Error cause = errors::New("sendto: Operation not permitted");
  d.FailSend(2, cause);
  d.Answer(1, 1ms);
  auto got = run(Background(), d, 5, 50ms, clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "SendProbe() failed: sendto: Operation not permitted");
  EXPECT_TRUE(errors::Is(got.error(), cause));
}

// A run that fails has still sent its probes and had some answered: they are counted, all
// but the probe whose send failed.
TEST_P(BothSchedulers, FailedRunCountsWhatWentOut) {
  struct Case {
    const char* name;
    bool failSend;  // TTL 3's send fails; else its probe gets a receive error back
    uint64_t sent;
  } cases[] = {{"receive error", false, 3}, {"send error", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runClock clock(threads());
    scriptedDriver d(clock, true, ProbeProtocol::kICMP);
    d.Answer(1, 1ms);
    d.Answer(2, 1ms);
    if (c.failSend) {
      d.FailSend(3, errors::New("no route"));
    } else {
      d.Script(3, {1ms, {}, errors::New("socket closed")});
    }
    const tallyDelta icmp(ProbeProtocol::kICMP);
    auto got = run(Background(), d, parallelParams(1, 5, 500ms, 10ms), clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3));
    EXPECT_EQ(icmp.Sent(), c.sent);
    EXPECT_EQ(icmp.Answered(), 2u);
  }
}

TEST_P(BothSchedulers, InvalidParametersAreReturnedUnchanged) {
  runClock clock(threads());
  scriptedDriver d(clock);
  auto got = GetParam() == mode::serial
                 ? TracerouteSerial(Background(), d, serialParams(0, 5), clock)
                 : TracerouteParallel(Background(), d, parallelParams(6, 5, 1ms, 0ms), clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("min TTL must be"));
  EXPECT_TRUE(d.Sent().empty());
}

TEST_P(BothSchedulers, AcceptedRepliesAreTraced) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetWriter([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  log::SetLogLevel(log::LogLevel::Trace);
  runClock clock(threads());
  scriptedDriver d(clock);
  d.Script(1, {0ms, ProbeResponse{1, router(1), 1500us, false}, {}});
  d.Answer(2, 0ms, true);
  auto got = run(Background(), d, 2, 300ms, clock);
  log::testing::Reset();
  log::SetWriter(nullptr);
  ASSERT_TRUE(got.has_value());
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0],
              HasSubstr("[TRACE] found probe &{TTL:1 IP:198.18.1.1 RTT:1.5ms IsDest:false}"));
}

}  // namespace
}  // namespace trelvik::common
