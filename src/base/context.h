// Cancellation contexts. A Context tells the code working under it when to stop: because
// whoever created it cancelled it, because its deadline passed, or because its parent ended.
// Contexts are shared and read-only (ContextPtr); only the creator's CancelFunc ends one.
// One process-wide timer thread ends contexts whose deadline passes. Every operation of
// every type here is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/errors.h"
#include "base/fiber.h"

namespace trelvik {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The Err() of a cancelled context ("context canceled") and of one whose deadline passed
// ("context deadline exceeded"). Test with errors::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Keeps a callback registered with Context::AfterDone. Stop() or destruction unregisters it.
// If the callback is running on another thread at that moment they wait for it to return, so
// afterwards it is neither running nor going to run; a callback may drop its own handle.
// Do not drop a handle while holding a lock its callback takes. Move-only.
class AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(AfterDoneHandle&& other) noexcept;
  AfterDoneHandle& operator=(AfterDoneHandle&& other) noexcept;
  AfterDoneHandle(const AfterDoneHandle&) = delete;
  AfterDoneHandle& operator=(const AfterDoneHandle&) = delete;
  ~AfterDoneHandle();

  // Unregisters the callback. True when this kept it from ever running; false when it has
  // run (or is running on this thread), was already stopped, or the handle is empty.
  bool Stop();

 private:
  friend class Context;
  AfterDoneHandle(ContextPtr ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}

  ContextPtr ctx_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Whether the context has ended. Never blocks.
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Block until the context ends or the time is up; return whether it ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(SteadyTime when) const;

  // Nothing while running; once ended, ErrCanceled() or ErrDeadlineExceeded() (for a child
  // that ended with its parent, the parent's reason). The first reason sticks.
  std::optional<Error> Err() const;
  // When the context ends on its own, if ever: the earlier of its own and its parent's.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Runs `fn` once when the context ends, on the thread that ends it (a canceller or the
  // timer thread), outside every internal lock, so it may use this context freely; by then
  // the context has left its parent's and the timer's books. When the context has already
  // ended, runs `fn` at once on the calling thread. On a context that can never end, stores
  // nothing. `fn` must be short and must not throw: it is meant to interrupt blocking work
  // (shut a socket down, signal a wakeup), not to do the work. A cancel() that returns
  // because another thread is already ending the context does not wait for the callbacks.
  [[nodiscard]] AfterDoneHandle AfterDone(std::function<void()> fn) const;

  // How many callbacks (the AfterDone ones and those of live child contexts) wait for this
  // context to end. For leak checks and diagnostics.
  size_t PendingCallbacks() const;

 private:
  friend class AfterDoneHandle;
  friend class CancelFunc;
  friend class DeadlineTimer;
  friend struct ContextFactory;
  struct Key {
    explicit Key() = default;
  };

 public:
  // Use Background() and the With* functions.
  Context(Key, std::optional<SteadyTime> deadline, bool can_end)
      : deadline_(deadline), can_end_(can_end) {}

 private:
  using Callback = std::function<void(const Error&)>;

  // Registers `fn`; runs it at once (outside locks) when already ended.
  AfterDoneHandle Register(Callback fn) const;
  // Ends the context with `reason` unless it has already ended; runs the callbacks.
  void End(const Error& reason) const noexcept;
  // Stores the registration with the parent, or drops it when this already ended.
  void AdoptParentHandle(AfterDoneHandle handle) const;
  void AdoptTimer(uint64_t timer_id) const;

  const std::optional<SteadyTime> deadline_;
  const bool can_end_;
  // Ourselves, for the handles we give out. Set once at creation, before sharing.
  std::weak_ptr<const Context> self_;

  mutable std::mutex mu_;
  // Signalled when the context ends and when a callback returns.
  mutable fiber::CondVar cv_;
  mutable std::atomic<bool> done_{false};
  mutable std::optional<Error> err_;  // guarded by mu_; set once
  // Registered callbacks by id, run in registration order. Guarded by mu_.
  mutable std::map<uint64_t, Callback> callbacks_;
  mutable uint64_t next_id_ = 1;
  // The callback End is running right now (0: none) and the thread running it.
  mutable uint64_t running_id_ = 0;
  mutable std::thread::id running_thread_;
  // Our registration with the parent; released as soon as we end, before our callbacks
  // run. Guarded by mu_.
  mutable AfterDoneHandle parent_handle_;
  // Our entry in the deadline timer (0: none). Guarded by mu_.
  mutable uint64_t timer_id_ = 0;
};

// The root context: never ends, has no deadline.
const ContextPtr& Background();

// Ends the context it came with, with ErrCanceled(). Copyable; calling it again, or from
// several threads, is harmless and acts once. A default-constructed one does nothing.
// Cancelling a child never affects its parent.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<const Context> ctx) : ctx_(std::move(ctx)) {}

  std::shared_ptr<const Context> ctx_;
};

// Calls its CancelFunc when it goes out of scope. Move-only.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  CancelGuard(CancelGuard&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  CancelGuard& operator=(CancelGuard&&) = delete;
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { cancel_(); }

 private:
  CancelFunc cancel_;
};

// A new child context and the function that ends it:
//   auto [ctx, cancel] = WithTimeout(parent, 2s);
//   CancelGuard guard(cancel);
struct CancelableContext {
  ContextPtr ctx;
  CancelFunc cancel;
};

// A child that ends when cancelled or when `parent` ends. A null parent means Background().
[[nodiscard]] CancelableContext WithCancel(const ContextPtr& parent);
// As WithCancel, and also ends with ErrDeadlineExceeded() at `deadline` (at once when it
// has passed). A parent deadline that comes first stays in force.
[[nodiscard]] CancelableContext WithDeadline(const ContextPtr& parent, SteadyTime deadline);
// WithDeadline at now + `timeout`.
[[nodiscard]] CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout);

// How many deadlines the process-wide timer is tracking. For leak checks and diagnostics.
size_t ScheduledDeadlines();

}  // namespace trelvik
