#include "winconn/winconn.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "common/traceroute_types.h"
#include "log/log.h"
#include "platform/timestamps.h"

namespace trelvik::winconn {
namespace {

// The longest single poll(2) wait; a longer timeout takes several.
constexpr int64_t kMaxPollWaitMs = 24 * 3600 * 1000;
// A socket that reports an error before the error is readable is looked at again after
// this pause, at most this many times. (Linux queues an ICMP error and wakes the poller
// before it sets the socket's error and closes it; the two are microseconds apart.)
constexpr int kSettlePauseMs = 1;
constexpr int kMaxSettleRounds = 50;
// Entries of the error queue read while looking for the ICMP one. The kernel queues
// one per ICMP error (a retransmitted SYN may draw a second one) and drops the oldest
// beyond the socket's receive buffer, so a handful is plenty.
constexpr int kMaxErrQueueReads = 8;

Result<void> realConnect(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) != 0) return Fail(errors::FromErrno());
  return {};
}

Result<void> realBind(int fd, const sockaddr* addr, socklen_t len) {
  if (::bind(fd, addr, len) != 0) return Fail(errors::FromErrno());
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

Result<Duration> realHandshakeRTT(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Fail(errors::FromErrno());
  return std::chrono::microseconds(info.tcpi_rtt);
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

// Why the caller's context has ended, if it has. A deadline that has passed counts
// before the timer that ends the context has got round to it.
std::optional<Error> endedBy(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return err;
  if (const auto d = ctx->Deadline(); d && std::chrono::steady_clock::now() >= *d) {
    return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

// The local port connect picked for fd; 0 when the socket has none.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  const auto local = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  return local ? local->Port() : 0;
}

// The sender of a queued ICMP error: the offender address after the extended error, of the
// socket's family; nothing for another family.
std::optional<std::vector<uint8_t>> offenderOf(const cmsghdr* c, const sock_extended_err& ee,
                                               bool ipv6) {
  const uint8_t* data = CMSG_DATA(c) + sizeof ee;
  if (!ipv6) {
    if (c->cmsg_len < CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) return std::nullopt;
    sockaddr_in offender;
    std::memcpy(&offender, data, sizeof offender);
    if (offender.sin_family != AF_INET) return std::nullopt;
    const auto* a = reinterpret_cast<const uint8_t*>(&offender.sin_addr);
    return std::vector<uint8_t>(a, a + 4);
  }
  if (c->cmsg_len < CMSG_LEN(sizeof ee + sizeof(sockaddr_in6))) return std::nullopt;
  sockaddr_in6 offender;
  std::memcpy(&offender, data, sizeof offender);
  if (offender.sin6_family != AF_INET6) return std::nullopt;
  const auto* a = reinterpret_cast<const uint8_t*>(&offender.sin6_addr);
  return std::vector<uint8_t>(a, a + 16);
}

IPAddr addrOf(const std::vector<uint8_t>& b) { return IPAddr::FromSlice(b).value_or(IPAddr()); }

}  // namespace

Platform RealPlatform() {
  return Platform{realConnect, realBind,         realSetIntOption, realGetIntOption,
                  realPoll,    realRecvErrQueue, realHandshakeRTT};
}

Platform& platform() {
  static Platform calls = RealPlatform();
  return calls;
}

namespace {

// Turns on address reuse for fd and binds it to `local`; errors carry the step's words.
Result<void> bindShared(int fd, const AddrPort& local) {
  if (auto r = platform().SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to set SO_REUSEADDR: {}", r.error()));
  }
  sockaddr_storage ss{};
  const socklen_t len = local.ToSockaddr(ss);
  return platform().Bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace

Result<PortHold> ReservePort(const IPAddr& local) {
  auto fail = [](const Error& err) {
    return Fail(errors::Wrapf(err, "failed to reserve a local port: {}", err));
  };
  const IPAddr addr = local.Unmap();
  PortHold hold;
  hold.Socket.Reset(::socket(addr.Is6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!hold.Socket.Valid()) return fail(errors::FromErrno());
  if (auto r = bindShared(hold.Socket.Get(), AddrPort(addr, 0)); !r) return fail(r.error());
  const uint16_t port = boundPort(hold.Socket.Get());
  if (port == 0) return fail(errors::New("the system reported no local port"));
  hold.Local = AddrPort(addr, port);
  return hold;
}

Result<Conn> NewConn(bool ipv6, std::optional<AddrPort> from) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const Error err = errors::FromErrno();
    return Fail(errors::Wrapf(err, "failed to create socket: {}", err));
  }
  Conn conn;
  conn.Socket.Reset(fd);
  conn.ipv6_ = ipv6;

  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    const Error err = errors::FromErrno();
    conn.Close();
    return Fail(errors::Wrapf(err, "failed to set non-blocking mode: {}", err));
  }
  // With IP_RECVERR the ICMP error that aborts the attempt is queued on the socket with
  // its sender, type and code. (Linux fails a connecting socket on an ICMP error anyway,
  // time exceeded included; this option keeps the error's details.)
  if (auto r = ipv6 ? platform().SetIntOption(fd, IPPROTO_IPV6, IPV6_RECVERR, 1)
                    : platform().SetIntOption(fd, IPPROTO_IP, IP_RECVERR, 1);
      !r) {
    conn.Close();
    return Fail(
        errors::Wrapf(r.error(), "failed to set TCP_FAIL_CONNECT_ON_ICMP_ERROR: {}", r.error()));
  }
  // Kernel receive stamps on the queued ICMP errors time the routers' answers. Without
  // them the clock at the read stands in, so a refusal is not an error.
  (void)platform().SetIntOption(fd, SOL_SOCKET, SO_TIMESTAMPING,
                                SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
  // Linux labels each IPv6 connection's packets with a flow label drawn per socket, and
  // routers that hash the flow label (Linux's default IPv6 multipath hash does) would send
  // each attempt of a run its own way. Label 0, as the raw probes have, keeps a run's
  // attempts one flow. A kernel that refuses the option keeps its own labels.
  if (ipv6) (void)platform().SetIntOption(fd, IPPROTO_IPV6, IPV6_AUTOFLOWLABEL, 0);
  if (from) {
    if (auto r = bindShared(fd, *from); !r) {
      conn.Close();
      return Fail(errors::Wrapf(r.error(), "failed to bind {}: {}", from->String(), r.error()));
    }
  }
  return conn;
}

Result<void> Conn::SetTTL(int ttl) {
  log::Debugf("setting TTL to {}", ttl);
  if (ttl < 0) return Fail(errors::New("TTL cannot be negative"));
  if (ipv6_) return platform().SetIntOption(Socket.Get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
  return platform().SetIntOption(Socket.Get(), IPPROTO_IP, IP_TTL, ttl);
}

Result<void> Conn::sendConnect(std::span<const uint8_t> targetIP, uint16_t port) {
  if (ipv6_) {
    const auto ip = IPAddr::FromSlice(targetIP);
    if (!ip || !ip->Is6() || ip->Is4In6()) return Fail(errors::New("unable to parse IP address"));
    sockaddr_storage ss{};
    const socklen_t len = AddrPort(*ip, port).ToSockaddr(ss);
    return platform().Connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&ss), len);
  }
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

Result<short> Conn::poll(const ContextPtr& ctx, int wake) {
  const std::optional<SteadyTime> deadline = ctx->Deadline();
  // Each round waits for the socket, the wake-up descriptor or the deadline; a round
  // that returns with neither (a poll that came back a hair early) goes round again.
  for (;;) {
    if (ctx->Done()) return Fail(common::CanceledError::New("poll canceled"));
    int waitMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return Fail(common::CanceledError::New("poll canceled"));
      // Rounded up, so that a round never ends just short of the deadline.
      waitMs = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), kMaxPollWaitMs));
    }
    std::array<pollfd, 2> fds{pollfd{Socket.Get(), POLLOUT, 0}, pollfd{wake, POLLIN, 0}};
    auto n = pollOnce(fds.data(), fds.size(), waitMs);
    if (!n) return Fail(errors::Wrapf(n.error(), "failed to poll: {}", n.error()));
    if ((fds[0].revents & POLLNVAL) != 0) {
      const Error err = errors::FromErrno(EBADF);
      return Fail(errors::Wrapf(err, "failed to poll: {}", err));
    }
    // A connecting socket reports POLLOUT once the connection is established. A failed
    // attempt reports POLLERR and POLLHUP (with POLLOUT once the kernel has closed it);
    // an ICMP error may show as POLLERR alone, queued before the socket fails.
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) return fds[0].revents;
  }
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
      const bool ours = ipv6_ ? (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)
                              : (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
      if (!ours || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != (ipv6_ ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) continue;
      // The sender of the ICMP error follows the record (SO_EE_OFFENDER).
      auto source = offenderOf(c, ee, ipv6_);
      if (!source) continue;
      icmpErrorInfo info;
      info.source = std::move(*source);
      info.type = ee.ee_type;
      info.code = ee.ee_code;
      // The ICMP error's kernel receive stamp, when the socket has stamps on.
      if (const auto real = platform::RealtimeStampOf(msg)) {
        info.received = platform::SteadyFromRealtime(*real);
      }
      return info;
    }
  }
  return std::nullopt;
}

