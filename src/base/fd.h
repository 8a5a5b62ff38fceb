// UniqueFd owns one file descriptor and closes it exactly once: on destruction, on
// Close(), or when another descriptor is moved in. Not thread-safe; one owner at a time.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace trelvik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  void Close() { Reset(); }

 private:
  int fd_ = -1;
};

// Adds 1 to the eventfd `fd`, which makes it readable. Safe from any thread (and from an
// AfterDone callback); it cannot fail short of an overflow of the counter, which one write
// never reaches.
inline void SignalEventFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Resets the non-blocking eventfd `fd` to zero (not readable); nothing when it was.
inline void DrainEventFd(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Discards the datagrams queued on the socket `fd` (each read whole, whatever its size,
// without blocking) until the queue is empty or `maxReads` were read: a socket under a
// flood keeps queueing, and the caller must get on.
inline void DrainDatagrams(int fd, int maxReads = 100000) {
  std::uint8_t scratch[64];
  for (int i = 0; i < maxReads; ++i) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR) {
      return;
    }
  }
}

// Grows the process's descriptor table to hold at least `count` descriptors (at most the
// soft RLIMIT_NOFILE), so that opening that many never grows it again. The kernel grows
// the table of a process with several threads only after an RCU grace period, which on a
// busy machine takes milliseconds, inside whichever call needed the next descriptor (an
// accept, a socket). A server that will hold many connections pays that once, at start.
// The table never shrinks; the cost is a few bytes per descriptor of kernel memory.
// Returns the capacity now reserved, 0 when nothing could be.
inline int ReserveDescriptorTable(int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) return 0;
  const int want =
      static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(std::max(count, 1)), limit.rlim_cur));
  UniqueFd probe(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!probe.Valid()) probe.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!probe.Valid()) return 0;
  // The lowest free descriptor at or above want - 1: the table grows to hold it.
  UniqueFd high(::fcntl(probe.Get(), F_DUPFD_CLOEXEC, want - 1));
  return high.Valid() ? want : 0;
}

}  // namespace trelvik
