#include "platform/timestamps.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"

namespace trelvik::platform {
namespace {

using namespace std::chrono_literals;

timespec realtimeNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

timespec plus(timespec t, std::chrono::nanoseconds d) {
  const int64_t n = t.tv_sec * 1'000'000'000LL + t.tv_nsec + d.count();
  return timespec{.tv_sec = n / 1'000'000'000, .tv_nsec = n % 1'000'000'000};
}

// An RTT is the difference of two converted stamps, converted at different moments: it
// must be the kernel's difference to the nanosecond, not that plus the noise of two
// separate clock readings.
TEST(Timestamps, StampsConvertedApartKeepTheirExactDifference) {
  const timespec first = plus(realtimeNow(), -3ms);
  const auto a = SteadyFromRealtime(first);
  std::this_thread::sleep_for(2ms);
  const auto b = SteadyFromRealtime(plus(first, 1'234'567ns));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*b - *a, 1'234'567ns);
}

TEST(Timestamps, AStampOfNowLandsAtSteadyNow) {
  const auto before = std::chrono::steady_clock::now();
  const auto got = SteadyFromRealtime(realtimeNow());
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(got);
  // The offset tolerance bounds how far an unseen clock step (or the measurement) can move it.
  EXPECT_GE(*got, before - 20us);
  EXPECT_LE(*got, after + 20us);
}

TEST(Timestamps, StampsOfAnotherWallClockAreRefused) {
  const struct {
    const char* name;
    std::chrono::nanoseconds age;
    bool kept;
  } cases[] = {
      {"a second in the future", -1s, false},
      {"59 s back", 59s, true},
      {"61 s back", 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteadyFromRealtime(plus(realtimeNow(), -c.age)).has_value(), c.kept);
  }
}

// A UDP socket on loopback with transmit stamps on, connected to a port of its own: the
// kernel stamps each datagram as it leaves, as it does a probe.
UniqueFd stampedLoopbackSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !EnableTransmitStamps(fd.Get())) {
    return UniqueFd();
  }
  return fd;
}

struct Sent {
  SteadyTime before, after;
};

Sent sendOne(int fd) {
  const SteadyTime before = std::chrono::steady_clock::now();
  EXPECT_EQ(::send(fd, "x", 1, 0), 1);
  return Sent{before, std::chrono::steady_clock::now()};
}

bool errorQueueEmpty(int fd) {
  char control[256];
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  return ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// The stamp of the packet sent in the window is found past an older one nobody took; the
// older one is dropped, and a stamp queued behind the one found is left for its own call.
TEST(Timestamps, TransmitStampOfThePacketSentInTheWindow) {
  UniqueFd fd = stampedLoopbackSocket();
  ASSERT_TRUE(fd.Valid());
  sendOne(fd.Get());  // never taken
  std::this_thread::sleep_for(1ms);
  const Sent second = sendOne(fd.Get());
  std::this_thread::sleep_for(1ms);
  const Sent third = sendOne(fd.Get());

  const auto got = TakeTransmitStamp(fd.Get(), second.before, second.after);
  ASSERT_TRUE(got);
  EXPECT_GE(*got, second.before);
  EXPECT_LE(*got, second.after);
  const auto next = TakeTransmitStamp(fd.Get(), third.before, third.after);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, third.before);
  EXPECT_LE(*next, third.after);
  EXPECT_TRUE(errorQueueEmpty(fd.Get()));
  EXPECT_FALSE(TakeTransmitStamp(fd.Get(), third.before, third.after));
}

}  // namespace
}  // namespace trelvik::platform
