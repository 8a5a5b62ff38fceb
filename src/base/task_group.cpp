/*
 * Runs tasks on threads or fibers, counting each from before its start until its thread is joined
 * or its fiber ends. Go files a thread's handle in running_, Finished moves it to finished_, and
 * Reap or Wait joins it from there, with mu_ guarding the count and the containers. TaskGroup
 * wraps its tasks so that an error reaches Failed, which keeps the first one and cancels the
 * shared context.
 */
#include "base/task_group.h"

#include <new>
#include <system_error>
#include <utility>

namespace trelvik {

Result<std::jthread> StartThread(std::function<void()> body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    return Fail(errors::FromErrno("cannot start thread", e.code().value()));
  } catch (const std::bad_alloc&) {
    return Fail(errors::New("cannot start thread: out of memory"));
  }
}

// --- WaitGroup

WaitGroup::WaitGroup(ThreadStarter start) : start_(std::move(start)) {}

WaitGroup::~WaitGroup() { Wait(); }

Result<void> WaitGroup::Go(std::function<void()> task) {
  Reap();
  if (!start_ && fiber::OnFiber()) {
    {
      std::lock_guard lock(mu_);
      ++outstanding_;
    }
    // A fiber leaves no thread to join: it counts itself out as it ends.
    auto spawned = fiber::Spawn([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --outstanding_;
      // Notified while mu_ is held: a waiter needs the lock to see a count of zero, so it cannot
      // return and destroy cv_ before this call is done.
      cv_.NotifyAll();
    });
    if (spawned) return {};
    std::lock_guard lock(mu_);
    --outstanding_;
    cv_.NotifyAll();
    return Fail(errors::Wrap("cannot start task", spawned.error()));
  }
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    ++outstanding_;
  }
  auto body = [this, id, task = std::move(task)] {
    task();
    Finished(id);
  };
  Result<std::jthread> thread = start_ ? start_(std::move(body)) : StartThread(std::move(body));
  std::lock_guard lock(mu_);
  cv_.NotifyAll();
  if (!thread) {
    --outstanding_;
    return Fail(errors::Wrap("cannot start task", thread.error()));
  }
  // A short task can reach Finished before this point. It then found no entry in running_ and left
  // its id, so the handle goes straight to finished_.
  if (ended_early_.erase(id) > 0) {
    finished_.push_back(std::move(*thread));
  } else {
    running_.emplace(id, std::move(*thread));
  }
  return {};
}

void WaitGroup::Finished(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto node = running_.extract(id)) {
    finished_.push_back(std::move(node.mapped()));
  } else {
    ended_early_.insert(id);
  }
  cv_.NotifyAll();
}

// A task that calls Go cannot join itself here, because its handle reaches finished_ only after
// its body has returned.
void WaitGroup::Reap() {
  std::vector<std::jthread> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(finished_);
  }
  if (batch.empty()) return;
  // These tasks have returned; joining only waits for their threads to exit.
  for (std::jthread& t : batch) t.join();
  std::lock_guard lock(mu_);
  outstanding_ -= batch.size();
  cv_.NotifyAll();
}

void WaitGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::unique_lock lock(mu_);
      cv_.Wait(lock, [&] { return outstanding_ == 0 || !finished_.empty(); });
      if (outstanding_ == 0) return;
      batch.swap(finished_);
    }
    for (std::jthread& t : batch) t.join();
    std::lock_guard lock(mu_);
    // Subtracted only after the joins, so another waiter cannot return while these threads are
    // still exiting.
    outstanding_ -= batch.size();
    cv_.NotifyAll();
  }
}

// --- TaskGroup

TaskGroup::TaskGroup(const ContextPtr& parent, ThreadStarter start) : tasks_(std::move(start)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  tasks_.Wait();
}

Result<void> TaskGroup::Go(Task task) {
  // A task that cannot be started is reported to the caller alone: it neither cancels the context
  // nor shows up in Wait.
  return tasks_.Go([this, task = std::move(task)] {
    if (Result<void> r = task(ctx_); !r) Failed(std::move(r.error()));
  });
}

void TaskGroup::Run(const Task& task) {
  if (Result<void> r = task(ctx_); !r) Failed(std::move(r.error()));
}

void TaskGroup::Failed(Error err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
  }
  cancel_();
}

Result<void> TaskGroup::Wait() {
  tasks_.Wait();
  cancel_();
  std::lock_guard lock(mu_);
  // err_ stays set, so a later Wait reports the same failure.
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace trelvik
