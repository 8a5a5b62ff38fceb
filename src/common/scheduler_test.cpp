// Scheduler tests over a scripted driver: each probe sent may trigger replies (or
// errors) that become readable a given time after the send. Time spans are short and
// the checks on elapsed time have generous margins, for a loaded machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/traceroute_parallel.h"
#include "common/traceroute_serial.h"
#include "log/log.h"

namespace trelvik::common {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

IPAddr router(int ttl) { return IPAddr::V4(198, 18, static_cast<uint8_t>(ttl), 1); }
const IPAddr kTarget = IPAddr::V4(198, 18, 99, 2);

// What a probe of one TTL makes readable, `after` its send.
struct scripted {
  Duration after = 0ms;
  std::optional<ProbeResponse> reply;  // a reply...
  std::optional<Error> err;            // ...or an error (neither: a null reply)
};

class scriptedDriver : public TracerouteDriver {
 public:
  explicit scriptedDriver(bool parallel = true) : parallel_(parallel) {}

  // Probes of `ttl` get a router reply (or the destination's, when dest).
  void Answer(uint8_t ttl, Duration after, bool dest = false) {
    script_[ttl].push_back({after, ProbeResponse{ttl, dest ? kTarget : router(ttl), after, dest}, {}});
  }
  void Script(uint8_t ttl, scripted s) { script_[ttl].push_back(std::move(s)); }
  void FailSend(uint8_t ttl, Error err) { sendErrors_.emplace(ttl, std::move(err)); }

  TracerouteDriverInfo GetDriverInfo() override { return {parallel_}; }

