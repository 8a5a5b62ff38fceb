#include "base/context.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace trelvik {

namespace {

// now + d without overflowing: a huge timeout means "far in the future", not the past.
SteadyTime AddSaturating(SteadyTime t, Duration d) {
  if (d > Duration::zero() && d > SteadyTime::max() - t) return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Condition variables are handed deadlines in slices so that a far-off or maximal time
// point never reaches the clock conversion of the wait.
constexpr auto kMaxWaitSlice = std::chrono::hours(1);

}  // namespace

const Error& ErrCanceled() {
  // Never freed: contexts may still end during static destruction.
  static const Error* const err = new Error(errors::New("context canceled"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* const err = new Error(errors::New("context deadline exceeded"));
  return *err;
}

// The process-wide timer: one thread, started when the first deadline is scheduled, that
// ends each context when its deadline passes. It holds contexts weakly, so a context that
// is dropped before its deadline simply disappears; a context that ends early removes its
// entry. The thread is stopped and joined at process exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never freed, so contexts destroyed during static destruction can still unschedule.
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  // Schedules `ctx` to end at `when`. Returns the entry id, or 0 once the process is
  // exiting. If the thread cannot be started now, the entry waits for the next attempt
  // (the next Add).
  uint64_t Add(SteadyTime when, std::weak_ptr<const Context> ctx) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    const uint64_t id = next_id_++;
    const bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, id);
    entries_.emplace(id, Entry{when, std::move(ctx)});
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
        owner_pid_ = getpid();
        if (!exit_hook_) exit_hook_ = std::atexit([] { DeadlineTimer::Get().Stop(); }) == 0;
      } catch (const std::system_error&) {
        // Retried on the next Add; the queued entry is kept.
      }
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::weak_ptr<const Context> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    queue_.erase({it->second.when, id});
    dropped = std::move(it->second.ctx);
    entries_.erase(it);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<const Context> ctx;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto [when, id] = *queue_.begin();
      const SteadyTime now = std::chrono::steady_clock::now();
      if (when > now) {
        cv_.wait_until(lock, when - now > kMaxWaitSlice ? now + kMaxWaitSlice : when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto node = entries_.extract(id);
      lock.unlock();
      {
        // End() runs callbacks, and dropping the last reference may destroy the context
        // (which calls Remove): both outside the lock.
        std::shared_ptr<const Context> ctx = node.mapped().ctx.lock();
        node = {};
        if (ctx) ctx->End(ErrDeadlineExceeded());
      }
      lock.lock();
    }
  }

  // At exit: wake the thread and join it. Deadlines stop firing from here on.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A child of fork() has no timer thread; exit() on the timer thread cannot join itself.
    if (thread_.joinable() && owner_pid_ == getpid() &&
        thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<SteadyTime, uint64_t>> queue_;  // guarded by mu_
  std::unordered_map<uint64_t, Entry> entries_;      // guarded by mu_
  uint64_t next_id_ = 1;                             // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  bool exit_hook_ = false;                           // guarded by mu_
  // Set under mu_; after stopping_ is set nothing changes them.
  std::thread thread_;
  pid_t owner_pid_ = 0;
};

size_t ScheduledDeadlines() { return DeadlineTimer::Get().Size(); }

// --- AfterDoneHandle

AfterDoneHandle::AfterDoneHandle(AfterDoneHandle&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AfterDoneHandle::~AfterDoneHandle() { Stop(); }

bool AfterDoneHandle::Stop() {
  if (!ctx_) return false;
  bool removed = false;
  {
    const Context& c = *ctx_;
    std::unique_lock lock(c.mu_);
    removed = c.callbacks_.erase(id_) > 0;
    if (!removed && c.running_id_ == id_ && c.running_thread_ != std::this_thread::get_id()) {
      c.cv_.Wait(lock, [&] { return c.running_id_ != id_; });
    }
  }
  // May destroy the context: only after its lock is released.
  ctx_.reset();
  id_ = 0;
  return removed;
}

// --- Context

Context::~Context() {
  // Nothing else can reach a context being destroyed; no lock needed.
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(timer_id_);
  // parent_handle_ unregisters us from the parent as it is destroyed.
}

bool Context::Done() const { return done_.load(std::memory_order_acquire); }

void Context::Wait() const {
  std::unique_lock lock(mu_);
  while (!err_) cv_.Wait(lock);
}

bool Context::WaitFor(Duration timeout) const {
  if (timeout <= Duration::zero()) return Done();
  return WaitUntil(AddSaturating(std::chrono::steady_clock::now(), timeout));
}

bool Context::WaitUntil(SteadyTime when) const {
  std::unique_lock lock(mu_);
  while (!err_) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= when) return false;
    (void)cv_.WaitUntil(lock, when - now > kMaxWaitSlice ? now + kMaxWaitSlice : when);
  }
  return true;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

size_t Context::PendingCallbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  return Register([fn = std::move(fn)](const Error&) { fn(); });
}

