// Turns the user's interruption of the program (SIGINT from Ctrl-C, SIGTERM) into the end of a
// context, so that a request in progress stops its probes, releases its sockets and the program
// ends with an error instead of dying in the middle of a run. A second interruption ends the
// process at once, the default way.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"

namespace trelvik::cmd {

class InterruptWatch {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards,
  // and starts the thread that waits for them. Call it before any other thread exists (first thing
  // in the program): a thread that does not block them would take the signal the default way. Fails
  // when the signal descriptor or the thread cannot be had; the mask is then as before.
  static Result<std::unique_ptr<InterruptWatch>> Start();

  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Stops the waiting thread and restores the calling thread's signal mask: a signal that came
  // after the first is then taken the default way. Must run on the thread that called Start.
  ~InterruptWatch();

  // Ends (cancelled) at the first SIGINT or SIGTERM.
  const ContextPtr& ctx() const { return interrupted_.ctx; }
  // The first signal received, 0 before any.
  int Signal() const { return signal_.load(); }

 private:
  InterruptWatch() = default;
  void watch();
  static void* watchThread(void* self);

  CancelableContext interrupted_ = WithCancel(Background());
  std::atomic<int> signal_{0};
  UniqueFd signals_;  // signalfd of SIGINT and SIGTERM
  UniqueFd wake_;     // eventfd: the destructor's request to stop
  sigset_t previousMask_{};
  // A bare thread with a small stack: it allocates nothing while it waits, so it costs
  // the process no memory arena of its own.
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace trelvik::cmd