  Result<void> SendProbe(uint8_t ttl) override {
    std::lock_guard lock(mu_);
    sent_.push_back(ttl);
    if (auto it = sendErrors_.find(ttl); it != sendErrors_.end()) return Fail(it->second);
    const auto now = Clock::now();
    for (const auto& s : script_[ttl]) pending_.push_back({now + s.after, s});
    std::sort(pending_.begin(), pending_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    cv_.notify_all();
    return {};
  }

  Result<ProbeResponsePtr> ReceiveProbe(Duration timeout) override {
    std::unique_lock lock(mu_);
    ++receives_;
    const auto until = Clock::now() + timeout;
    while (true) {
      if (!pending_.empty() && pending_.front().first <= Clock::now()) {
        scripted s = pending_.front().second;
        pending_.pop_front();
        if (s.err) return Fail(*s.err);
        if (!s.reply) return ProbeResponsePtr{};
        return std::make_shared<const ProbeResponse>(*s.reply);
      }
      auto wake = until;
      if (!pending_.empty()) wake = std::min(wake, pending_.front().first);
      if (Clock::now() >= until) return Fail(ReceiveProbeNoPktError::New(errors::New("read timeout")));
      cv_.wait_until(lock, wake);
    }
  }

  std::vector<uint8_t> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Receives() {
    std::lock_guard lock(mu_);
    return receives_;
  }

 private:
  const bool parallel_;
  std::map<uint8_t, std::vector<scripted>> script_;
  std::map<uint8_t, Error> sendErrors_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, scripted>> pending_;
  std::vector<uint8_t> sent_;
  int receives_ = 0;
};

TracerouteParams serialParams(uint8_t min, uint8_t max, Duration timeout = 100ms, Duration delay = 0ms) {
  return {.MinTTL = min, .MaxTTL = max, .TracerouteTimeout = timeout, .PollFrequency = 5ms, .SendDelay = delay};
}

TracerouteParallelParams parallelParams(uint8_t min, uint8_t max, Duration timeout, Duration delay) {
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

Duration since(Clock::time_point start) { return Clock::now() - start; }

TEST(Serial, StopsAtDestination) {
  scriptedDriver d;
  for (uint8_t ttl = 1; ttl <= 4; ++ttl) d.Answer(ttl, 1ms);
  d.Answer(5, 1ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 30));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_TRUE(got->back()->IsDest);
}

TEST(Serial, SilentTTLWaitsTimeoutThenMovesOn) {
  scriptedDriver d;
  d.Answer(1, 1ms);
  d.Answer(2, 1ms);
  d.Answer(4, 1ms, true);
  auto start = Clock::now();
  auto got = TracerouteSerial(Background(), d, serialParams(1, 10, 60ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 0, 4));
  EXPECT_GE(since(start), 60ms);
  EXPECT_LT(since(start), 2s);
}

TEST(Serial, LateReplyForEarlierTTLEndsCurrentWait) {
  scriptedDriver d;
  d.Answer(1, 1ms);
  // TTL 2's reply arrives only while TTL 3 is awaited; TTL 3 itself never answers.
  d.Script(3, {5ms, ProbeResponse{2, router(2), 5ms, false}, {}});
  d.Answer(4, 1ms, true);
  auto start = Clock::now();
  auto got = TracerouteSerial(Background(), d, serialParams(1, 10, 300ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(1, 2, 0, 4));
  // Only TTL 2 waited its full timeout; TTL 3's wait ended with TTL 2's reply.
  EXPECT_LT(since(start), 550ms);
}

TEST(Serial, ZeroTimeoutSendsEveryProbeWithoutReceiving) {
  scriptedDriver d;
  d.Answer(1, 0ms, true);
  auto got = TracerouteSerial(Background(), d, serialParams(1, 5, 0ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(ttls(*got), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(d.Sent(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(d.Receives(), 0);
}

TEST(Serial, PacingKeepsProbesApart) {
  scriptedDriver d;
  for (uint8_t ttl = 1; ttl <= 3; ++ttl) d.Answer(ttl, 1ms);
  auto start = Clock::now();
  auto got = TracerouteSerial(Background(), d, serialParams(1, 3, 100ms, 40ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(since(start), 120ms);  // three pacing waits, replies counted inside them
}

TEST(Serial, MaxTTL255EndsLoop) {
  scriptedDriver d;
  auto got = TracerouteSerial(Background(), d, serialParams(254, 255, 0ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(d.Sent(), ElementsAre(254, 255));
  EXPECT_EQ(got->size(), 2u);
}

TEST(Parallel, RefusesSerialOnlyDriverWithoutSending) {
  scriptedDriver d(false);
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 50ms, 0ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "tried to call TracerouteParallel on a TracerouteDriver that doesn't support parallel");
  EXPECT_TRUE(d.Sent().empty());
}

TEST(Parallel, FirstReplyWinsButDestinationDisplacesRouter) {
  scriptedDriver d;
  d.Answer(4, 2ms);
  d.Script(4, {6ms, ProbeResponse{4, router(7), 6ms, false}, {}});  // second router reply: dropped
  d.Script(4, {12ms, ProbeResponse{4, kTarget, 12ms, true}, {}});   // destination: replaces
  d.Answer(2, 1ms);
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 400ms, 0ms));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(ttls(*got), ElementsAre(0, 2, 0, 4));
  EXPECT_EQ((*got)[3]->IP, kTarget);
}

TEST(Parallel, DestinationStopsSendingNotReceiving) {
  scriptedDriver d;
  d.Answer(6, 5ms, true);
  d.Answer(3, 400ms);  // arrives long after sending stopped, still within the deadline
  auto start = Clock::now();
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 30, 500ms, 20ms));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto took = since(start);
  EXPECT_GE(took, 500ms + 30 * 20ms);  // the run always lasts MaxTimeout
  EXPECT_LT(took, 3s);
  EXPECT_THAT(ttls(*got), ElementsAre(0, 0, 3, 0, 0, 6));
  EXPECT_LT(d.Sent().size(), 12u);  // stopped soon after TTL 6 answered
  EXPECT_GE(d.Sent().size(), 6u);
}

TEST(Parallel, SendFailureReleasesReceiverAndEndsRun) {
  scriptedDriver d;
  d.FailSend(1, errors::New("no route"));
  auto start = Clock::now();
  auto got = TracerouteParallel(Background(), d, parallelParams(1, 5, 10s, 0ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "SendProbe() failed: no route");
  EXPECT_LT(since(start), 2s);  // not the 10 s deadline
}

TEST(Parallel, MaxTTL255EndsLoop) {
  scriptedDriver d;
  auto got = TracerouteParallel(Background(), d, parallelParams(254, 255, 300ms, 0ms));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(d.Sent(), ElementsAre(254, 255));
}

// Outcomes shared by both schedulers.
enum class mode { serial, parallel };
Result<std::vector<ProbeResponsePtr>> run(mode m, const ContextPtr& ctx, scriptedDriver& d, uint8_t max,
                                          Duration timeout) {
  if (m == mode::serial) return TracerouteSerial(ctx, d, serialParams(1, max, timeout));
  return TracerouteParallel(ctx, d, parallelParams(1, max, timeout, 1ms));
}

class BothSchedulers : public ::testing::TestWithParam<mode> {};
INSTANTIATE_TEST_SUITE_P(Modes, BothSchedulers, ::testing::Values(mode::serial, mode::parallel));

TEST_P(BothSchedulers, EndedContextSendsNothingAndReturnsItsError) {
  scriptedDriver d;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto got = run(GetParam(), ctx, d, 5, 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled()));
  EXPECT_TRUE(d.Sent().empty());
}

TEST_P(BothSchedulers, ContextEndingMidRunReturnsItsError) {
  scriptedDriver d;
  auto [ctx, cancel] = WithTimeout(Background(), 60ms);
  auto got = run(GetParam(), ctx, d, 30, 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded())) << got.error().Message();
}

// A run cancelled while it waits (the serial one in its pause between probes, the parallel sender
// in its pause, its receiver in a 100 ms poll as in production) sends nothing more and returns the
// context's error within 200 ms of the cancel.
TEST_P(BothSchedulers, CancelStopsSendingAndReturnsPromptly) {
  scriptedDriver d;
  for (uint8_t ttl = 1; ttl <= 30; ++ttl) d.Answer(ttl, 1ms);
  TracerouteParallelParams p;
  p.MinTTL = 1;
  p.MaxTTL = 30;
  p.TracerouteTimeout = 5s;
  p.PollFrequency = 100ms;
  p.SendDelay = 1s;
  auto [ctx, cancel] = WithCancel(Background());
  Clock::time_point cancelledAt;
  size_t sentAtCancel = 0;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    sentAtCancel = d.Sent().size();
    cancelledAt = Clock::now();
    cancel();
  });
  auto got =
      GetParam() == mode::serial ? TracerouteSerial(ctx, d, p) : TracerouteParallel(ctx, d, p);
  const auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled())) << got.error().Message();
  EXPECT_EQ(sentAtCancel, 1u);
  EXPECT_THAT(d.Sent(), ElementsAre(1));
  EXPECT_LT(returnedAt - cancelledAt, 200ms);
}

TEST_P(BothSchedulers, ReceiveOutcomes) {
  struct Case {
    const char* name;
    scripted s;
    std::optional<std::string> err;  // nullopt: the run succeeds
  } cases[] = {
      {"foreign packet", {1ms, {}, ErrPacketDidNotMatchTraceroute()}, std::nullopt},
      {"bad packet",
       {1ms, {}, errors::Wrap("reading", BadPacketError::New(errors::New("short")))},
       std::nullopt},
      {"hard error", {1ms, {}, errors::New("socket closed")}, "ReceiveProbe() failed: socket closed"},
      {"neither reply nor error",
       {1ms, {}, {}},
       "ReceiveProbe() returned nil without an error (this indicates a bug in the TracerouteDriver)"},
      {"reply outside TTL range",
       {1ms, ProbeResponse{9, router(9), 1ms, false}, {}},
       "ReceiveProbe() received an invalid TTL: expected TTL in [1, 3], got 9"},
  };
  for (const auto& c : cases) {
    scriptedDriver d;
    d.Script(1, c.s);
    d.Answer(2, 2ms, true);
    auto got = run(GetParam(), Background(), d, 3, 500ms);
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_THAT(ttls(*got), ElementsAre(0, 2)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), *c.err) << c.name;
    }
  }
}

