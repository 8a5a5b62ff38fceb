// The waiting contract every Clock keeps, checked on the real clock and on the tests' fake one
// alike, then what only the fake does: time moved by hand, by itself once every thread taking
// part waits, and actions at a given time.
#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fake_clock.h"

namespace trelvik {
namespace {

using ::testing::ElementsAre;
using testsupport::FakeClock;

TEST(AddSaturating, Table) {
  const SteadyTime t(std::chrono::seconds(10));
  struct Case {
    SteadyTime from;
    Duration d;
    SteadyTime want;
  } cases[] = {
      {t, 1500ms, t + 1500ms},
      {t, -2s, t - 2s},
      {t, Duration::zero(), t},
      {t, Duration::max(), SteadyTime::max()},
      {t, Duration::min(), t + Duration::min()},  // representable: no saturation
      {SteadyTime(-10s), Duration::min(), SteadyTime::min()},
      {SteadyTime::max() - 1ns, 2ns, SteadyTime::max()},
      {SteadyTime::min() + 1ns, -2ns, SteadyTime::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSaturating(c.from, c.d), c.want) << c.d.count();
  }
}

// One clock under test: the real one, or a fake that moves by itself for the waiting thread.
struct Subject {
  std::string name;
  std::function<std::unique_ptr<FakeClock>()> makeFake;  // null: the real clock
};

class EveryClock : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    if (GetParam().makeFake) fake_ = GetParam().makeFake();
  }
  const Clock& clock() const { return fake_ ? *fake_ : RealClock(); }

  std::unique_ptr<FakeClock> fake_;
};

INSTANTIATE_TEST_SUITE_P(Clocks, EveryClock,
                         ::testing::Values(Subject{"Real", nullptr},
                                           Subject{"Fake",
                                                   [] {
                                                     auto c = std::make_unique<FakeClock>();
                                                     c->AutoAdvance(1);
                                                     return c;
                                                   }}),
                         [](const auto& info) { return info.param.name; });

TEST_P(EveryClock, WaitReturnsOnceItsTimeHasCome) {
  const SteadyTime start = clock().Now();
  EXPECT_FALSE(clock().WaitFor(Background(), 20ms));
  EXPECT_GE(clock().Now() - start, 20ms);
  EXPECT_FALSE(clock().WaitUntil(nullptr, clock().After(5ms)));  // no context: time alone
  EXPECT_GE(clock().Now() - start, 25ms);
}

TEST_P(EveryClock, TimeNeverGoesBackwards) {
  SteadyTime last = clock().Now();
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) (void)clock().WaitFor(Background(), 1ms);
    const SteadyTime now = clock().Now();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST_P(EveryClock, PastTimeOrEndedContextReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  const SteadyTime start = clock().Now();
  EXPECT_FALSE(clock().WaitUntil(ctx, start - 1h));
  EXPECT_FALSE(clock().WaitUntil(ctx, start));
  EXPECT_FALSE(clock().WaitFor(ctx, -5s));
  cancel();
  // The context is checked first, even for a time already reached.
  EXPECT_TRUE(clock().WaitUntil(ctx, start - 1h));
  EXPECT_TRUE(clock().WaitFor(ctx, 1h));
  EXPECT_TRUE(clock().WaitUntil(ctx, SteadyTime::max()));
  if (fake_) {
    EXPECT_EQ(clock().Now(), start);  // nothing waited, so no time passed
  }
}

// A context ending wakes a waiter that would otherwise wait an hour. For the real clock this is
// a real-time property: the wake comes well inside the time the test allows.
TEST_P(EveryClock, EndingContextWakesTheWaiter) {
  // The waiter would be the only thread taking part, so a fake moving by itself would let its
  // hour pass at once: here the fake moves by hand only.
  if (fake_) fake_->AutoAdvance(0);
  auto [ctx, cancel] = WithCancel(Background());
  const SteadyTime start = clock().Now();
  std::atomic<bool> ended{false};
  std::thread waiter([&, ctx = ctx] { ended = clock().WaitFor(ctx, 1h); });
  if (fake_) {
    ASSERT_TRUE(fake_->AwaitWaiters(1));
  } else {
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; if not, it sees the end
  }
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  waiter.join();
  EXPECT_TRUE(ended.load());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
  EXPECT_LT(clock().Now() - start, 1h);
  if (fake_) {
    EXPECT_TRUE(fake_->Waiters().empty());
  }
}

TEST(RealClock, IsTheSteadyClockAndOneObject) {
  const auto before = std::chrono::steady_clock::now();
  const SteadyTime now = RealClock().Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  EXPECT_EQ(&RealClock(), &RealClock());
}