Result<std::optional<Hop>> Conn::icmpHop() {
  auto info = getHopAddress();
  if (!info) {
    return Fail(errors::Wrapf(info.error(), "failed to get hop address: {}", info.error()));
  }
  if (!*info) return std::optional<Hop>();
  // A parameter problem is no answer from a hop (a router that objects to our SYN, or a
  // forger quoting it): the attempt it ended found nothing, and no hop is reported.
  if ((*info)->type == (ipv6_ ? ICMP6_PARAM_PROB : ICMP_PARAMETERPROB)) {
    log::Debugf("ignored a parameter problem from {}: not a hop", addrOf((*info)->source));
    spent_ = true;
    return std::optional<Hop>(Hop{});
  }
  log::Debugf("got hop address: {}", addrOf((*info)->source));
  const SteadyTime at = (*info)->received.value_or(std::chrono::steady_clock::now());
  return Hop{std::move((*info)->source), at, (*info)->type, (*info)->code, {}, true};
}

Result<Hop> Conn::failed(const Error& err) {
  // Whatever errno the kernel made of an ICMP error (EHOSTUNREACH for time exceeded,
  // ECONNREFUSED for port unreachable, ENOPROTOOPT for protocol unreachable, EPROTO for
  // a parameter problem, ...), the queued error names the router that sent it. The same
  // errors without a queued ICMP error are this host's own or the target's (a reset).
  auto hop = icmpHop();
  if (!hop) return Fail(hop.error());
  if (*hop) return std::move(**hop);
  log::Errorf("failed to send connect: {}", err);
  return Fail(errors::Wrapf(err, "failed to send connect: {}", err));
}

