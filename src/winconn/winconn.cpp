#include "winconn/winconn.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "common/traceroute_types.h"
#include "log/log.h"

namespace trelvik::winconn {
namespace {

// The wait for one attempt is cut into steps of this length, so that the timeout is
// checked between them.
constexpr int kPollStepMs = 100;
// Entries of the error queue read while looking for the ICMP one. The kernel queues
// one per ICMP error (a retransmitted SYN may draw a second one) and drops the oldest
// beyond the socket's receive buffer, so a handful is plenty.
constexpr int kMaxErrQueueReads = 8;

Result<void> realConnect(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) != 0) return Fail(errors::FromErrno());
  return {};
}

Result<void> realSetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Fail(errors::FromErrno());
  return {};
}

Result<int> realGetIntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return Fail(errors::FromErrno());
  return value;
}

Result<int> realPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  const int n = ::poll(fds, count, timeoutMs);
  if (n < 0) return Fail(errors::FromErrno());
  return n;
}

Result<size_t> realRecvErrQueue(int fd, msghdr* msg) {
  const ssize_t n = ::recvmsg(fd, msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return Fail(errors::FromErrno());
  return static_cast<size_t>(n);
}

// The target as an IPv4 address: 4 bytes, or 16 in IPv4-mapped form.
std::optional<std::array<uint8_t, 4>> targetIPv4(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16) {
    const auto a = IPAddr::From16(std::span<const uint8_t, 16>(ip.data(), 16));
    if (a.Is4In6()) return a.As4();
  }
  return std::nullopt;
}

}  // namespace

Platform RealPlatform() {
  return Platform{realConnect, realSetIntOption, realGetIntOption, realPoll, realRecvErrQueue};
}

Platform& platform() {
  static Platform calls = RealPlatform();
  return calls;
}

Result<Conn> NewConn() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const Error err = errors::FromErrno();
    return Fail(errors::Wrapf(err, "failed to create socket: {}", err));
  }
  Conn conn;
  conn.Socket.Reset(fd);

  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    const Error err = errors::FromErrno();
    conn.Close();
    return Fail(errors::Wrapf(err, "failed to set non-blocking mode: {}", err));
  }
  // With IP_RECVERR the ICMP error that aborts the attempt is queued on the socket with
  // its sender, type and code. (Linux fails a connecting socket on an ICMP error anyway,
  // time exceeded included; this option keeps the error's details.)
  if (auto r = platform().SetIntOption(fd, IPPROTO_IP, IP_RECVERR, 1); !r) {
    conn.Close();
    return Fail(
        errors::Wrapf(r.error(), "failed to set TCP_FAIL_CONNECT_ON_ICMP_ERROR: {}", r.error()));
  }
  return conn;
}

Result<void> Conn::SetTTL(int ttl) {
  log::Debugf("setting TTL to {}", ttl);
  if (ttl < 0) return Fail(errors::New("TTL cannot be negative"));
  return platform().SetIntOption(Socket.Get(), IPPROTO_IP, IP_TTL, ttl);
}