TEST(FakeClock, MovesOnlyByHandUnlessAsked) {
  FakeClock clock;
  const SteadyTime t0 = clock.Now();
  EXPECT_EQ(t0, FakeClock::kStart);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> state{0};  // 1: returned by time, 2: by its context
  std::thread waiter([&, ctx = ctx] { state = clock.WaitUntil(ctx, t0 + 50ms) ? 2 : 1; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 50ms));
  clock.Advance(49ms);
  EXPECT_EQ(clock.Now(), t0 + 49ms);
  // Still waiting: the waiter is listed until its time comes.
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 50ms));
  clock.AdvanceTo(t0 + 10ms);  // backwards: nothing changes
  EXPECT_EQ(clock.Now(), t0 + 49ms);
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(state.load(), 1);
  EXPECT_TRUE(clock.Waiters().empty());
  EXPECT_EQ(clock.Now(), t0 + 50ms);
}

TEST(FakeClock, AdvancingPastSeveralWaitersWakesThemAll) {
  FakeClock clock;
  const SteadyTime t0 = clock.Now();
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&, i] { (void)clock.WaitUntil(Background(), t0 + i * 10ms); });
  }
  ASSERT_TRUE(clock.AwaitWaiters(3));
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 10ms, t0 + 20ms, t0 + 30ms));
  clock.Advance(25ms);
  for (int i = 0; i < 2; ++i) waiters[static_cast<size_t>(i)].join();
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 30ms));
  clock.Advance(1h);
  waiters[2].join();
}

// Two threads taking turns: each wakes the other's wait in its own, so the order of their steps
// only holds when time waits for both.
TEST(FakeClock, AutoAdvanceMovesWhenEveryThreadWaits) {
  FakeClock clock;
  clock.AutoAdvance(2);
  const SteadyTime t0 = clock.Now();
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(s + "@" + std::to_string((clock.Now() - t0) / 1ms));
  };
  // A waits 3 ms between steps, B 5 ms; B starts late (real time), and time waits for it.
  std::thread a([&] {
    for (int i = 0; i < 4; ++i) {
      note("a");
      (void)clock.WaitFor(Background(), 3ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  std::thread b([&] {
    for (int i = 0; i < 3; ++i) {
      note("b");
      (void)clock.WaitFor(Background(), 5ms);
    }
  });
  a.join();
  b.join();
  // No moment before 15 ms has a step of both, so the order is the only one time allows.
  EXPECT_THAT(steps, ElementsAre("a@0", "b@0", "a@3", "b@5", "a@6", "a@9", "b@10"));
  // A's last wait ended at 12, B's at 15 after A had gone: B alone moved time on.
  EXPECT_EQ(clock.Now(), t0 + 15ms);
}

TEST(FakeClock, EnlistedThreadHoldsTimeUntilItWaitsOrExits) {
  FakeClock clock;
  clock.AutoAdvance(2);  // both threads take part before time may move
  const SteadyTime t0 = clock.Now();
  std::atomic<bool> release{false};
  std::thread busy([&] {
    clock.Enlist();
    for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
  });
  std::thread sleeper([&] { (void)clock.WaitFor(Background(), 1s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  std::this_thread::sleep_for(20ms);
  // The busy thread takes part and is not waiting: time stands still.
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 1s));
  release = true;
  busy.join();  // its exit lets the sleeper's time come
  sleeper.join();
  EXPECT_EQ(clock.Now(), t0 + 1s);
}

TEST(FakeClock, ActionsRunInTimeOrderBeforeTheWaitersOfTheirMoment) {
  FakeClock clock;
  const SteadyTime t0 = clock.Now();
  std::vector<std::string> order;
  std::mutex mu;
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  auto [ctx, cancel] = WithCancel(Background());
  clock.At(t0 + 30ms, [&] { log("at30"); });
  clock.At(t0 + 10ms, [&, cancel = cancel] {
    log("at10");
    cancel();
  });
  clock.At(t0 - 1ms, [&] { log("past"); });  // already due: runs here
  clock.AutoAdvance(1);
  // The wait for 20 ms ends at 10 ms with its context; the next one (time alone) at 40, after the
  // action of 30.
  EXPECT_TRUE(clock.WaitUntil(ctx, t0 + 20ms));
  log("woke@" + std::to_string((clock.Now() - t0) / 1ms));
  EXPECT_FALSE(clock.WaitUntil(Background(), t0 + 40ms));
  log("woke@" + std::to_string((clock.Now() - t0) / 1ms));
  EXPECT_THAT(order, ElementsAre("past", "at10", "woke@10", "at30", "woke@40"));
}

}  // namespace
}  // namespace trelvik