Hop Conn::established(std::span<const uint8_t> targetIP) {
  // Writable without any error: the connection is established. The kernel timed the
  // handshake itself; without its sample the clock now stands for the SYN-ACK's arrival.
  SteadyTime at = std::chrono::steady_clock::now();
  if (auto rtt = platform().HandshakeRTT(Socket.Get()); rtt && *rtt > Duration::zero()) {
    handshakeRTT_ = *rtt;
    at = sent_ + *rtt;
  }
  established_ = true;
  return Hop{std::vector<uint8_t>(targetIP.begin(), targetIP.end()), at, 0, 0};
}

void Conn::applyTap(Hop& hop) {
  // The SYN leaves inside connect, after the clock read before it.
  const HandshakeStamps seen = tap_->Take(localPort_, sent_);
  if (!seen.Syn || *seen.Syn > hop.At) return;
  if (established_) {
    // The kernel's handshake RTT runs from the SYN's departure in the TCP stack, a hair
    // before the tap sees it; the tap's SYN-ACK stamp is where the answer came in.
    if (seen.SynAck && *seen.SynAck >= *seen.Syn) {
      hop.At = *seen.SynAck;
    } else if (handshakeRTT_ > Duration::zero()) {
      hop.At = *seen.Syn + handshakeRTT_;
    }
  }
  hop.Sent = *seen.Syn;
}

Result<std::optional<Hop>> Conn::outcome(short revents, std::span<const uint8_t> targetIP) {
  const bool failing = (revents & (POLLERR | POLLHUP)) != 0;
  if (failing) {
    // The queue first: an ICMP error is queued (and the poller woken) before the kernel
    // sets the socket's error, and reading the queue does not depend on that error.
    auto hop = icmpHop();
    if (!hop) return Fail(hop.error());
    if (*hop) return hop;
  }
  if (auto soErr = getSocketError(); !soErr) {
    log::Debugf("got socket error: {}", soErr.error());
    // An ICMP error that landed after the queue was read above (its socket error comes
    // after it) still names the hop.
    auto hop = failed(soErr.error());
    if (!hop) return Fail(hop.error());
    return std::optional<Hop>(std::move(*hop));
  }
  if (!failing) return established(targetIP);
  return std::optional<Hop>();  // failing, but nothing readable yet
}

