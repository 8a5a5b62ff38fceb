#include "base/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TRELVIK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TRELVIK_FIBER_TSAN 1
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

// Switching stacks. On x86-64 a few instructions save the callee-saved registers and the
// floating-point control words on the old stack and take them from the new one (swapcontext
// would also save and restore the signal mask, a system call per switch).
#if defined(__x86_64__)
extern "C" void trelvik_fiber_switch(void** saveSp, void* toSp);
extern "C" void trelvik_fiber_start();
asm(R"(
  .text
  .globl trelvik_fiber_switch
  .type trelvik_fiber_switch,@function
trelvik_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size trelvik_fiber_switch,.-trelvik_fiber_switch

  .globl trelvik_fiber_start
  .type trelvik_fiber_start,@function
trelvik_fiber_start:
  andq $-16, %rsp
  callq *%r12
  ud2
  .size trelvik_fiber_start,.-trelvik_fiber_start
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif

namespace trelvik::fiber {
namespace {

// Where a stack goes on: the saved stack pointer (x86-64), or the saved context.
struct SavedContext {
#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t uc{};
#endif
};

// Saves the current context into `from` and continues `to`.
void switchContext(SavedContext& from, SavedContext& to) {
#if defined(__x86_64__)
  trelvik_fiber_switch(&from.sp, to.sp);
#else
  swapcontext(&from.uc, &to.uc);
#endif
}

// A fiber's stack: its deepest path (a request's orchestration, a run, formatting, the
// document) stays well inside; only the pages it touches cost memory. Sanitizers' frames
// are several times larger.
#if defined(TRELVIK_FIBER_ASAN) || defined(TRELVIK_FIBER_TSAN)
constexpr size_t kStackSize = 2 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif

struct Worker;

std::atomic<size_t> gLive{0};

}  // namespace

struct Fiber {
  SavedContext ctx{};
  void* mapping = nullptr;  // guard page, then the stack
  size_t mappingSize = 0;
  std::function<void()> body;
  Worker* home = nullptr;
  // The sequence number of the wait the fiber is parked in, 0 when none: whoever swaps it
  // to 0 first (a notifier or the fiber's timer) makes the fiber ready, exactly once.
  std::atomic<uint64_t> parked{0};
  uint64_t seq = 0;  // the fiber's own
  bool finished = false;
  bool hasTimer = false;
  bool timedOut = false;
  std::multimap<SteadyTime, Fiber*>::iterator timer{};
  std::vector<std::pair<const void*, std::shared_ptr<void>>> locals;
#if defined(TRELVIK_FIBER_TSAN)
  void* tsan = nullptr;
#endif
};

namespace {

thread_local Fiber* tlFiber = nullptr;

struct Worker {
  std::thread thread;
  SavedContext sched{};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Fiber*> ready;  // guarded by mu
  bool sleeping = false;     // guarded by mu
  // This thread's alone.
  std::multimap<SteadyTime, Fiber*> timers;
#if defined(TRELVIK_FIBER_ASAN)
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
#endif
#if defined(TRELVIK_FIBER_TSAN)
  void* tsan = nullptr;
#endif

  void Enqueue(Fiber* f) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      ready.push_back(f);
      wake = sleeping;
    }
    if (wake) cv.notify_one();
  }

  void Loop();
  void Resume(Fiber* f);
};

// Stacks of fibers that ended, for the next ones: mapping and unmapping a stack per fiber
// would fault its pages in again and make the kernel shoot down every thread's TLB entries
// for it. Kept up to the most fibers that lived at once (at most kMaxCachedStacks).
constexpr size_t kMaxCachedStacks = 8192;
std::mutex gStacksMu;
std::vector<void*>& cachedStacks() {
  static auto* stacks = new std::vector<void*>();  // immortal, as the pool
  return *stacks;
}

size_t stackMappingSize() { return kStackSize + static_cast<size_t>(getpagesize()); }

Result<void*> takeStack() {
  {
    std::lock_guard lock(gStacksMu);
    auto& stacks = cachedStacks();
    if (!stacks.empty()) {
      void* m = stacks.back();
      stacks.pop_back();
#if defined(TRELVIK_FIBER_ASAN)
      // The last fiber's frames may have left poisoned redzones behind.
      ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(m) + getpagesize(), kStackSize);
#endif
      return m;
    }
  }
  const size_t page = static_cast<size_t>(getpagesize());
  void* m = mmap(nullptr, stackMappingSize(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return Fail(errors::FromErrno("cannot map a fiber's stack"));
  // The lowest page stays inaccessible: an overflow faults instead of writing elsewhere.
  (void)mprotect(m, page, PROT_NONE);
  return m;
}

void giveBackStack(void* m) {
  {
    std::lock_guard lock(gStacksMu);
    auto& stacks = cachedStacks();
    if (stacks.size() < kMaxCachedStacks) {
      stacks.push_back(m);
      return;
    }
  }
  munmap(m, stackMappingSize());
}

void freeFiber(Fiber* f) {
#if defined(TRELVIK_FIBER_TSAN)
  if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
#endif
  giveBackStack(f->mapping);
  delete f;
  gLive.fetch_sub(1, std::memory_order_acq_rel);
}

// Makes a parked fiber ready, when its wait `seq` is still the one going on.
bool wake(Fiber* f, uint64_t seq) {
  uint64_t expected = seq;
  if (!f->parked.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  f->home->Enqueue(f);
  return true;
}

// From a fiber to its thread's loop (the fiber has saved where it goes on).
void switchToLoop(Fiber* f, bool finishing) {
  Worker* w = f->home;
#if defined(TRELVIK_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(finishing ? nullptr : &fake, w->stackBottom, w->stackSize);
#endif
#if defined(TRELVIK_FIBER_TSAN)
  __tsan_switch_to_fiber(w->tsan, 0);
#endif
  // A finishing fiber's context is saved and never continued.
  switchContext(f->ctx, w->sched);
#if defined(TRELVIK_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  (void)finishing;
}

void entry() {
  Fiber* f = tlFiber;
#if defined(TRELVIK_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &f->home->stackBottom, &f->home->stackSize);
#endif
  f->body();
  f->body = nullptr;
  f->finished = true;
  switchToLoop(f, true);
}

void Worker::Resume(Fiber* f) {
  tlFiber = f;
#if defined(TRELVIK_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(f->mapping) + getpagesize(),
                                 f->mappingSize - static_cast<size_t>(getpagesize()));
#endif
#if defined(TRELVIK_FIBER_TSAN)
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  switchContext(sched, f->ctx);
#if defined(TRELVIK_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tlFiber = nullptr;
  if (f->finished) {
    if (f->hasTimer) timers.erase(f->timer);
    freeFiber(f);
  }
}

void Worker::Loop() {
#if defined(TRELVIK_FIBER_TSAN)
  tsan = __tsan_get_current_fiber();
#endif
  std::deque<Fiber*> batch;
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      Fiber* f = timers.begin()->second;
      timers.erase(timers.begin());
      f->hasTimer = false;
      if (wake(f, f->seq)) f->timedOut = true;
    }
    {
      std::unique_lock lock(mu);
      if (ready.empty()) {
        sleeping = true;
        if (timers.empty()) {
          cv.wait(lock);
        } else {
          cv.wait_until(lock, timers.begin()->first);
        }
        sleeping = false;
      }
      batch.swap(ready);
    }
    for (Fiber* f : batch) Resume(f);
    batch.clear();
  }
}

