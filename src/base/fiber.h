// Fibers: light tasks with stacks of their own, run by a small process-wide pool of threads,
// so that thousands of concurrent runs cost a few threads instead of one each. A fiber runs
// ordinary blocking code; where that code waits on a fiber::CondVar (the queues, groups and
// contexts of this library use one) the fiber parks and its thread runs another. A fiber
// stays on the pool thread it started on. Code that blocks its thread any other way (a
// system call that waits, a plain std::condition_variable) holds up the fibers of that
// thread: what may wait long (name lookups, the driver stand-in, ordinary-socket methods)
// keeps running on threads of its own. Every operation here is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace trelvik::fiber {

using SteadyTime = std::chrono::steady_clock::time_point;

// Starts `body` on a fiber of the pool (the pool starts on first use). Fails, without
// running `body`, when the fiber's stack or the pool's threads cannot be had.
[[nodiscard]] Result<void> Spawn(std::function<void()> body);

// Starts the pool's threads now (Spawn starts them on first use otherwise); they take the
// calling thread's scheduling priority. Succeeds at once when they run.
[[nodiscard]] Result<void> StartPool();

// Whether the calling code runs on a fiber.
bool OnFiber();

// Runs `fn` to its end on a thread of its own while the calling fiber parks, for work that
// blocks its thread (a name lookup, a blocking socket); off a fiber, runs it right here.
// Fails, without running `fn`, when no thread can be started.
[[nodiscard]] Result<void> RunOnThread(const std::function<void()>& fn);

// The pool's thread count once started, 0 before (TRELVIK_FIBER_THREADS, else one per 8
// cores, 1 to 4).
size_t PoolThreads();
// Fibers started and not yet finished, for tests and diagnostics.
size_t LiveFibers();

struct Fiber;

// A condition variable for code that may run on a fiber or on a thread: a fiber that waits
// parks (its thread goes on with other fibers), a thread waits as on a
// std::condition_variable. Used with a std::mutex, like std::condition_variable; notifying
// with or without the mutex held is fine. Wake-ups may be spurious: wait with a predicate.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar();

  void Wait(std::unique_lock<std::mutex>& lock);
  // False when `deadline` passed first.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, SteadyTime deadline);

  template <typename Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) Wait(lock);
  }
  // The predicate's last value.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, SteadyTime deadline, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lock, deadline)) return pred();
    }
    return true;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d,
               Pred pred) {
    return WaitUntil(lock, deadlineAfter(d), std::move(pred));
  }

  void NotifyOne();
  void NotifyAll();

  // A fiber parked here (the node lives on its stack while it waits).
  struct Waiter {
    Fiber* F = nullptr;
    uint64_t Seq = 0;
    Waiter* Prev = nullptr;
    Waiter* Next = nullptr;
    bool Linked = false;
  };

 private:
  template <typename Rep, typename Period>
  static SteadyTime deadlineAfter(std::chrono::duration<Rep, Period> d) {
    const auto now = std::chrono::steady_clock::now();
    // A huge wait is "never" without overflowing the clock.
    if (d > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Parks the calling fiber; false when the deadline (if any) passed first.
  bool parkFiber(std::unique_lock<std::mutex>& lock, const SteadyTime* deadline);
  void unlink(Waiter& w);

  std::condition_variable threads_;  // threads waiting
  std::mutex listMu_;                // guards the fiber list
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

namespace internal {
// The slot of the calling fiber keyed by `key`, made by `make` on first use; null when not on
// a fiber.
std::shared_ptr<void>* FiberSlot(const void* key);
}  // namespace internal

// A variable with one value per fiber, and one per thread for code not on a fiber: what a
// thread_local is for code that may run on fibers sharing a thread. T must be
// default-constructible; a fiber's value goes with the fiber.
template <typename T>
class Local {
 public:
  T& Get() {
    if (std::shared_ptr<void>* slot = internal::FiberSlot(this)) {
      if (!*slot) *slot = std::make_shared<T>();
      return *static_cast<T*>(slot->get());
    }
    thread_local std::vector<std::pair<const Local*, std::unique_ptr<T>>> mine;
    for (auto& [k, v] : mine) {
      if (k == this) return *v;
    }
    mine.emplace_back(this, std::make_unique<T>());
    return *mine.back().second;
  }
};

}  // namespace trelvik::fiber
