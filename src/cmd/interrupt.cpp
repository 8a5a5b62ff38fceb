/*
 * Turns SIGINT and SIGTERM into a context cancellation by blocking them and reading them from a
 * signalfd on a dedicated thread. Start blocks the signals, opens the descriptors and creates the
 * thread in that order, putting the mask back if a later step fails. The destructor wakes the
 * thread through the eventfd, joins it and then restores the mask.
 */
#include "cmd/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace trelvik::cmd {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as the signal's default action would: the exit status then tells the parent
// which signal it was.
[[noreturn]] void dieOf(int signo) {
  // The signal is blocked in this thread too, so without the unblocking below raise would only
  // leave it pending.
  std::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  _exit(128 + signo);  // only if the signal was somehow not fatal
}

// The watch thread's stack: poll and read, and at an interruption the context's callbacks.
constexpr size_t kWatchStack = 256 * 1024;

}  // namespace

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start() {
  std::unique_ptr<InterruptWatch> w(new InterruptWatch);
  const sigset_t set = interruptSignals();
  // Must come before pthread_create, because a new thread inherits its creator's mask.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &w->previousMask_); rc != 0) {
    return Fail(errors::FromErrno("pthread_sigmask", rc));
  }
  auto restore = [&w] { pthread_sigmask(SIG_SETMASK, &w->previousMask_, nullptr); };
  w->signals_ = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!w->signals_.Valid()) {
    // Captured before restore so that the cleanup call cannot disturb errno first.
    const Error err = errors::FromErrno("signalfd");
    restore();
    return Fail(err);
  }
  w->wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->wake_.Valid()) {
    const Error err = errors::FromErrno("eventfd");
    restore();
    return Fail(err);
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    restore();
    return Fail(errors::FromErrno("pthread_attr_init", rc));
  }
  pthread_attr_setstacksize(&attr, kWatchStack);
  const int rc = pthread_create(&w->thread_, &attr, &InterruptWatch::watchThread, w.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    restore();
    return Fail(errors::Wrap("cannot start the interrupt watch", errors::FromErrno(rc)));
  }
  // Set only once the thread exists, since the destructor joins on this flag.
  w->started_ = true;
  return w;
}

InterruptWatch::~InterruptWatch() {
  if (started_) {
    SignalEventFd(wake_.Get());
    pthread_join(thread_, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void* InterruptWatch::watchThread(void* self) {
  static_cast<InterruptWatch*>(self)->watch();
  return nullptr;
}

void InterruptWatch::watch() {
  pollfd p[2] = {{.fd = signals_.Get(), .events = POLLIN, .revents = 0},
                 {.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
  for (;;) {
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop request wins over signals that are ready at the same time.
    if (n < 0 || p[1].revents != 0) return;
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so this drains what is queued and then returns to poll. The
    // first signal swaps 0 for its number and cancels; a later one finds a nonzero value and ends
    // the process.
    while (read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signo = static_cast<int>(info.ssi_signo);
      int none = 0;
      if (!signal_.compare_exchange_strong(none, signo)) dieOf(signo);  // asked twice
      interrupted_.cancel();
    }
  }
}

}  // namespace trelvik::cmd
