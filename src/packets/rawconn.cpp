#include "packets/rawconn.h"

#include <fmt/format.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packets/driver_source_sink.h"
#include "packets/raw_filter.h"
#include "packets/receive_errors.h"
#include "platform/timestamps.h"

namespace trelvik::packets {
namespace {

constexpr size_t kIPv6HeaderSize = 40;

// A raw socket of `protocol`. A missing privilege is said plainly.
Result<UniqueFd> rawSocket(int protocol, int family = AF_INET) {
  UniqueFd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (fd.Valid()) return fd;
  const int err = errno;
  Error cause = errors::FromErrno(err);
  if (err == EPERM || err == EACCES) {
    cause = errors::Wrapf(cause, "{} (raw sockets need root or the CAP_NET_RAW capability)", cause);
  }
  return Fail(errors::Wrapf(cause, "failed to create raw socket: {}", cause));
}

Result<void> setIntOption(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  Error cause = errors::FromErrno();
  return Fail(errors::Wrapf(cause, "failed to set {}: {}", what, cause));
}

// The IPv6 sockets: a raw IPPROTO_RAW socket, which sends the packet with its own IPv6
// header, and a raw ICMPv6 socket that receives only what can answer a probe (errors and
// echo replies; no neighbour discovery or router traffic) with the packet's destination
// and hop limit.
Result<void> openIPv6(UniqueFd& send, UniqueFd& recv) {
  auto s = rawSocket(IPPROTO_RAW, AF_INET6);
  if (!s) return Fail(s.error());
  send = std::move(*s);
  auto r = rawSocket(IPPROTO_ICMPV6, AF_INET6);
  if (!r) return Fail(r.error());
  recv = std::move(*r);
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (int type : {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB,
                   ICMP6_ECHO_REPLY}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  if (::setsockopt(recv.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to set ICMP6_FILTER: {}", cause));
  }
  auto info = setIntOption(recv.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
  if (!info) return info;
  return setIntOption(recv.Get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "IPV6_RECVHOPLIMIT");
}

// Kernel stamps for RTTs: software receive stamps on the receiving sockets, software
// transmit stamps on the sending one. Where the kernel refuses either, frames and sends
// are timed by the steady clock instead (see ReadFrame and WriteTo), so neither is fatal.
// True when the sending socket gives transmit stamps.
bool enableStamps(const UniqueFd& send, std::span<const UniqueFd> recv) {
  for (const auto& fd : recv) {
    if (fd.Valid()) (void)platform::EnableReceiveStamps(fd.Get());
  }
  return platform::EnableTransmitStamps(send.Get()).has_value();
}

// When the frame just received on a socket arrived: its kernel receive stamp, or the
// steady clock now when it carries none.
SteadyTime receivedAt(const msghdr& msg) {
  if (const auto real = platform::RealtimeStampOf(msg)) {
    if (const auto steady = platform::SteadyFromRealtime(*real)) return *steady;
  }
  return std::chrono::steady_clock::now();
}

Result<void> attachFilter(int fd, std::span<const sock_filter> program) {
  const sock_fprog prog{static_cast<unsigned short>(program.size()),
                        const_cast<sock_filter*>(program.data())};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0) return {};
  Error cause = errors::FromErrno();
  return Fail(errors::Wrapf(cause, "failed to attach packet filter: {}", cause));
}

}  // namespace

Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6) {
  const IPAddr ip = target.Unmap();
  if (ip.Is6() && !allowIPv6) return Fail(errors::New("NewRawConn: IPv6 is not supported"));
  if (ip.Is6()) {
    std::shared_ptr<RawConn> c(new RawConn());
    c->ipv6_ = true;
    if (auto r = openIPv6(c->send_, c->recv_[0]); !r) return Fail(r.error());
    c->txStamps_ = enableStamps(c->send_, c->recv_);
    return c;
  }
  if (!ip.Is4())
    return Fail(errors::New(fmt::format("NewRawConn: unknown IP family for {}", target.String())));

  std::shared_ptr<RawConn> c(new RawConn());
  // IPPROTO_RAW sends with the header included; the option is set explicitly as well
  // so that the contract does not hang on that implication.
  auto send = rawSocket(IPPROTO_RAW);
  if (!send) return Fail(send.error());
  c->send_ = std::move(*send);
  const int one = 1;
  if (::setsockopt(c->send_.Get(), IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to set IP_HDRINCL: {}", cause));
  }
  // The TCP socket comes with the first filter that lets TCP through (SetPacketFilter):
  // UDP and ICMP runs never open it.
  auto icmp = rawSocket(IPPROTO_ICMP);
  if (!icmp) return Fail(icmp.error());
  c->recv_[0] = std::move(*icmp);
  c->txStamps_ = enableStamps(c->send_, c->recv_);
  return c;
}

Result<SourceSinkHandle> NewSourceSinkRaw(const IPAddr& target, bool allowIPv6) {
  auto c = NewRawConn(target, allowIPv6);
  if (!c)
    return Fail(errors::Wrapf(c.error(), "NewSourceSink failed to init rawConn: {}", c.error()));
  return SourceSinkHandle{*c, *c, true};
}

Result<SourceSinkHandle> NewSourceSink(const IPAddr& target, bool useDriver) {
  if (useDriver) return NewSourceSinkDriver(target);
  return NewSourceSinkRaw(target);
}

Result<SourceSinkHandle> NewSourceSinkDualStack(const IPAddr& target, bool useDriver) {
  if (useDriver) return NewSourceSinkDriver(target);
  return NewSourceSinkRaw(target, /*allowIPv6=*/true);
}

Result<void> RawConn::Close() {
  Result<void> result;
  std::call_once(closeOnce_, [&] {
    auto closeOne = [&](UniqueFd& fd) {
      int raw = fd.Release();
      if (raw >= 0 && ::close(raw) != 0 && result) result = Fail(errors::FromErrno("close"));
    };
    closeOne(send_);
    for (auto& fd : recv_) closeOne(fd);
  });
  return result;
}

Result<Frame> RawConn::ReadFrame(std::span<uint8_t> buf) {
  if (!recv_[0].Valid()) return Fail(errors::FromErrno("recvfrom", EBADF));
  const int wake = wake_.load();
  const Duration wait = readWait(deadline_, wake >= 0);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  pollfd fds[3] = {{recv_[0].Get(), POLLIN, 0}, {recv_[1].Get(), POLLIN, 0}, {wake, POLLIN, 0}};
  int n = ::ppoll(fds, 3, &ts, nullptr);
  if (n == 0 || (n < 0 && errno == EINTR)) {
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EAGAIN)));
  }
  if (n < 0) return Fail(errors::FromErrno("poll"));
  if (fds[0].revents == 0 && fds[1].revents == 0) {  // woken, nothing to read
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EINTR)));
  }
  // An IPv6 connection has one receiving socket (the second descriptor is -1, which poll
  // skips).
  if (ipv6_) return readIPv6(buf);
  // Take turns when both sockets have frames so neither protocol starves.
  size_t pick = (fds[next_].revents != 0) ? next_ : 1 - next_;
  next_ = 1 - pick;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<uint8_t, platform::kStampControlSpace> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // MSG_TRUNC reports the datagram's real length, so an oversized frame is detected;
  // it is consumed either way.
  const ssize_t got = ::recvmsg(recv_[pick].Get(), &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom")));
    }
    return Fail(errors::FromErrno("recvfrom"));
  }
  if (static_cast<size_t>(got) > buf.size()) {
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EMSGSIZE)));
  }
  return Frame{static_cast<size_t>(got), receivedAt(msg)};
}