TEST_P(BothSchedulers, SendErrorIsWrappedAndKeepsCause) {
  scriptedDriver d;
  Error cause = errors::New("sendto: Operation not permitted");
  d.FailSend(2, cause);
  d.Answer(1, 1ms);
  auto got = run(GetParam(), Background(), d, 5, 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "SendProbe() failed: sendto: Operation not permitted");
  EXPECT_TRUE(errors::Is(got.error(), cause));
}

TEST_P(BothSchedulers, InvalidParametersAreReturnedUnchanged) {
  scriptedDriver d;
  auto got = GetParam() == mode::serial ? TracerouteSerial(Background(), d, serialParams(0, 5))
                                        : TracerouteParallel(Background(), d, parallelParams(6, 5, 1ms, 0ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("min TTL must be"));
  EXPECT_TRUE(d.Sent().empty());
}

TEST_P(BothSchedulers, AcceptedRepliesAreTraced) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetWriterForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  log::SetLogLevel(log::LogLevel::Trace);
  scriptedDriver d;
  d.Script(1, {0ms, ProbeResponse{1, router(1), 1500us, false}, {}});
  d.Answer(2, 0ms, true);
  auto got = run(GetParam(), Background(), d, 2, 300ms);
  log::ResetForTesting();
  log::SetWriterForTesting(nullptr);
  ASSERT_TRUE(got.has_value());
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("[TRACE] found probe &{TTL:1 IP:198.18.1.1 RTT:1.5ms IsDest:false}"));
}

}  // namespace
}  // namespace trelvik::common
