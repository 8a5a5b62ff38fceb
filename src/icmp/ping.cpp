/*
 * Runs an ICMP echo traceroute over a datagram ICMP socket. RunPingTraceroute validates the
 * parameters and hands common::RunProbes a plan whose start step opens a pingDriver. Open binds
 * the socket and reads back the echo identifier the kernel settled on. SendProbe records a send
 * time per TTL, and ReceiveProbe turns a packet or a queued error into a hop by looking that time
 * up through the echo sequence number, so an answer counts only after its probe was sent.
 */
#include "icmp/ping.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/probe_run.h"
#include "common/utils.h"
#include "icmp/icmp_driver.h"
#include "layers/bytes.h"
#include "layers/icmp.h"
#include "log/log.h"
#include "packets/receive_errors.h"

namespace trelvik::icmp {
namespace {

// Lengths cut off the front of a generated packet. A 29-byte IPv4 probe or a 49-byte IPv6 one both
// leave 9 bytes: the echo header and one data byte.
constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
// A ping socket's echo reply or quoted request: the 8-byte header, then the data byte.
constexpr size_t kEchoHeader = 8;
constexpr size_t kReadSpace = 1500;

}  // namespace

Result<std::unique_ptr<pingDriver>> pingDriver::Open(const Params& params, const AddrPort& local,
                                                     uint16_t echoID) {
  // Plain new, because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<pingDriver> d(new pingDriver(params, local));
  d->ipv6_ = params.Target.Is6();
  const int family = d->ipv6_ ? AF_INET6 : AF_INET;
  const int protocol = d->ipv6_ ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  auto fd = packets::OpenErrorReportingSocket(family, SOCK_DGRAM, protocol);
  if (!fd) {
    // Either errno means the system denied permission, so the message adds the group range hint;
    // other failures are reported without it.
    const bool refused = errors::IsErrno(fd.error(), EACCES) || errors::IsErrno(fd.error(), EPERM);
    return Fail(errors::Wrapf(fd.error(), "failed to open a ping socket: {}{}", fd.error(),
                              refused ? " (this user's group is outside "
                                        "net.ipv4.ping_group_range)"
                                      : ""));
  }
  d->fd_ = std::move(*fd);
  // A ping socket's port is its echo identifier: the run's, unless someone holds it.
  for (uint16_t want : {echoID, uint16_t{0}}) {
    sockaddr_storage ss{};
    const socklen_t len = AddrPort(local.Addr(), want).ToSockaddr(ss);
    if (::bind(d->fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) break;
    // Only a taken identifier leads to the second try, where port 0 lets the kernel choose. Any
    // other error, or a failure with 0, ends Open.
    if (want == 0 || errno != EADDRINUSE) {
      Error cause = errors::FromErrno();
      return Fail(errors::Wrapf(cause, "failed to bind the ping socket: {}", cause));
    }
  }
  // After a bind to 0 only the kernel knows the identifier, so it is read back in both cases.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(d->fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to read the ping socket's identifier: {}", cause));
  }
  d->echoID_ = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->Port();
  return d;
}

Result<void> pingDriver::SendProbe(uint8_t ttl) {
  const auto& pp = params_.ParallelParams;
  if (ttl < pp.MinTTL || ttl > pp.MaxTTL) {
    return Fail(errors::New(fmt::format("icmpDriver asked to send invalid TTL {}", ttl)));
  }
  auto packet = gen_.generate(buf_, ttl, echoID_, ipv6_, params_.Paris);
  if (!packet) {
    return Fail(
        errors::Wrapf(packet.error(), "icmpDriver failed to generate packet: {}", packet.error()));
  }
  // The kernel writes the IP header; the echo request goes as the raw method's, its
  // identifier and checksum rewritten by the kernel.
  const auto echo = packet->subspan(ipv6_ ? kIPv6Header : kIPv4Header);
  // The TTL is a property of the socket, not of the packet, so it must be set before each sendto
  // or the probe would leave with the previous one.
  if (auto t = packets::SetSocketTTL(fd_.Get(), ipv6_, ttl); !t) return Fail(t.error());
  sockaddr_storage ss{};
  const socklen_t len = AddrPort(params_.Target, 0).ToSockaddr(ss);
  // The clock, not a transmit stamp: the stamp would come on the error queue, where the
  // routers' answers wait, and taking it off would take answers with it.
  const SteadyTime before = std::chrono::steady_clock::now();
  if (::sendto(fd_.Get(), echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "icmpDriver failed to write packet: {}", cause));
  }
  // Stored only once sendto succeeded: a failed send leaves the entry as it was, and a zero entry
  // makes replyOf reject the sequence number.
  sent_[ttl] = before;
  return {};
}

