#include "base/context.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace trelvik {
namespace {

// The machine running the tests is small and busy: deadlines are short, and "it happens"
// means within this much time, never an upper bound that scheduling could break.
constexpr Duration kPatience = 2s;

SteadyTime Now() { return std::chrono::steady_clock::now(); }

TEST(Context, BackgroundNeverEnds) {
  const ContextPtr& bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->WaitFor(20ms));
  bool ran = false;
  AfterDoneHandle h = bg->AfterDone([&] { ran = true; });
  EXPECT_EQ(bg->PendingCallbacks(), 0u);  // nothing kept for an end that never comes
  EXPECT_FALSE(ran);
}

TEST(Context, ErrTextsAndSentinels) {
  auto [running, cancel_running] = WithCancel(Background());
  EXPECT_FALSE(running->Err().has_value());

  auto [canceled, cancel] = WithCancel(Background());
  cancel();
  ASSERT_TRUE(canceled->Err().has_value());
  EXPECT_EQ(canceled->Err()->Message(), "context canceled");
  EXPECT_TRUE(errors::Is(errors::Wrap("probe", *canceled->Err()), ErrCanceled()));
  EXPECT_FALSE(errors::Is(*canceled->Err(), ErrDeadlineExceeded()));

  auto [expired, cancel_expired] = WithTimeout(Background(), -1s);
  ASSERT_TRUE(expired->Err().has_value());
  EXPECT_EQ(expired->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(errors::Is(*expired->Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(errors::Is(*expired->Err(), ErrCanceled()));
}

// A chain Background <- c[0] <- c[1] <- c[2] <- c[3] mixing the kinds of child; cancelling
// c[i] ends c[i] and everything below it with "canceled", and nothing above it.
TEST(Context, CancelPropagatesDownAndNeverUp) {
  constexpr int kDepth = 4;
  for (int cut = 0; cut < kDepth; ++cut) {
    SCOPED_TRACE(cut);
    std::vector<ContextPtr> chain;
    std::vector<CancelFunc> cancels;
    ContextPtr parent = Background();
    for (int i = 0; i < kDepth; ++i) {
      CancelableContext c = i == 1   ? WithTimeout(parent, 1h)
                            : i == 3 ? WithDeadline(parent, Now() + 2h)
                                     : WithCancel(parent);
      parent = c.ctx;
      chain.push_back(c.ctx);
      cancels.push_back(c.cancel);
    }
    cancels[cut]();
    cancels[cut]();  // twice is harmless
    for (int i = 0; i < kDepth; ++i) {
      if (i < cut) {
        EXPECT_FALSE(chain[i]->Done()) << i;
        EXPECT_FALSE(chain[i]->Err().has_value()) << i;
      } else {
        ASSERT_TRUE(chain[i]->WaitFor(kPatience)) << i;
        EXPECT_TRUE(errors::Is(*chain[i]->Err(), ErrCanceled())) << i;
      }
    }
    EXPECT_FALSE(Background()->Done());
  }
}

TEST(Context, DeadlineEndsActivelyWakingWaitersAndRunningCallbacks) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::promise<std::optional<Error>> seen_by_callback;
  AfterDoneHandle h = ctx->AfterDone([&, c = ctx] { seen_by_callback.set_value(c->Err()); });
  // Nobody polls: a blocked waiter and the callback must be woken by the timer.
  auto waiter = std::async(std::launch::async, [c = child] {
    c->Wait();
    return c->Err();
  });
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  std::optional<Error> child_err = waiter.get();
  ASSERT_TRUE(child_err.has_value());
  EXPECT_TRUE(errors::Is(*child_err, ErrDeadlineExceeded()));  // the parent's reason
  auto from_callback = seen_by_callback.get_future();
  ASSERT_EQ(from_callback.wait_for(kPatience), std::future_status::ready);
  std::optional<Error> cb_err = from_callback.get();
  ASSERT_TRUE(cb_err.has_value());
  EXPECT_TRUE(errors::Is(*cb_err, ErrDeadlineExceeded()));
}

TEST(Context, TimerServesAnEarlierDeadlineScheduledLater) {
  auto [late, cancel_late] = WithTimeout(Background(), 1h);
  auto [early, cancel_early] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(early->WaitFor(kPatience));
  EXPECT_FALSE(late->Done());
}

TEST(Context, ManyDeadlinesAllFire) {
  std::vector<CancelableContext> ctxs;
  for (int i = 0; i < 40; ++i) {
    // Out of order on purpose: 39ms, 1ms, 38ms, 2ms, ...
    Duration d = std::chrono::milliseconds(i % 2 == 0 ? 40 - i / 2 : 1 + i / 2);
    ctxs.push_back(WithTimeout(Background(), d));
  }
  const SteadyTime limit = Now() + kPatience;
  for (const CancelableContext& c : ctxs) {
    ASSERT_TRUE(c.ctx->WaitUntil(limit));
    EXPECT_TRUE(errors::Is(*c.ctx->Err(), ErrDeadlineExceeded()));
  }
}

TEST(Context, ChildDeadlineIsNeverLaterThanParents) {
  const SteadyTime base = Now();
  const SteadyTime parent_deadline = base + 1h;
  struct Case {
    const char* name;
    std::optional<SteadyTime> asked;  // nullopt: WithCancel
    SteadyTime want;
  } cases[] = {
      {"earlier child keeps its own", base + 10min, base + 10min},
      {"later child is capped", base + 2h, parent_deadline},
      {"equal", parent_deadline, parent_deadline},
      {"plain cancel inherits", std::nullopt, parent_deadline},
  };
  auto [parent, cancel] = WithDeadline(Background(), parent_deadline);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelableContext child = c.asked ? WithDeadline(parent, *c.asked) : WithCancel(parent);
    ASSERT_TRUE(child.ctx->Deadline().has_value());
    EXPECT_EQ(*child.ctx->Deadline(), c.want);
  }
  auto [far, cancel_far] = WithTimeout(Background(), Duration::max());  // no overflow
  ASSERT_TRUE(far->Deadline().has_value());
  EXPECT_GT(*far->Deadline(), Now() + 24h * 365);
  EXPECT_FALSE(far->Done());
}

TEST(Context, CappedChildEndsWithParentsDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 40ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  ASSERT_TRUE(child->WaitFor(kPatience));
  EXPECT_TRUE(errors::Is(*child->Err(), ErrDeadlineExceeded()));
}

TEST(Context, FirstReasonSticks) {
  auto [parent, cancel_parent] = WithTimeout(Background(), -1ms);
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(errors::Is(*child->Err(), ErrDeadlineExceeded()));

  // Cancelled before its deadline: the deadline passing later changes nothing.
  auto [c2, cancel2] = WithTimeout(Background(), 20ms);
  cancel2();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(errors::Is(*c2->Err(), ErrCanceled()));
}

TEST(Context, NullParentMeansBackground) {
  auto [ctx, cancel] = WithCancel(nullptr);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, WaitForAndWaitUntilReportWhetherEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->WaitFor(20ms));
  EXPECT_FALSE(ctx->WaitFor(0s));
  EXPECT_FALSE(ctx->WaitUntil(Now() - 1s));
  auto waiter = std::async(std::launch::async, [c = ctx] { return c->WaitFor(1h); });
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(ctx->WaitFor(0s));
  EXPECT_TRUE(ctx->WaitUntil(Now() - 1s));
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  ContextPtr ctx;
  {
    CancelableContext c = WithCancel(Background());
    ctx = c.ctx;
    CancelGuard guard(c.cancel);
    CancelGuard moved(std::move(guard));
    EXPECT_FALSE(ctx->Done());
  }
  EXPECT_TRUE(ctx->Done());
  CancelFunc nothing;
  nothing();  // an empty CancelFunc does nothing
}

