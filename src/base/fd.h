// UniqueFd owns one file descriptor and closes it exactly once: on destruction, on
// Close(), or when another descriptor is moved in. Not thread-safe; one owner at a time.
#pragma once

#include <unistd.h>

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

}  // namespace trelvik
