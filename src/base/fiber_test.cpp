#include "base/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace trelvik::fiber {
namespace {

using namespace std::chrono_literals;

// Waits (on a thread) until `done` holds, for at most 10 s.
template <typename Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every fiber has ended and left the test's objects alone.
void awaitNoFibers() {
  ASSERT_TRUE(eventually([] { return LiveFibers() == 0; }));
}

TEST(Fiber, RunsBodiesOnFibersOfAFewThreads) {
  constexpr int kFibers = 2000;
  std::mutex mu;
  CondVar cv;
  bool go = false;
  std::atomic<int> onFiber{0}, finished{0};
  std::vector<std::thread::id> threads;
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Spawn([&] {
      if (OnFiber()) onFiber.fetch_add(1);
      std::unique_lock lock(mu);
      threads.push_back(std::this_thread::get_id());
      // Every fiber parks here at once: far more of them than the pool has threads.
      cv.Wait(lock, [&] { return go; });
      finished.fetch_add(1);
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return threads.size() == kFibers;
  }));
  EXPECT_EQ(finished.load(), 0);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.NotifyAll();
  ASSERT_TRUE(eventually([&] { return finished.load() == kFibers; }));
  EXPECT_EQ(onFiber.load(), kFibers);
  EXPECT_FALSE(OnFiber());
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_LE(threads.size(), PoolThreads());
  awaitNoFibers();
}

// A wait with a deadline ends at it when nobody notifies, and on notification otherwise;
// a fiber and a thread wait on the same variable alike.
TEST(Fiber, TimedWaitsEndAtTheirDeadlineOrOnNotify) {
  std::mutex mu;
  CondVar cv;
  std::atomic<int> timedOut{0}, notified{0};
  std::atomic<int64_t> lateMicros{0};
  bool flag = false;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Spawn([&] {
      std::unique_lock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + 20ms;
      if (!cv.WaitUntil(lock, deadline, [] { return false; })) {
        timedOut.fetch_add(1);
        const auto late = std::chrono::steady_clock::now() - deadline;
        lateMicros.store(
            std::max<int64_t>(lateMicros.load(),
                              std::chrono::duration_cast<std::chrono::microseconds>(late).count()));
      }
    }));
    ASSERT_TRUE(Spawn([&] {
      std::unique_lock lock(mu);
      if (cv.WaitFor(lock, 60s, [&] { return flag; })) notified.fetch_add(1);
    }));
  }
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    if (cv.WaitFor(lock, 60s, [&] { return flag; })) notified.fetch_add(1);
  });
  ASSERT_TRUE(eventually([&] { return timedOut.load() == 50; }));
  EXPECT_EQ(notified.load(), 0);
  {
    std::lock_guard lock(mu);
    flag = true;
  }
  cv.NotifyAll();
  waiter.join();
  ASSERT_TRUE(eventually([&] { return notified.load() == 51; }));
  // Woken by their own thread's timer, not a poll: a loaded machine may add some.
  EXPECT_LT(lateMicros.load(), 500'000);
  awaitNoFibers();
}

TEST(Fiber, NotifyOneWakesOneWaiter) {
  std::mutex mu;
  CondVar cv;
  int tokens = 0;
  std::atomic<int> took{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Spawn([&] {
      std::unique_lock lock(mu);
      cv.Wait(lock, [&] { return tokens > 0; });
      --tokens;
      took.fetch_add(1);
    }));
  }
  for (int i = 1; i <= 3; ++i) {
    {
      std::lock_guard lock(mu);
      ++tokens;
    }
    cv.NotifyOne();
    ASSERT_TRUE(eventually([&] { return took.load() == i; }));
  }
  awaitNoFibers();
}

// Work that blocks its thread runs on a thread of its own: the fibers sharing the caller's
// thread go on meanwhile.
TEST(Fiber, RunOnThreadLeavesThePoolThreadToOtherFibers) {
  std::atomic<bool> otherDone{false}, sawOtherDone{false}, onPool{true};
  std::latch ended(1);
  std::thread::id caller;
  ASSERT_TRUE(Spawn([&] {
    caller = std::this_thread::get_id();
    Result<void> ran = RunOnThread([&] {
      onPool = std::this_thread::get_id() == caller;
      // Blocks this thread the plain way, long enough for every pool thread to go on.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!otherDone && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      sawOtherDone = otherDone.load();
    });
    EXPECT_TRUE(ran.has_value());
    ended.count_down();
  }));
  for (size_t i = 0; i < PoolThreads(); ++i) {
    ASSERT_TRUE(Spawn([&] { otherDone = true; }));
  }
  ended.wait();
  EXPECT_FALSE(onPool.load());
  EXPECT_TRUE(sawOtherDone.load());
  awaitNoFibers();
}

TEST(Fiber, LocalsAreOnePerFiber) {
  static Local<int> value;
  value.Get() = 7;  // this thread's
  std::mutex mu;
  CondVar cv;
  int arrived = 0;
  std::atomic<int> right{0};
  constexpr int kFibers = 40;
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Spawn([&, i] {
      value.Get() = i;
      std::unique_lock lock(mu);
      ++arrived;
      cv.NotifyAll();
      // Every fiber has set its own before any reads it back.
      cv.Wait(lock, [&] { return arrived == kFibers; });
      if (value.Get() == i) right.fetch_add(1);
    }));
  }
  awaitNoFibers();
  EXPECT_EQ(right.load(), kFibers);
  EXPECT_EQ(value.Get(), 7);
}

}  // namespace
}  // namespace trelvik::fiber