Result<Frame> RawConn::readIPv6(std::span<uint8_t> buf) {
  if (buf.size() < kIPv6HeaderSize) return Fail(errors::FromErrno("recvfrom", EINVAL));
  sockaddr_in6 from{};
  iovec iov{buf.data() + kIPv6HeaderSize, buf.size() - kIPv6HeaderSize};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                           platform::kStampControlSpace>
      control{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(recv_[0].Get(), &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom")));
    }
    return Fail(errors::FromErrno("recvfrom"));
  }
  // A payload the IPv6 length field cannot describe cannot have come off the wire intact.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > iov.iov_len || got > 0xffff) {
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EMSGSIZE)));
  }
  in6_addr dst{};
  int hopLimit = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IPV6) continue;
    if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      dst = info.ipi6_addr;
    } else if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&hopLimit, CMSG_DATA(c), sizeof hopLimit);
    }
  }
  // The header as it arrived, but for traffic class and flow label, which the socket does
  // not report (zero here).
  uint8_t* h = buf.data();
  std::memset(h, 0, kIPv6HeaderSize);
  h[0] = 0x60;
  h[4] = static_cast<uint8_t>(got >> 8);
  h[5] = static_cast<uint8_t>(got);
  h[6] = IPPROTO_ICMPV6;
  h[7] = static_cast<uint8_t>(hopLimit);
  std::memcpy(h + 8, &from.sin6_addr, 16);
  std::memcpy(h + 24, &dst, 16);
  // The kernel drops an ICMPv6 message with a wrong checksum before any raw socket sees it.
  return Frame{kIPv6HeaderSize + static_cast<size_t>(got), receivedAt(msg),
               /*ChecksumVerified=*/true};
}

