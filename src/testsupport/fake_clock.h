// A Clock whose time only the test moves, for tests of code that paces, waits for deadlines or
// spaces tasks. It behaves as real time does for the code under test: time never goes backwards,
// a wait until a time already reached returns at once, a wait returns when its time comes or its
// context ends (checked first), and several threads may read and wait at once.
//
// Time moves in one of two ways:
//  - By hand: Advance/AdvanceTo from the test, which can see who waits (Waiters, AwaitWaiters)
//    and step from one wait to the next.
//  - By itself (AutoAdvance(n)): whenever every thread taking part is blocked in WaitUntil, time
//    jumps to the earliest moment something is due (a waiter's time or an At() action), as if the
//    code ran infinitely fast and only its waits took time. A thread takes part from its first
//    wait (or Enlist()) until it exits; time stays put until `n` threads have taken part, so a
//    thread that starts waiting before its partner has begun does not run ahead of it. Order and
//    counts are then exact and repeatable.
// Test-only; not part of the library.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace trelvik::testsupport {

class FakeClock : public Clock {
 public:
  // An arbitrary but fixed start, far from both ends of the range.
  static constexpr SteadyTime kStart = SteadyTime(std::chrono::hours(1000));

  explicit FakeClock(SteadyTime start = kStart) : start_(start), state_(std::make_shared<State>()) {
    state_->now = start;
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  SteadyTime Now() const override {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }
  // How far time has moved since the clock was made.
  Duration Elapsed() const { return Now() - start_; }

  bool WaitUntil(const ContextPtr& ctx, SteadyTime when) const override {
    State& s = *state_;
    Waiter w{when};
    // Registered before the lock is taken: on an ended context it runs at once, here. Declared
    // before the lock so that it is dropped after the lock is released (Stop waits for a running
    // callback, which takes the lock).
    AfterDoneHandle onEnd;
    if (ctx) {
      onEnd = ctx->AfterDone([&s, &w] {
        {
          std::lock_guard lock(s.mu);
          w.ctxEnded = true;
          w.released = true;
        }
        s.cv.notify_all();
      });
    }
    std::unique_lock lock(s.mu);
    EnlistLocked(s, state_);
    if (w.ctxEnded) return true;
    if (when <= s.now) return false;
    s.waiters.push_back(&w);
    s.cv.notify_all();  // for AwaitWaiters
    Settle(lock);
    s.cv.wait(lock, [&w] { return w.released; });
    s.waiters.remove(&w);
    s.cv.notify_all();
    return w.ctxEnded || (ctx && ctx->Done());
  }

  // Moves time forward to `t` (a time already passed changes nothing): runs the At() actions due
  // by then in time order, then wakes every waiter whose time has come.
  void AdvanceTo(SteadyTime t) {
    std::unique_lock lock(state_->mu);
    MoveLocked(lock, t);
  }
  void Advance(Duration d) { AdvanceTo(AddSaturating(Now(), d)); }

  // Runs `fn` once when time reaches `t`, on the thread that moves it there, before the waiters
  // of that moment wake (a timer firing). A time already reached runs it at once, here.
  void At(SteadyTime t, std::function<void()> fn) {
    {
      std::lock_guard lock(state_->mu);
      if (t > state_->now) {
        state_->actions.emplace(t, std::move(fn));
        return;
      }
    }
    fn();
  }

  // Turns on moving by itself (see above) once `threads` threads have taken part; 0 turns it off.
  void AutoAdvance(int threads) {
    std::unique_lock lock(state_->mu);
    state_->autoThreads = threads;
    Settle(lock);
  }

  // Makes the calling thread take part without waiting. A fake of a blocking call (a driver's
  // read) calls this on entry, so that time does not move on while that thread still works.
  void Enlist() const {
    std::lock_guard lock(state_->mu);
    EnlistLocked(*state_, state_);
  }

  // The times of the waits in progress, earliest first.
  std::vector<SteadyTime> Waiters() const {
    std::lock_guard lock(state_->mu);
    return WaitingLocked(*state_);
  }

  // Blocks, for at most `timeout` of real time, until at least `n` waits are in progress.
  bool AwaitWaiters(size_t n, Duration timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return WaitingLocked(*state_).size() >= n; });
  }

 private:
  struct Waiter {
    SteadyTime when;
    bool released = false;  // its time came or its context ended
    bool ctxEnded = false;
  };

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    SteadyTime now;
    std::list<Waiter*> waiters;                                // in progress, released or not
    std::multimap<SteadyTime, std::function<void()>> actions;  // At(), by time
    int autoThreads = 0;                                       // 0: time moves by hand only
    int enlisted = 0;                                          // threads that ever took part
    std::set<std::thread::id> live;  // threads taking part that have not exited
  };

  // Forgets the thread's part in every clock it took part in when the thread exits, so that the
  // threads left can move time on.
  struct ThreadExit {
    std::vector<std::weak_ptr<State>> clocks;
    ~ThreadExit() {
      for (const auto& weak : clocks) {
        if (auto s = weak.lock()) {
          std::unique_lock lock(s->mu);
          s->live.erase(std::this_thread::get_id());
          Settle(lock, *s);
        }
      }
    }
  };

  static ThreadExit& ThisThread() {
    thread_local ThreadExit exit;
    return exit;
  }

  static void EnlistLocked(State& s, const std::shared_ptr<State>& self) {
    if (s.live.insert(std::this_thread::get_id()).second) {
      ++s.enlisted;
      ThisThread().clocks.push_back(self);
    }
  }

  static std::vector<SteadyTime> WaitingLocked(const State& s) {
    std::vector<SteadyTime> out;
    for (const Waiter* w : s.waiters) {
      if (!w->released) out.push_back(w->when);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the actions due by `t` in time order (outside the lock), then moves time to `t` and
  // releases the waiters due.
  static void MoveLocked(std::unique_lock<std::mutex>& lock, State& s, SteadyTime t) {
    while (!s.actions.empty() && s.actions.begin()->first <= t) {
      auto node = s.actions.extract(s.actions.begin());
      s.now = std::max(s.now, node.key());
      lock.unlock();
      node.mapped()();
      lock.lock();
    }
    s.now = std::max(s.now, t);
    bool woke = false;
    for (Waiter* w : s.waiters) {
      if (!w->released && w->when <= s.now) {
        w->released = true;
        woke = true;
      }
    }
    if (woke) s.cv.notify_all();
  }
  void MoveLocked(std::unique_lock<std::mutex>& lock, SteadyTime t) const {
    MoveLocked(lock, *state_, t);
  }

  // With AutoAdvance on: while every live thread taking part is blocked, jump to the next moment
  // something is due.
  static void Settle(std::unique_lock<std::mutex>& lock, State& s) {
    while (s.autoThreads > 0 && s.enlisted >= s.autoThreads) {
      size_t blocked = 0;
      SteadyTime next = SteadyTime::max();
      for (const Waiter* w : s.waiters) {
        if (w->released) continue;
        ++blocked;
        next = std::min(next, w->when);
      }
      if (blocked == 0 || blocked < s.live.size()) return;
      if (!s.actions.empty()) next = std::min(next, s.actions.begin()->first);
      MoveLocked(lock, s, next);
    }
  }
  void Settle(std::unique_lock<std::mutex>& lock) const { Settle(lock, *state_); }

  const SteadyTime start_;
  std::shared_ptr<State> state_;
};

}  // namespace trelvik::testsupport