AfterDoneHandle Context::Register(Callback fn) const {
  if (!can_end_) return {};
  std::optional<Error> ended;
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      // ContextPtr to ourselves: every Context lives in a shared_ptr (see ContextFactory).
      return AfterDoneHandle(ContextPtr(self_.lock()), id);
    }
    ended = err_;
  }
  fn(*ended);
  return {};
}

void Context::End(const Error& reason) const noexcept {
  AfterDoneHandle parent_handle;
  uint64_t timer_id = 0;
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = reason;
  done_.store(true, std::memory_order_release);
  parent_handle = std::move(parent_handle_);
  timer_id = std::exchange(timer_id_, 0);
  cv_.NotifyAll();
  lock.unlock();

  // Leave the parent and the timer before running our callbacks, so that anything a
  // callback signals happens after this context stopped weighing on either.
  parent_handle.Stop();
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);

  lock.lock();
  // No callback can be added from now on (Register sees err_), so this drains them all.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_id_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()(reason);
    node = {};
    lock.lock();
    running_id_ = 0;
    cv_.NotifyAll();
  }
}

void Context::AdoptParentHandle(AfterDoneHandle handle) const {
  std::unique_lock lock(mu_);
  if (err_) {
    lock.unlock();
    return;  // `handle` unregisters on return, outside the lock
  }
  parent_handle_ = std::move(handle);
}

void Context::AdoptTimer(uint64_t timer_id) const {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      timer_id_ = timer_id;
      return;
    }
  }
  DeadlineTimer::Get().Remove(timer_id);
}

// Builds contexts: every Context is created here, inside a shared_ptr that it knows.
struct ContextFactory {
  static ContextPtr Make(std::optional<SteadyTime> deadline, bool can_end) {
    auto ctx = std::make_shared<Context>(Context::Key{}, deadline, can_end);
    ctx->self_ = ctx;
    return ctx;
  }

  static CancelableContext Child(const ContextPtr& parent_or_null,
                                 std::optional<SteadyTime> deadline) {
    const ContextPtr& parent = parent_or_null ? parent_or_null : Background();
    const std::optional<SteadyTime> inherited = parent->deadline_;
    const bool own_deadline = deadline && (!inherited || *deadline < *inherited);
    if (!own_deadline) deadline = inherited;

    ContextPtr child = Make(deadline, /*can_end=*/true);
    if (parent->can_end_) {
      std::weak_ptr<const Context> weak = child;
      // Runs at once when the parent has already ended.
      AfterDoneHandle handle = parent->Register([weak](const Error& reason) {
        if (ContextPtr c = weak.lock()) c->End(reason);
      });
      child->AdoptParentHandle(std::move(handle));
    }
    if (own_deadline) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        child->End(ErrDeadlineExceeded());
      } else if (!child->Done()) {
        const uint64_t id = DeadlineTimer::Get().Add(*deadline, child);
        if (id != 0) child->AdoptTimer(id);
      }
    }
    return CancelableContext{child, CancelFunc(child)};
  }
};

const ContextPtr& Background() {
  static const ContextPtr* const root =
      new ContextPtr(ContextFactory::Make(std::nullopt, /*can_end=*/false));
  return *root;
}

void CancelFunc::operator()() const {
  if (ctx_) ctx_->End(ErrCanceled());
}

CancelableContext WithCancel(const ContextPtr& parent) {
  return ContextFactory::Child(parent, std::nullopt);
}

CancelableContext WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return ContextFactory::Child(parent, deadline);
}

CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout) {
  return ContextFactory::Child(parent, AddSaturating(std::chrono::steady_clock::now(), timeout));
}

}  // namespace trelvik
