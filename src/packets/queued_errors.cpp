#include "packets/queued_errors.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/timestamps.h"

namespace trelvik::packets {
namespace {

// Error queue entries read past (local errors) before the caller gets on.
constexpr int kMaxSkipped = 8;

// The errnos the kernel makes of ICMP errors (unreachables, time exceeded, parameter
// problem, packet too big).
bool pendingErrorOfICMP(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case EPERM:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
      return true;
    default:
      return false;
  }
}

Result<void> setOption(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  Error cause = errors::FromErrno();
  return Fail(errors::Wrapf(cause, "failed to set {}: {}", what, cause));
}

}  // namespace

Result<UniqueFd> OpenErrorReportingSocket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd.Valid()) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to create socket: {}", cause));
  }
  const bool v6 = family == AF_INET6;
  auto err = v6 ? setOption(fd.Get(), IPPROTO_IPV6, IPV6_RECVERR, 1, "IPV6_RECVERR")
                : setOption(fd.Get(), IPPROTO_IP, IP_RECVERR, 1, "IP_RECVERR");
  if (!err) return Fail(err.error());
  auto ttl = v6 ? setOption(fd.Get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "IPV6_RECVHOPLIMIT")
                : setOption(fd.Get(), IPPROTO_IP, IP_RECVTTL, 1, "IP_RECVTTL");
  if (!ttl) return Fail(ttl.error());
  (void)platform::EnableReceiveStamps(fd.Get());
  return fd;
}

Result<short> WaitOnSocket(int fd, short events, int wake, Duration timeout, bool& woken) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max<Duration>(timeout, Duration::zero()));
  const timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  const int n = ::ppoll(fds, 2, &ts, nullptr);
  woken = n > 0 && fds[0].revents == 0;
  if (n < 0 && errno != EINTR) return Fail(errors::FromErrno("poll"));
  if (n <= 0) return short{0};
  return fds[0].revents;
}

Result<void> SetSocketTTL(int fd, bool ipv6, int ttl) {
  return ipv6 ? setOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl, "IPV6_UNICAST_HOPS")
              : setOption(fd, IPPROTO_IP, IP_TTL, ttl, "IP_TTL");
}

Result<std::optional<SocketReading>> ReadSocket(int fd, bool fromErrorQueue,
                                                std::span<uint8_t> data) {
  for (int i = 0; i <= kMaxSkipped; ++i) {
    sockaddr_storage from{};
    iovec iov{data.data(), data.size()};
    alignas(cmsghdr) std::array<uint8_t, 512 + platform::kStampControlSpace> control{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | (fromErrorQueue ? MSG_ERRQUEUE : 0));
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<SocketReading>();
      // A packet read first reports the socket's pending error, which each queued ICMP
      // error sets (and reading it clears): the queue holds its details.
      if (!fromErrorQueue && pendingErrorOfICMP(errno)) return std::optional<SocketReading>();
      return Fail(errors::FromErrno("recvmsg"));
    }
    SocketReading r;
    r.Length = std::min(static_cast<size_t>(got), data.size());
    r.Received = platform::ReceivedAt(msg);
    bool icmpError = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool ip = c->cmsg_level == SOL_IP, ip6 = c->cmsg_level == SOL_IPV6;
      if ((ip && c->cmsg_type == IP_TTL) || (ip6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        int ttl = 0;
        if (c->cmsg_len >= CMSG_LEN(sizeof ttl)) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        r.ReplyTTL = static_cast<uint8_t>(ttl);
        continue;
      }
      const bool recverr =
          (ip && c->cmsg_type == IP_RECVERR) || (ip6 && c->cmsg_type == IPV6_RECVERR);
      if (!recverr || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      // The sender of the ICMP error follows the record (SO_EE_OFFENDER).
      const size_t room = c->cmsg_len - CMSG_LEN(sizeof ee);
      sockaddr_storage offender{};
      std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(room, sizeof offender));
      const auto addr =
          AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&offender),
                                 static_cast<socklen_t>(std::min(room, sizeof offender)));
      if (!addr) continue;
      r.From = addr->Addr().Unmap();
      r.Type = ee.ee_type;
      r.Code = ee.ee_code;
      icmpError = true;
    }
    if (!fromErrorQueue) {
      const auto sender =
          AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
      if (sender) r.From = sender->Addr().Unmap();
      return std::optional<SocketReading>(r);
    }
    if (!icmpError) continue;  // a local error (the host's own): nothing answered
    r.QueuedError = true;
    return std::optional<SocketReading>(r);
  }
  return std::optional<SocketReading>();
}

}  // namespace trelvik::packets
