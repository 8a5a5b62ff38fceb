// Groups of tasks on their own threads. WaitGroup runs tasks and waits for all of them;
// TaskGroup does the same for tasks that can fail, cancelling a shared context at the first
// failure and reporting that failure. Each group owns its threads (std::jthread) and joins
// them all, at the latest in its destructor; nothing is ever detached. Every operation is
// safe from any thread, except that a task must not Wait() on (or destroy) its own group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/fiber.h"

namespace trelvik {

// Starts `body` on a new thread. A failure to create the thread is an Error, not an
// exception. Groups take one so tests can make thread creation fail; a group given none
// runs a task started from a fiber on a fiber of its own (fiber.h), any other on a thread.
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> body)>;

// The real starter: a std::jthread; std::system_error (no more threads) becomes an
// ErrnoError wrapped as "cannot start thread: ...".
Result<std::jthread> StartThread(std::function<void()> body);

class WaitGroup {
 public:
  explicit WaitGroup(ThreadStarter start = {});
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  // Waits for every task.
  ~WaitGroup();

  // Runs `task` on a new thread (or fiber). When it cannot be started the task never runs
  // and the error comes back here; the group is otherwise unaffected. Threads of tasks that
  // have finished are joined along the way, so a long-lived group does not pile them up.
  [[nodiscard]] Result<void> Go(std::function<void()> task);

  // Returns once every task started so far (including tasks started by tasks) has
  // finished and its thread is joined.
  void Wait();

 private:
  // Joins the threads of finished tasks and forgets them.
  void Reap();
  void Finished(uint64_t id);

  const ThreadStarter start_;
  std::mutex mu_;
  // Signalled when a task finishes and when a thread is joined or fails to start.
  fiber::CondVar cv_;
  uint64_t next_id_ = 0;    // guarded by mu_
  size_t outstanding_ = 0;  // tasks being started or not yet joined; guarded by mu_
  std::unordered_map<uint64_t, std::jthread> running_;  // guarded by mu_
  std::vector<std::jthread> finished_;                  // guarded by mu_
  // Tasks that finished before Go stored their thread. Guarded by mu_.
  std::unordered_set<uint64_t> ended_early_;
};

class TaskGroup {
 public:
  // A task gets the group's context and should return soon after it ends.
  using Task = std::function<Result<void>(const ContextPtr& ctx)>;

  // The group's context is a child of `parent` (null: Background()).
  explicit TaskGroup(const ContextPtr& parent, ThreadStarter start = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context (nobody is left to use the results), then waits for every
  // task.
  ~TaskGroup();

  // The context every task runs under. It ends at the first failure, when the parent ends,
  // or when Wait() returns.
  const ContextPtr& ctx() const { return ctx_; }

  // Runs `task` on a new thread (or fiber); as WaitGroup::Go. A task that returns an error cancels
  // the group's context if it is the first to fail.
  [[nodiscard]] Result<void> Go(Task task);

  // Runs `task` on the calling thread, as one more task of the group (its failure counts
  // as any task's), and returns when it does: the caller's own share of the work, without
  // a thread of its own.
  void Run(const Task& task);

  // Waits for every task, then cancels the group's context. Returns the first failure, in
  // the order failures happened; later ones are dropped.
  Result<void> Wait();

 private:
  void Failed(Error err);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
  // Last: destroyed (and so joined) first, while the tasks' view of the group is intact.
  WaitGroup tasks_;
};

}  // namespace trelvik
