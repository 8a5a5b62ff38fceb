/*
 * Exercises WaitGroup and TaskGroup on real threads: who is waited for, which error comes back and
 * when the context ends. Latches and a promise force the orderings that matter, and tasks waiting
 * for a cancel do so with a time limit, so a missing cancel shows up as a failed expectation
 * instead of a hang. Failed thread starts and tasks that end early are produced by custom starters
 * handed to the group.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace trelvik {
namespace {

// An upper limit for waits that are expected to end early, not a fixed delay.
constexpr Duration kPatience = 2s;

// A thread starter that fails (as the system does when out of threads) on the listed calls,
// counted from 1, and starts real threads otherwise.
ThreadStarter FailingOnCalls(std::set<int> failing) {
  // std::function needs a copyable target and an atomic is not copyable, so the count lives behind
  // a shared_ptr; copies of the starter then share one count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, failing = std::move(failing)](std::function<void()> body) -> Result<std::jthread> {
    // The increment gives the number of the current call. With {2}, the first call starts a
    // thread, the second fails and the third starts one again.
    if (failing.contains(++*calls)) return Fail(errors::FromErrno("clone", EAGAIN));
    return StartThread(std::move(body));
  };
}

TEST(TaskGroup, FirstErrorWinsAndSiblingsSeeTheCancel) {
  const Error first = errors::New("hop 3 unreachable");
  TaskGroup g(Background());
  std::atomic<int> saw_cancel{0};
  std::latch siblings_waiting(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) -> Result<void> {
      siblings_waiting.count_down();
      // Err() is dereferenced only once the wait has reported that the context ended; a timeout
      // leaves the count alone.
      if (ctx->WaitFor(kPatience) && errors::Is(*ctx->Err(), ErrCanceled())) ++saw_cancel;
      return Fail(errors::New("sibling failed later"));  // dropped
    }));
  }
  ASSERT_TRUE(g.Go([&](const ContextPtr&) -> Result<void> {
    siblings_waiting.wait();  // so the siblings really are blocked when this one fails
    return Fail(first);
  }));
  Result<void> r = g.Wait();
  ASSERT_FALSE(r.has_value());
  // Both siblings fail as well, so this shows that the earliest error is kept and not the last.
  EXPECT_TRUE(r.error().SameAs(first));
  EXPECT_EQ(saw_cancel.load(), 2);
}

// The caller's own task: it runs on the calling thread, and its failure is the group's,
// ending the context the threaded tasks wait on.
TEST(TaskGroup, RunOnTheCallingThreadFailsTheGroupLikeAnyTask) {
  const Error failed = errors::New("receive failed");
  TaskGroup g(Background());
  std::atomic<bool> sibling_cancelled{false};
  std::latch sibling_waiting(1);
  ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) -> Result<void> {
    sibling_waiting.count_down();
    sibling_cancelled = ctx->WaitFor(kPatience);
    return {};
  }));
  const auto caller = std::this_thread::get_id();
  // Needs no atomic, because Run executes the task on this very thread.
  std::thread::id ranOn;
  g.Run([&](const ContextPtr&) -> Result<void> {
    ranOn = std::this_thread::get_id();
    // Holds the failure back until the sibling is running, so the cancel has a live task to reach.
    sibling_waiting.wait();
    return Fail(failed);
  });
  EXPECT_EQ(ranOn, caller);
  Result<void> r = g.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(failed));
  EXPECT_TRUE(sibling_cancelled.load());
}

TEST(TaskGroup, WaitReportsOutcomeAndEndsTheContext) {
  const Error boom = errors::New("boom");
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> results;  // one task each; nullopt: success
    bool want_ok;
  } cases[] = {
      {"no tasks", {}, true},
      {"all succeed", {std::nullopt, std::nullopt, std::nullopt}, true},
      {"one fails", {std::nullopt, boom, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup g(Background());
    for (const std::optional<Error>& res : c.results) {
      ASSERT_TRUE(g.Go([res](const ContextPtr&) -> Result<void> {
        if (res) return Fail(*res);
        return {};
      }));
    }
    Result<void> r = g.Wait();
    EXPECT_EQ(r.has_value(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_TRUE(r.error().SameAs(boom));
    }
    // The context ends after Wait in the successful cases too, and it stays readable through the
    // group.
    ASSERT_TRUE(g.ctx()->Done());
    EXPECT_TRUE(errors::Is(*g.ctx()->Err(), ErrCanceled()));
  }
}

TEST(TaskGroup, ParentEndReachesTasksWithoutBeingAFailure) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  std::atomic<bool> saw_end{false};
  ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) -> Result<void> {
    saw_end = ctx->WaitFor(kPatience);
    return {};
  }));
  // It does not matter whether the task is already waiting: a context that has ended satisfies a
  // later wait as well.
  cancel();
  // The task itself returns success, so the parent's end alone must not turn into an error.
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_TRUE(saw_end.load());
}

TEST(TaskGroup, DestructorCancelsThenWaits) {
  // The flags are declared outside the block so that they outlive the group, whose destructor is
  // still waiting for the task that writes them.
  std::atomic<bool> saw_end{false};
  std::atomic<bool> finished{false};
  {
    TaskGroup g(Background());
    ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) -> Result<void> {
      saw_end = ctx->WaitFor(kPatience);
      finished = true;
      return {};
    }));
  }
  EXPECT_TRUE(finished.load());
  // True only if the wait was ended by the cancel; merely sitting out the time limit would set
  // finished but not this.
  EXPECT_TRUE(saw_end.load());
}

TEST(TaskGroup, ThreadCreationFailureIsAnErrorAndTheTaskNeverRuns) {
  TaskGroup g(Background(), FailingOnCalls({2}));
  std::atomic<int> ran{0};
  std::atomic<bool> second_ran{false};
  auto task = [&](const ContextPtr&) -> Result<void> {
    ++ran;
    return {};
  };
  ASSERT_TRUE(g.Go(task));
  Result<void> second = g.Go([&](const ContextPtr&) -> Result<void> {
    second_ran = true;
    return {};
  });
  ASSERT_FALSE(second.has_value());
  // The text shows the layers: the starter supplies "clone: ..." and Go puts "cannot start task: "
  // in front, while the errno can still be found through the wrapping.
  EXPECT_EQ(second.error().Message(), "cannot start task: clone: Resource temporarily unavailable");
  EXPECT_TRUE(errors::IsErrno(second.error(), EAGAIN));
  ASSERT_TRUE(g.Go(task));  // the group carries on
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(second_ran.load());
}

TEST(WaitGroup, WaitsForEveryTaskIncludingNestedOnes) {
  std::atomic<int> done{0};
  WaitGroup wg;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(wg.Go([&] {
      std::this_thread::sleep_for(20ms);
      // The outer task still counts as outstanding while it starts the inner one, so the count
      // cannot touch zero in between and release a waiter early.
      ASSERT_TRUE(wg.Go([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      }));
      ++done;
    }));
  }
  // Two waiters at once: both return only when everything is done.
  auto other = std::async(std::launch::async, [&] {
    wg.Wait();
    return done.load();
  });
  wg.Wait();
  // Six outer tasks and one inner task from each make 12.
  EXPECT_EQ(done.load(), 12);
  ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(other.get(), 12);
}

TEST(WaitGroup, DestructorWaits) {
  std::atomic<bool> finished{false};
  {
    WaitGroup wg;
    ASSERT_TRUE(wg.Go([&] {
      std::this_thread::sleep_for(30ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());
}

TEST(WaitGroup, ThreadCreationFailureIsAnError) {
  // Starts 1 and 3 fail out of four, so the results are false, true, false, true and two tasks
  // run.
  WaitGroup wg(FailingOnCalls({1, 3}));
  std::atomic<int> ran{0};
  std::vector<bool> ok;
  for (int i = 0; i < 4; ++i) ok.push_back(wg.Go([&] { ++ran; }).has_value());
  wg.Wait();
  EXPECT_EQ(ok, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(ran.load(), 2);
}

// A task may finish before Go has filed its thread; it must still be joined, and the
// finished threads are collected as the group goes on.
TEST(WaitGroup, TasksEndingBeforeGoReturnsAreJoined) {
  ThreadStarter finish_first = [](std::function<void()> body) -> Result<std::jthread> {
    // Shared because std::function needs a copyable lambda, and a promise can only be moved.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> ended_f = ended->get_future();
    Result<std::jthread> t = StartThread([body = std::move(body), ended] {
      body();
      ended->set_value();
    });
    // Withholds the handle until the body has returned, so the group learns of the end before it
    // has a thread to file. If no thread was started, nothing would ever set the promise and the
    // wait would hang.
    if (t) ended_f.wait();
    return t;
  };
  WaitGroup wg(finish_first);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(wg.Go([&] { ++ran; }));
  wg.Wait();
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace trelvik