struct Pool {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<size_t> next{0};
  std::mutex mu;
  // Set once every worker is in `workers`; read without the lock by every Spawn.
  std::atomic<bool> started{false};

  static size_t Size() {
    if (const char* env = std::getenv("TRELVIK_FIBER_THREADS")) {
      const long n = std::strtol(env, nullptr, 10);
      if (n >= 1 && n <= 64) return static_cast<size_t>(n);
    }
    // Most of a trace is waiting: one thread keeps up with thousands at once, and every
    // thread more adds wake-ups and contention on the shared sockets' locks.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 8, 1, 4);
  }

  Result<void> Start() {
    if (started.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu);
    if (started.load(std::memory_order_relaxed)) return {};
    const size_t n = Size();
    for (size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      try {
        w->thread = std::thread([raw = w.get()] { raw->Loop(); });
      } catch (const std::system_error& e) {
        if (workers.empty()) {
          return Fail(errors::New(std::string("cannot start fiber thread: ") + e.what()));
        }
        break;
      }
      // The pool lives as long as the process: its threads never end.
      w->thread.detach();
      workers.push_back(std::move(w));
    }
    started.store(true, std::memory_order_release);
    return {};
  }
};

Pool& pool() {
  // Immortal: fibers may still be parked when the process exits.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

Result<void> StartPool() { return pool().Start(); }

Result<void> Spawn(std::function<void()> body) {
  Pool& p = pool();
  if (auto s = p.Start(); !s) return s;
  const size_t size = stackMappingSize();
  Result<void*> stack = takeStack();
  if (!stack) return Fail(stack.error());
  void* m = *stack;
  auto* f = new Fiber();
  f->mapping = m;
  f->mappingSize = size;
  f->body = std::move(body);
  f->home = p.workers[p.next.fetch_add(1, std::memory_order_relaxed) % p.workers.size()].get();
#if defined(__x86_64__)
  // The frame trelvik_fiber_switch pops on the first switch: control words, six registers
  // (r12 holds the entry point), then the return address into trelvik_fiber_start.
  auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(m) + size);
  uint64_t* sp = top - 10;
  const uint64_t control = 0x1F80u | (uint64_t{0x037F} << 32);  // MXCSR, x87 control word
  sp[0] = control;
  sp[1] = 0;                                   // r15
  sp[2] = 0;                                   // r14
  sp[3] = 0;                                   // r13
  sp[4] = reinterpret_cast<uint64_t>(&entry);  // r12
  sp[5] = 0;                                   // rbx
  sp[6] = 0;                                   // rbp
  sp[7] = reinterpret_cast<uint64_t>(&trelvik_fiber_start);
  f->ctx.sp = sp;
#else
  getcontext(&f->ctx.uc);
  f->ctx.uc.uc_stack.ss_sp = static_cast<char*>(m) + getpagesize();
  f->ctx.uc.uc_stack.ss_size = kStackSize;
  f->ctx.uc.uc_link = nullptr;
  makecontext(&f->ctx.uc, entry, 0);
#endif
#if defined(TRELVIK_FIBER_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
  gLive.fetch_add(1, std::memory_order_relaxed);
  f->home->Enqueue(f);
  return {};
}