Result<void> RawConn::SetPacketFilter(const PacketFilterSpec& spec) {
  if (!recv_[0].Valid()) return Fail(errors::FromErrno("setsockopt", EBADF));
  // The TCP socket comes with the first filter that lets TCP through, once that filter's
  // programs are built: a refused filter leaves no socket taking every segment.
  const bool openTCP = !ipv6_ && !recv_[1].Valid() && FilterPassesTCP(spec);
  const std::array<RawSocketKind, 2> kinds =
      ipv6_ ? std::array{RawSocketKind::kICMPv6, RawSocketKind::kICMPv6}
            : std::array{RawSocketKind::kICMPv4, RawSocketKind::kTCPv4};
  std::array<std::vector<sock_filter>, 2> programs;
  for (size_t i = 0; i < recv_.size(); ++i) {
    if (!recv_[i].Valid() && !(i == 1 && openTCP)) continue;
    auto p = BuildRawFilter(spec, kinds[i]);
    if (!p) return Fail(errors::Wrapf(p.error(), "failed to set packet filter: {}", p.error()));
    programs[i] = std::move(*p);
  }
  if (openTCP) {
    auto tcp = rawSocket(IPPROTO_TCP);
    if (!tcp)
      return Fail(errors::Wrapf(tcp.error(), "failed to set packet filter: {}", tcp.error()));
    recv_[1] = std::move(*tcp);
    (void)platform::EnableReceiveStamps(recv_[1].Get());
  }
  // The sockets took every frame from their creation on. After a socket's first program is
  // in, its queue is emptied: what arrived before cannot answer the run, which sends its
  // first probe only once its filter is set (a frame that passed in between cannot either).
  // From then on a socket holds only frames its program passed. A later program replaces
  // the one before at once; frames the earlier one passed stay for the driver to judge.
  // (Each program is compiled by the kernel when attached, so a run attaches no more than
  // it needs: no TCP socket, and so no program for one, where no TCP segment can answer.)
  for (size_t i = 0; i < recv_.size(); ++i) {
    if (!recv_[i].Valid()) continue;
    if (auto r = attachFilter(recv_[i].Get(), programs[i]); !r) {
      // A TCP socket opened here is not left open without its program, whichever
      // socket's program was refused.
      if (openTCP) recv_[1].Close();
      return r;
    }
    if (!filtered_ || (i == 1 && openTCP)) DrainDatagrams(recv_[i].Get());
  }
  filtered_ = true;
  return {};
}

Result<void> RawConn::SetReadDeadline(SteadyTime deadline) {
  deadline_ = deadline;
  return {};
}

Result<SteadyTime> RawConn::WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) {
  if (ipv6_ && !addr.Addr().Is6()) {
    return Fail(errors::New(
        fmt::format("failed to send packet: {} is not an IPv6 address", addr.Addr().String())));
  }
  if (!ipv6_ && !addr.Addr().Is4()) {
    return Fail(errors::New(
        fmt::format("failed to send packet: {} is not an IPv4 address", addr.Addr().String())));
  }
  sockaddr_storage ss{};
  // An IPv6 raw socket reads a port as the protocol to send; the header it is given
  // already names it.
  socklen_t len = ipv6_ ? AddrPort(addr.Addr(), 0).ToSockaddr(ss) : addr.ToSockaddr(ss);
  const SteadyTime before = std::chrono::steady_clock::now();
  if (::sendto(send_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&ss),
               len) < 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to send packet: {}", cause));
  }
  // The kernel stamps the packet as it hands it to the device; on the usual paths (no
  // queueing discipline holding it) that happens inside sendto, so the stamp is waiting.
  // A packet still queued has no stamp yet: the clock read before the call stands in.
  const SteadyTime after = std::chrono::steady_clock::now();
  if (!txStamps_) return before;  // no error queue to read on every send
  return platform::TakeTransmitStamp(send_.Get(), before, after).value_or(before);
}

}  // namespace trelvik::packets
