#include "platform/timestamps.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace trelvik::platform {
namespace {

// Stamps older than this were not taken for the frame just read: the wall clock moved.
constexpr Duration kMaxStampAge = std::chrono::seconds(60);
// Transmit stamps read off the error queue per send; more only piles up when the caller
// sends without ever reading, and the oldest are worthless by then.
constexpr int kMaxTransmitReads = 16;
// Clock pairs: tries, and a bracket tight enough to stop trying (a few vDSO reads).
constexpr int kClockPairTries = 3;
constexpr Duration kTightClockPair = std::chrono::nanoseconds(200);
// How far a quick clock pair may stray from the measured offset before it is measured
// again: a wall-clock step smaller than this goes unseen (stamps then sit that much off
// the clock reads, while differences between stamps stay exact).
constexpr std::chrono::nanoseconds kOffsetTolerance = std::chrono::microseconds(20);

Result<void> setTimestamping(int fd, int flags) {
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
    const Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to set SO_TIMESTAMPING: {}", cause));
  }
  return {};
}

int64_t nanosOf(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

int64_t steadyNanosOf(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Realtime minus steady in nanoseconds, as last measured by tightClockOffset; shared by
// every thread so that all stamps move by the same amount.
constexpr int64_t kNoOffset = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> gClockOffset{kNoOffset};

}  // namespace

Result<void> EnableReceiveStamps(int fd) {
  auto r = setTimestamping(fd, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
  if (r) YieldToStampSwitch();
  return r;
}

void YieldToStampSwitch() { ::sched_yield(); }

Result<void> EnableTransmitStamps(int fd) {
  return setTimestamping(
      fd, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY);
}

std::optional<timespec> RealtimeStampOf(const msghdr& msg) {
  auto* m = const_cast<msghdr*>(&msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(3 * sizeof(timespec))) {
      // Software stamp first, then two hardware ones (zero here).
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec != 0 || ts.tv_nsec != 0) return ts;
    } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return ts;
    } else if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      timeval tv{};
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      return timespec{tv.tv_sec, tv.tv_usec * 1000};
    }
  }
  return std::nullopt;
}

namespace {

int64_t tightClockOffset() {
  // The realtime read is bracketed by two steady reads and set against their midpoint, so
  // the offset is off by at most half the bracket; of a few tries the tightest wins (a
  // preemption between the reads would otherwise shift every stamp moved with it).
  int64_t best = 0;
  Duration bestSpread = Duration::max();
  for (int i = 0; i < kClockPairTries; ++i) {
    timespec real{};
    const SteadyTime first = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_REALTIME, &real);
    const SteadyTime second = std::chrono::steady_clock::now();
    const Duration spread = second - first;
    if (spread < bestSpread) {
      bestSpread = spread;
      best = nanosOf(real) - steadyNanosOf(first + spread / 2);
    }
    if (spread <= kTightClockPair) break;
  }
  return best;
}

}  // namespace

ClockPair ReadClocks() {
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  const SteadyTime steady = std::chrono::steady_clock::now();
  // Realtime minus steady stays put until the wall clock is stepped (frequency corrections
  // slew both clocks alike), so every conversion uses the one offset last measured: two
  // stamps then differ on the steady clock by exactly what they differ in the kernel. A
  // fresh pair far from it (a step, or a preemption between the two reads just now)
  // measures it again.
  const int64_t fresh = nanosOf(real) - steadyNanosOf(steady);
  int64_t offset = gClockOffset.load(std::memory_order_relaxed);
  if (offset == kNoOffset || std::abs(fresh - offset) > kOffsetTolerance.count()) {
    offset = tightClockOffset();
    gClockOffset.store(offset, std::memory_order_relaxed);
  }
  const int64_t realNanos = steadyNanosOf(steady) + offset;
  return ClockPair{.Real = timespec{.tv_sec = static_cast<time_t>(realNanos / 1'000'000'000),
                                    .tv_nsec = static_cast<long>(realNanos % 1'000'000'000)},
                   .Steady = steady};
}

std::optional<SteadyTime> SteadyFromRealtime(const timespec& stamp, const ClockPair& now) {
  const Duration age(nanosOf(now.Real) - nanosOf(stamp));
  // A stamp a hair in the future is the offset's own tolerance; more is a stepped clock.
  if (age < -kOffsetTolerance || age > kMaxStampAge) return std::nullopt;
  return now.Steady - std::max(age, Duration::zero());
}

std::optional<SteadyTime> SteadyFromRealtime(const timespec& stamp) {
  return SteadyFromRealtime(stamp, ReadClocks());
}

SteadyTime ReceivedAt(const msghdr& msg) {
  if (const auto real = RealtimeStampOf(msg)) {
    if (const auto steady = SteadyFromRealtime(*real)) return *steady;
  }
  return std::chrono::steady_clock::now();
}

std::optional<SteadyTime> TakeTransmitStamp(int fd, SteadyTime notBefore, SteadyTime notAfter) {
  std::optional<ClockPair> now;  // read once, when the queue turns out to hold a stamp
  for (int i = 0; i < kMaxTransmitReads; ++i) {
    alignas(cmsghdr) std::array<uint8_t, kStampControlSpace> control{};
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;  // empty (EAGAIN)
    const auto real = RealtimeStampOf(msg);
    if (!real) continue;
    if (!now) now = ReadClocks();
    const auto steady = SteadyFromRealtime(*real, *now);
    // The queue is in sending order and one packet went out in the window: what lies
    // behind its stamp came later, and a read that only finds the queue empty would cost
    // every probe one more system call.
    if (steady && *steady >= notBefore && *steady <= notAfter) return steady;
  }
  return std::nullopt;
}

}  // namespace trelvik::platform
