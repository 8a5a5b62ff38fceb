#include "packets/rawconn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/traceroute_types.h"
#include "packets/driver_source_sink.h"

namespace trelvik::packets {
namespace {

// A raw socket of `protocol`. A missing privilege is said plainly.
Result<UniqueFd> rawSocket(int protocol) {
  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (fd.Valid()) return fd;
  const int err = errno;
  Error cause = errors::FromErrno(err);
  if (err == EPERM || err == EACCES) {
    cause = errors::Wrapf(cause, "{} (raw sockets need root or the CAP_NET_RAW capability)", cause);
  }
  return Fail(errors::Wrapf(cause, "failed to create raw socket: {}", cause));
}

}  // namespace

Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target) {
  const IPAddr ip = target.Unmap();
  if (ip.Is6()) return Fail(errors::New("NewRawConn: IPv6 is not supported"));
  if (!ip.Is4()) return Fail(errors::New(fmt::format("NewRawConn: unknown IP family for {}", target.String())));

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
  const int protocols[] = {IPPROTO_ICMP, IPPROTO_TCP};
  for (size_t i = 0; i < 2; ++i) {
    auto r = rawSocket(protocols[i]);
    if (!r) return Fail(r.error());
    c->recv_[i] = std::move(*r);
  }
  return c;
}

Result<SourceSinkHandle> NewSourceSinkRaw(const IPAddr& target) {
  auto c = NewRawConn(target);
  if (!c) return Fail(errors::Wrapf(c.error(), "NewSourceSink failed to init rawConn: {}", c.error()));
  return SourceSinkHandle{*c, *c, true};
}

Result<SourceSinkHandle> NewSourceSink(const IPAddr& target, bool useDriver) {
  if (useDriver) return NewSourceSinkDriver(target);
  return NewSourceSinkRaw(target);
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

Result<size_t> RawConn::Read(std::span<uint8_t> buf) {
  if (!recv_[0].Valid()) return Fail(errors::FromErrno("recvfrom", EBADF));
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(getReadTimeout(deadline_));
  pollfd fds[2] = {{recv_[0].Get(), POLLIN, 0}, {recv_[1].Get(), POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n == 0 || (n < 0 && errno == EINTR)) {
    return Fail(common::ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EAGAIN)));
  }
  if (n < 0) return Fail(errors::FromErrno("poll"));
  // Take turns when both sockets have frames so neither protocol starves.
  size_t pick = (fds[next_].revents != 0) ? next_ : 1 - next_;
  next_ = 1 - pick;
  // MSG_TRUNC reports the datagram's real length, so an oversized frame is detected;
  // it is consumed either way.
  ssize_t got = ::recv(recv_[pick].Get(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return Fail(common::ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom")));
    }
    return Fail(errors::FromErrno("recvfrom"));
  }
  if (static_cast<size_t>(got) > buf.size()) {
    return Fail(common::ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EMSGSIZE)));
  }
  return static_cast<size_t>(got);
}

Result<void> RawConn::SetPacketFilter(const PacketFilterSpec&) { return {}; }

Result<void> RawConn::SetReadDeadline(SteadyTime deadline) {
  deadline_ = deadline;
  return {};
}

Result<void> RawConn::WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) {
  if (!addr.Addr().Is4()) {
    return Fail(errors::New(fmt::format("failed to send packet: {} is not an IPv4 address", addr.Addr().String())));
  }
  sockaddr_storage ss{};
  socklen_t len = addr.ToSockaddr(ss);
  if (::sendto(send_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to send packet: {}", cause));
  }
  return {};
}

}  // namespace trelvik::packets