// Matches a reading to a probe by ICMP type, sender and sequence number, and returns nullopt for
// whatever does not fit. It leaves sent_ untouched, so a second answer to the same probe matches
// again.
std::optional<common::ProbeResponsePtr> pingDriver::replyOf(const packets::SocketReading& r,
                                                            std::span<const uint8_t> data) const {
  if (data.size() < kEchoHeader) return std::nullopt;
  const uint8_t type = data[0];
  const uint8_t request = ipv6_ ? 128 : layers::kICMPv4EchoRequest;
  const uint8_t reply = ipv6_ ? 129 : layers::kICMPv4EchoReply;
  // An error quotes the request; the target answers with a reply from its own address.
  if (r.QueuedError ? type != request : (type != reply || r.From != params_.Target)) {
    return std::nullopt;
  }
  const uint16_t seq = layers::Load16(data, 6);
  // The sequence number is the TTL, but 16 bits wide, while sent_ has 256 entries. The range test
  // must come first: 300 is dropped before it can index past the end, and 7 is dropped while TTL 7
  // is unsent.
  if (seq > 255 || sent_[seq] == SteadyTime{}) return std::nullopt;
  auto p = std::make_shared<common::ProbeResponse>();
  p->TTL = static_cast<uint8_t>(seq);
  p->IP = r.From;
  p->RTT = r.Received - sent_[seq];
  // The target's echo reply, or its own error about the request, ends the path.
  p->IsDest = r.From == params_.Target;
  p->Detail.ICMP = true;
  // For a queued error, data holds the quoted request, so the router's type and code come from the
  // reading instead.
  p->Detail.ICMPType = r.QueuedError ? r.Type : type;
  p->Detail.ICMPCode = r.QueuedError ? r.Code : data[1];
  p->Detail.ReplyTTL = r.ReplyTTL;
  p->Detail.ID = echoID_;
  p->Detail.Seq = seq;
  return common::ProbeResponsePtr(std::move(p));
}

Result<common::ProbeResponsePtr> pingDriver::ReceiveProbe(Duration timeout) {
  auto nothing = [](int why) {
    return Fail(packets::ReceiveProbeNoPktError::New(errors::FromErrno("recvmsg", why)));
  };
  bool woken = false;
  auto events = packets::WaitOnSocket(fd_.Get(), POLLIN, wake_, timeout, woken);
  if (!events) return Fail(events.error());
  // Being woken and running out of time give the same kind of error, differing only in the errno
  // inside: EINTR or EAGAIN.
  if ((*events & (POLLIN | POLLERR)) == 0) return nothing(woken ? EINTR : EAGAIN);
  std::array<uint8_t, kReadSpace> data{};
  // A router's answer is queued on the error queue, the target's is a packet.
  const bool queued = (*events & POLLERR) != 0;
  auto got = packets::ReadSocket(fd_.Get(), queued, data);
  if (!got) return Fail(got.error());
  if (!*got) return nothing(EAGAIN);
  if (auto reply = replyOf(**got, std::span<const uint8_t>(data.data(), (*got)->Length))) {
    return std::move(*reply);
  }
  log::Tracef("icmpDriver ignored a reading of {} bytes from {}", (*got)->Length, (*got)->From);
  return nothing(EAGAIN);
}

Result<result::TracerouteRun> RunPingTraceroute(const ContextPtr& ctx, const Params& given) {
  if (auto v = given.validate(); !v) {
    return Fail(errors::Wrapf(v.error(), "invalid icmp driver params: {}", v.error()));
  }
  Params params = given;
  params.Target = given.Target.Unmap();
  const common::RunPlan plan{
      .LocalAddrText = "failed to get local addr",
      .ScheduleText = "icmp traceroute failed",
      .Target = params.Target,
      .LocalPort = kLocalAddrPort,
      .HoldLocalPort = false,
      .Start = [&](const ContextPtr&,
                   common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        // The start step captures the local params by reference, so it may run only while this
        // function is active.
        auto d = pingDriver::Open(params, io.Local, nextEchoID());
        if (!d) return Fail(d.error());
        return std::unique_ptr<common::TracerouteDriver>(std::move(*d));
      },
      .Parallel = true,
      .Timing = params.ParallelParams,
  };
  auto res = common::RunProbes(ctx, plan);
  if (!res) return Fail(errors::Wrapf(res.error(), "icmp traceroute failed: {}", res.error()));
  return common::ToTracerouteRun("icmp traceroute", params.ParallelParams, *res,
                                 {.IPAddress = params.Target, .Port = 0, .ReverseDns = {}});
}

}  // namespace trelvik::icmp