TEST(Context, CallbackAfterEndRunsAtOnceOnCaller) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::thread::id ran_on;
  AfterDoneHandle h = ctx->AfterDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(h.Stop());
}

TEST(Context, StoppedOrDroppedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  AfterDoneHandle stopped = ctx->AfterDone([&] { ++runs; });
  {
    AfterDoneHandle dropped = ctx->AfterDone([&] { ++runs; });
  }
  AfterDoneHandle replaced = ctx->AfterDone([&] { ++runs; });
  replaced = ctx->AfterDone([&] { runs += 100; });  // the first one is unregistered
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  EXPECT_EQ(runs, 100);
  EXPECT_FALSE(replaced.Stop());  // it ran
}

// Callbacks run outside internal locks: one that reads, registers on and derives from its
// own context must not deadlock; each runs once although several threads cancel at once.
TEST(Context, CallbacksRunOnceOutsideLocks) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithTimeout(Background(), 1ms);
    std::atomic<int> outer_runs{0};
    std::atomic<int> inner_runs{0};
    std::promise<void> outer_ran;
    AfterDoneHandle inner;
    AfterDoneHandle h = ctx->AfterDone([&, c = ctx] {
      EXPECT_TRUE(c->Done());
      EXPECT_TRUE(c->Err().has_value());
      inner = c->AfterDone([&] { ++inner_runs; });
      auto [grandchild, g_cancel] = WithCancel(c);
      EXPECT_TRUE(grandchild->Done());
      if (++outer_runs == 1) outer_ran.set_value();
    });
    std::latch go(3);
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 3; ++i) {
      cancellers.emplace_back([&, cancel = cancel] {
        go.arrive_and_wait();
        cancel();
      });
    }
    cancellers.clear();  // joins
    // Whoever ended it (a canceller or the timer thread) runs the callback.
    ASSERT_EQ(outer_ran.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(h.Stop());  // also waits until the callback has returned
    EXPECT_EQ(outer_runs.load(), 1);
    EXPECT_EQ(inner_runs.load(), 1);
  }
}