Result<void> Conn::sendConnect(std::span<const uint8_t> targetIP, uint16_t port) {
  const auto v4 = targetIPv4(targetIP);
  if (!v4) return Fail(errors::New("unable to parse IP address"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, v4->data(), 4);
  return platform().Connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

Result<int> Conn::pollOnce(pollfd* fds, nfds_t count, int timeoutMs) {
  return platform().Poll(fds, count, timeoutMs);
}

Result<void> Conn::poll(const ContextPtr& ctx) {
  pollfd fd{};
  // Bounded by ctx's deadline: every step lasts at most kPollStepMs.
  for (;;) {
    if (ctx->Done()) return Fail(common::CanceledError::New("poll canceled"));
    fd = pollfd{Socket.Get(), POLLOUT, 0};
    auto n = pollOnce(&fd, 1, kPollStepMs);
    if (!n) return Fail(errors::Wrapf(n.error(), "failed to poll: {}", n.error()));
    if (*n > 0) break;
  }
  // A connecting socket turns writable both when the connection is established and when
  // the attempt fails (then with POLLERR and POLLHUP beside it).
  if ((fd.revents & POLLOUT) != 0) return {};
  return Fail(errors::New("socket is not writable"));
}

Result<void> Conn::getSocketError() {
  auto v = platform().GetIntOption(Socket.Get(), SOL_SOCKET, SO_ERROR);
  if (!v) return Fail(errors::Wrapf(v.error(), "failed to get socket error: {}", v.error()));
  if (*v == 0) return {};
  log::Debugf("got socket error code: {}", *v);
  return Fail(errors::FromErrno(*v));
}

Result<std::optional<Conn::icmpErrorInfo>> Conn::getHopAddress() {
  for (int i = 0; i < kMaxErrQueueReads; ++i) {
    // Room for one extended error and its offender address, with slack for whatever
    // else the kernel adds; the queued packet itself is not wanted (no data buffer).
    alignas(cmsghdr) std::array<uint8_t, 256> control{};
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    auto r = platform().RecvErrQueue(Socket.Get(), &msg);
    if (!r && errors::IsErrno(r.error(), EAGAIN)) return std::nullopt;  // queue empty
    if (!r) return Fail(errors::Wrapf(r.error(), "failed to get hop address: {}", r.error()));

    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      // The sender of the ICMP error follows the record (SO_EE_OFFENDER).
      sockaddr_in offender;
      std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
      if (offender.sin_family != AF_INET) continue;
      icmpErrorInfo info;
      const auto* a = reinterpret_cast<const uint8_t*>(&offender.sin_addr);
      info.source.assign(a, a + 4);
      info.type = ee.ee_type;
      info.code = ee.ee_code;
      return info;
    }
  }
  return std::nullopt;
}

Result<Hop> Conn::GetHop(Duration timeout, std::span<const uint8_t> targetIP, uint16_t port) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  CancelGuard release(cancel);

  Result<void> outcome = sendConnect(targetIP, port);
  if (!outcome && errors::IsErrno(outcome.error(), EINPROGRESS)) {
    if (auto p = poll(ctx); !p) {
      if (errors::As<common::CanceledError>(p.error()) != nullptr) {
        log::Trace("timed out waiting for responses");
        return Hop{};
      }
      log::Errorf("failed to poll: {}", p.error());
      return Fail(errors::Wrapf(p.error(), "failed to poll: {}", p.error()));
    }
    outcome = getSocketError();
    if (!outcome) log::Debugf("got socket error: {}", outcome.error());
  }

  // An ICMP error ended the attempt: time exceeded and the host-unreachable kinds
  // (administratively prohibited among them) read as EHOSTUNREACH, net unreachable as
  // ENETUNREACH, and the error queue names the router. The same errors without a queued
  // ICMP error come from this host (no route, no neighbour) and end the run below.
  if (!outcome && (errors::IsErrno(outcome.error(), EHOSTUNREACH) ||
                   errors::IsErrno(outcome.error(), ENETUNREACH))) {
    auto info = getHopAddress();
    if (!info) {
      return Fail(errors::Wrapf(info.error(), "failed to get hop address: {}", info.error()));
    }
    if (*info) {
      log::Debugf("got hop address: {}",
                  IPAddr::From4(std::span<const uint8_t, 4>((*info)->source.data(), 4)));
      return Hop{std::move((*info)->source), std::chrono::steady_clock::now(), (*info)->type,
                 (*info)->code};
    }
  }
  if (outcome) {
    return Hop{std::vector<uint8_t>(targetIP.begin(), targetIP.end()),
               std::chrono::steady_clock::now(), 0, 0};
  }
  log::Errorf("failed to send connect: {}", outcome.error());
  return Fail(errors::Wrapf(outcome.error(), "failed to send connect: {}", outcome.error()));
}

}  // namespace trelvik::winconn