Result<Hop> ConnWrapper::GetHop(const ContextPtr& ctx, Duration timeout,
                                std::span<const uint8_t> targetIP, uint16_t port) {
  if (auto err = endedBy(ctx)) return Fail(*err);
  Connect(targetIP, port);
  return Wait(ctx, timeout);
}

void Conn::Connect(std::span<const uint8_t> targetIP, uint16_t port) {
  established_ = false;
  handshakeRTT_ = Duration::zero();
  localPort_ = 0;
  early_.reset();
  spent_ = false;
  target_.assign(targetIP.begin(), targetIP.end());
  attempting_ = true;

  sent_ = std::chrono::steady_clock::now();
  auto started = sendConnect(target_, port);
  if (!started && !errors::IsErrno(started.error(), EINPROGRESS)) {
    early_ = failed(started.error());
    return;
  }
  if (tap_ != nullptr) localPort_ = boundPort(Socket.Get());
  if (started) early_ = established(target_);
}

Result<Hop> Conn::Wait(const ContextPtr& parent, Duration timeout) {
  if (!attempting_) return Fail(errors::New("no connection attempt under way"));
  if (auto err = endedBy(parent)) return Fail(*err);
  Result<Hop> hop = early_ ? std::move(*early_) : waitForEnd(parent, timeout);
  early_.reset();
  if (hop && hop->IP.empty()) return hop;  // nothing yet: the attempt goes on
  attempting_ = false;
  if (hop) {
    hop->Sent = sent_;
    if (tap_ != nullptr && localPort_ != 0) applyTap(*hop);
  }
  return hop;
}

Result<Hop> Conn::waitForEnd(const ContextPtr& parent, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  CancelGuard release(cancel);

  // Readable once ctx ends (cancelled by the caller or at the timeout), so that the wait
  // for the socket ends at that moment. The handle is declared after the descriptor: it
  // goes first, and its callback is done before the descriptor closes.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    const Error err = errors::FromErrno();
    return Fail(errors::Wrapf(err, "failed to create wake-up descriptor: {}", err));
  }
  const AfterDoneHandle onEnd = ctx->AfterDone([fd = wake.Get()] { SignalEventFd(fd); });

  if (spent_) {
    // The socket is closed by the kernel; only the end of the wait is left to wait for.
    pollfd end{wake.Get(), POLLIN, 0};
    while (!ctx->Done()) {
      if (auto n = pollOnce(&end, 1, static_cast<int>(kMaxPollWaitMs)); !n) {
        return Fail(errors::Wrapf(n.error(), "failed to poll: {}", n.error()));
      }
    }
    if (auto err = endedBy(parent)) return Fail(*err);
    return Hop{};
  }

  for (int settle = 0;; ++settle) {
    auto revents = poll(ctx, wake.Get());
    if (!revents) {
      if (errors::As<common::CanceledError>(revents.error()) != nullptr) {
        if (auto err = endedBy(parent)) return Fail(*err);  // the caller's request ended
        log::Trace("timed out waiting for responses");
        return Hop{};
      }
      log::Errorf("failed to poll: {}", revents.error());
      return Fail(errors::Wrapf(revents.error(), "failed to poll: {}", revents.error()));
    }
    auto got = outcome(*revents, target_);
    if (!got) return Fail(got.error());
    if (*got) return std::move(**got);
    // The socket reported an error that neither the queue nor SO_ERROR holds yet: the
    // kernel is between waking us and failing the socket. Look again shortly.
    if (settle == kMaxSettleRounds) {
      const Error err = errors::New("socket reported an error that never became readable");
      log::Errorf("failed to poll: {}", err);
      return Fail(errors::Wrapf(err, "failed to poll: {}", err));
    }
    pollfd pause{wake.Get(), POLLIN, 0};
    if (auto n = pollOnce(&pause, 1, kSettlePauseMs); !n) {
      log::Errorf("failed to poll: {}", n.error());
      return Fail(errors::Wrapf(n.error(), "failed to poll: {}", n.error()));
    }
  }
}

}  // namespace trelvik::winconn