// I/O code relies on this: once its handle is gone, the callback is not touching the
// resource any more.
TEST(Context, DroppingHandleWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto handle = std::make_unique<AfterDoneHandle>(ctx->AfterDone([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  handle.reset();
  EXPECT_TRUE(finished.load());
}

TEST(Context, CallbackMayDropItsOwnHandle) {
  auto [ctx, cancel] = WithCancel(Background());
  auto handle = std::make_unique<AfterDoneHandle>();
  bool ran = false;
  *handle = ctx->AfterDone([&] {
    ran = true;
    handle.reset();  // on the running thread: must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(handle, nullptr);
}

// Contexts made per probe under a long-lived parent must not pile up in it, however each
// one finishes.
TEST(Context, FinishedChildrenLeaveTheirParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  const size_t deadlines_before = ScheduledDeadlines();
  struct Case {
    const char* name;
    std::function<void(const ContextPtr&)> make_and_finish;
  } cases[] = {
      {"cancelled",
       [](const ContextPtr& p) {
         auto [c, cancel] = WithTimeout(p, 1h);
         cancel();
         // Still referenced: the entry must go when it ends, not when it is freed.
         ASSERT_EQ(p->PendingCallbacks(), 0u);
       }},
      {"dropped unended", [](const ContextPtr& p) { (void)WithTimeout(p, 1h); }},
      {"deadline passed",
       [](const ContextPtr& p) {
         auto [c, cancel] = WithTimeout(p, 1ms);
         // Ended on the timer thread: its callbacks run after it has left the parent.
         std::promise<void> ended;
         AfterDoneHandle h = c->AfterDone([&] { ended.set_value(); });
         ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
         ASSERT_EQ(p->PendingCallbacks(), 0u);
       }},
      {"grandchild dropped",
       [](const ContextPtr& p) {
         auto [c, cancel] = WithCancel(p);
         auto [g, g_cancel] = WithTimeout(c, 1h);
         AfterDoneHandle h = g->AfterDone([] {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 200; ++i) c.make_and_finish(parent);
    EXPECT_EQ(parent->PendingCallbacks(), 0u);
    EXPECT_EQ(ScheduledDeadlines(), deadlines_before);
  }
  // The parent still works for children created afterwards.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(parent->PendingCallbacks(), 1u);
  cancel_parent();
  EXPECT_TRUE(child->Done());
}

// Parent, child and grandchild ended from different threads at once, while callbacks are
// registered and dropped: every context ends, no callback runs twice, a kept one runs once.
TEST(Context, ConcurrentEndsAcrossAChain) {
  constexpr int kLate = 20;
  for (int round = 0; round < 100; ++round) {
    auto [parent, cancel_parent] = WithTimeout(Background(), std::chrono::microseconds(round * 20));
    auto [child, cancel_child] = WithCancel(parent);
    auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
    std::atomic<int> kept_runs{0};
    std::array<std::atomic<int>, kLate> late_runs{};
    std::promise<void> kept_ran;
    AfterDoneHandle kept = grandchild->AfterDone([&] {
      if (++kept_runs == 1) kept_ran.set_value();
    });
    std::latch go(4);
    {
      std::jthread a([&, c = cancel_parent] {
        go.arrive_and_wait();
        c();
      });
      std::jthread b([&, c = cancel_child] {
        go.arrive_and_wait();
        c();
      });
      std::jthread d([&, g = grandchild] {
        go.arrive_and_wait();
        for (int i = 0; i < kLate; ++i) {
          AfterDoneHandle h = g->AfterDone([&, i] { ++late_runs[i]; });
        }
      });
      go.arrive_and_wait();
      auto [extra, cancel_extra] = WithCancel(child);
      cancel_grandchild();
    }
    ASSERT_TRUE(grandchild->WaitFor(kPatience));
    ASSERT_TRUE(child->WaitFor(kPatience));
    ASSERT_TRUE(parent->WaitFor(kPatience));
    // It may still be on its way on the thread that ended the grandchild.
    ASSERT_EQ(kept_ran.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(kept.Stop());
    EXPECT_EQ(kept_runs.load(), 1);
    for (int i = 0; i < kLate; ++i) EXPECT_LE(late_runs[i].load(), 1) << i;
    EXPECT_EQ(parent->PendingCallbacks(), 0u);
    EXPECT_EQ(child->PendingCallbacks(), 0u);
  }
}

}  // namespace
}  // namespace trelvik