bool OnFiber() { return tlFiber != nullptr; }

Result<void> RunOnThread(const std::function<void()>& fn) {
  if (tlFiber == nullptr) {
    fn();
    return {};
  }
  struct doneSignal {
    std::mutex mu;
    CondVar cv;
    bool done = false;
  };
  auto signal = std::make_shared<doneSignal>();
  try {
    // `fn` has returned before `done` is set, and the fiber waits for that: the reference stays
    // valid for the thread's use.
    std::thread([signal, &fn] {
      fn();
      std::lock_guard lock(signal->mu);
      signal->done = true;
      signal->cv.NotifyAll();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(errors::FromErrno("cannot start thread", e.code().value()));
  }
  std::unique_lock lock(signal->mu);
  signal->cv.Wait(lock, [&] { return signal->done; });
  return {};
}

size_t PoolThreads() {
  Pool& p = pool();
  return p.started.load(std::memory_order_acquire) ? p.workers.size() : 0;
}

size_t LiveFibers() { return gLive.load(std::memory_order_acquire); }

namespace internal {
std::shared_ptr<void>* FiberSlot(const void* key) {
  Fiber* f = tlFiber;
  if (f == nullptr) return nullptr;
  for (auto& [k, v] : f->locals) {
    if (k == key) return &v;
  }
  f->locals.emplace_back(key, nullptr);
  return &f->locals.back().second;
}
}  // namespace internal

CondVar::~CondVar() = default;

void CondVar::unlink(Waiter& w) {
  if (!w.Linked) return;
  (w.Prev != nullptr ? w.Prev->Next : head_) = w.Next;
  (w.Next != nullptr ? w.Next->Prev : tail_) = w.Prev;
  w.Prev = w.Next = nullptr;
  w.Linked = false;
}

bool CondVar::parkFiber(std::unique_lock<std::mutex>& lock, const SteadyTime* deadline) {
  Fiber* f = tlFiber;
  Worker* w = f->home;
  Waiter me{.F = f, .Seq = ++f->seq};
  {
    std::lock_guard l(listMu_);
    me.Prev = tail_;
    (tail_ != nullptr ? tail_->Next : head_) = &me;
    tail_ = &me;
    me.Linked = true;
    f->parked.store(me.Seq, std::memory_order_release);
  }
  f->timedOut = false;
  if (deadline != nullptr) {
    f->timer = w->timers.emplace(*deadline, f);
    f->hasTimer = true;
  }
  // A notifier may make this fiber ready from here on, before it is off its stack: only its
  // own thread continues it, and that thread is running it until the switch.
  std::mutex* m = lock.release();
  m->unlock();
  switchToLoop(f, false);
  if (f->hasTimer) {
    w->timers.erase(f->timer);
    f->hasTimer = false;
  }
  {
    std::lock_guard l(listMu_);
    unlink(me);
  }
  lock = std::unique_lock(*m);
  return !f->timedOut;
}

void CondVar::Wait(std::unique_lock<std::mutex>& lock) {
  if (tlFiber == nullptr) {
    threads_.wait(lock);
    return;
  }
  (void)parkFiber(lock, nullptr);
}

bool CondVar::WaitUntil(std::unique_lock<std::mutex>& lock, SteadyTime deadline) {
  if (tlFiber == nullptr) return threads_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  if (deadline <= std::chrono::steady_clock::now()) return false;
  return parkFiber(lock, &deadline);
}

void CondVar::NotifyOne() {
  {
    std::lock_guard l(listMu_);
    while (head_ != nullptr) {
      Waiter* w = head_;
      unlink(*w);
      if (wake(w->F, w->Seq)) return;
    }
  }
  threads_.notify_one();
}

void CondVar::NotifyAll() {
  {
    std::lock_guard l(listMu_);
    while (head_ != nullptr) {
      Waiter* w = head_;
      unlink(*w);
      (void)wake(w->F, w->Seq);
    }
  }
  threads_.notify_all();
}

}  // namespace trelvik::fiber
