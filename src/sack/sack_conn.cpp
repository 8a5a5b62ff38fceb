/*
 * Connects with a non-blocking socket, so that the wait can end on the context as well as on the
 * time limit. dialSackTCP opens the socket, leaves a pending connect to waitConnected, then reads
 * back the local end the kernel chose and moves the descriptor into the returned tcpConn. Until
 * that move a UniqueFd owns the socket, so an early return closes it. Connect failures are worded
 * in two layers, the system call's inside the dial's.
 */
#include "sack/sack_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

namespace trelvik::sack {
namespace {

// How often a pending connect looks at the context while it waits.
constexpr Duration kDialPollSlice = 50ms;

Error dialError(const std::string& addr, const Error& inner) {
  return errors::Wrapf(inner, "failed to dial {}: {}", addr, inner);
}

Error connectError(const std::string& addr, int code) {
  return errors::FromErrno(fmt::format("dial tcp {}: connect", addr), code);
}

// Splits a duration into seconds and microseconds: 2.5 s becomes 2 and 500000. The floor of 1 µs
// matters because a zero timeval switches a socket time-out off, so a deadline that has just
// passed would otherwise mean waiting without limit.
timeval toTimeval(Duration d) {
  const auto us =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1);
  return timeval{.tv_sec = static_cast<time_t>(us / 1000000),
                 .tv_usec = static_cast<suseconds_t>(us % 1000000)};
}

// Waits for a non-blocking connect to finish until `until` or until `ctx` ends.
Result<void> waitConnected(int fd, const ContextPtr& ctx, SteadyTime until,
                           const std::string& addr) {
  for (;;) {
    if (auto err = ctx->Err()) {
      const Error inner = errors::Wrapf(*err, "dial tcp {}: {}", addr, *err);
      return Fail(inner);
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until) return Fail(connectError(addr, ETIMEDOUT));
    const Duration slice = std::min<Duration>(until - now, kDialPollSlice);
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    // Truncation would turn a last slice of 0.4 ms into 0, and poll would then return at once and
    // spin until the limit; hence at least 1 ms.
    const int ms = static_cast<int>(
        std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count(), 1));
    const int n = ::poll(&pfd, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(connectError(addr, errno));
    }
    if (n == 0) continue;
    // Writable only means that the connect has ended, not that it succeeded; SO_ERROR holds the
    // outcome, with 0 for an established connection.
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
      return Fail(connectError(addr, errno));
    }
    if (soErr != 0) return Fail(connectError(addr, soErr));
    return {};
  }
}

}  // namespace

Result<tcpConn> dialSackTCP(const ContextPtr& ctx, const Params& params) {
  const std::optional<SteadyTime> deadline = ctx->Deadline();
  if (!deadline) return Fail(errors::New("dialTcp: expected a deadline"));

  const std::string addr = params.Target.String();
  sockaddr_storage sa{};
  const socklen_t saLen = params.Target.ToSockaddr(sa);
  if (saLen == 0) return Fail(dialError(addr, errors::New("no address to dial")));

  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(dialError(addr, errors::FromErrno("socket")));

  SteadyTime until = *deadline;
  if (params.HandshakeTimeout > Duration::zero()) {
    until = std::min(until, std::chrono::steady_clock::now() + params.HandshakeTimeout);
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), saLen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once skips
    // the wait.
    if (errno != EINPROGRESS) return Fail(dialError(addr, connectError(addr, errno)));
    if (auto w = waitConnected(fd.Get(), ctx, until, addr); !w) {
      return Fail(dialError(addr, w.error()));
    }
  }

  // The port read here is the one the run filters on and matches replies against.
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Fail(dialError(addr, errors::FromErrno("getsockname")));
  }
  auto localAddr = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), localLen);
  if (!localAddr) return Fail(dialError(addr, errors::New("unknown local address family")));

  // The run's deadline also bounds any blocking use of the socket.
  const timeval tv = toTimeval(*deadline - std::chrono::steady_clock::now());
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    const Error err = errors::FromErrno("setsockopt");
    return Fail(errors::Wrapf(err, "failed to set deadline: {}", err));  // fd closes here
  }
  return tcpConn(std::move(fd), std::move(*localAddr), params.Target);
}

}  // namespace trelvik::sack
