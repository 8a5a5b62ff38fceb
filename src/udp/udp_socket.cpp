// The UDP traceroute without privileges (UDPv4::TracerouteUnprivileged): a driver over one
// connected UDP socket that reads the answers off the socket's error queue.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "common/probe_run.h"
#include "common/utils.h"
#include "log/log.h"
#include "packets/queued_errors.h"
#include "packets/receive_errors.h"
#include "udp/udpv4.h"

namespace trelvik::udp {
namespace {

constexpr size_t kIPv4Headers = 28;  // IPv4 and UDP
constexpr size_t kIPv6Headers = 48;  // IPv6 and UDP
constexpr size_t kReadSpace = 1500;
constexpr Duration kPollFrequency = 100ms;
// The IPv4 payload: "NSMNC", 0, then the probe's identifier.
constexpr std::array<uint8_t, 6> kIPv4Mark = {'N', 'S', 'M', 'N', 'C', 0};

class socketDriver final : public common::TracerouteDriver {
 public:
  socketDriver(UDPv4& config, UniqueFd fd, IPAddr local, uint16_t port)
      : config_(config),
        fd_(std::move(fd)),
        local_(std::move(local)),
        target_(*common::UnmappedAddrFromSlice(config.Target)),
        port_(port) {}

  common::TracerouteDriverInfo GetDriverInfo() override {
    return {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kUDP};
  }

  Result<void> SendProbe(uint8_t ttl) override {
    auto probe = config_.createRawUDPBuffer(local_, port_, target_, config_.TargetPort, ttl);
    if (!probe) {
      return Fail(errors::Wrapf(probe.error(), "udpDriver SendProbe failed to create packet: {}",
                                probe.error()));
    }
    // The kernel writes the IP and UDP headers: the payload goes as the raw method's.
    const auto payload = probe->Packet.subspan(target_.Is6() ? kIPv6Headers : kIPv4Headers);
    if (auto t = packets::SetSocketTTL(fd_.Get(), target_.Is6(), ttl); !t) return Fail(t.error());
    // The clock, as the ping driver's: the error queue holds the answers.
    const SteadyTime before = std::chrono::steady_clock::now();
    if (::send(fd_.Get(), payload.data(), payload.size(), 0) < 0) {
      Error cause = errors::FromErrno();
      return Fail(errors::Wrapf(cause, "udpDriver SendProbe failed to write packet: {}", cause));
    }
    sent_[ttl] = before;
    return {};
  }

  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override {
    auto nothing = [](int why) {
      return Fail(packets::ReceiveProbeNoPktError::New(errors::FromErrno("recvmsg", why)));
    };
    // The answers are queued errors: POLLERR, reported whatever is asked.
    bool woken = false;
    auto events = packets::WaitOnSocket(fd_.Get(), 0, wake_, timeout, woken);
    if (!events) return Fail(events.error());
    if ((*events & POLLERR) == 0) return nothing(woken ? EINTR : EAGAIN);
    std::array<uint8_t, kReadSpace> data{};
    auto got = packets::ReadSocket(fd_.Get(), /*fromErrorQueue=*/true, data);
    if (!got) return Fail(got.error());
    if (!*got) return nothing(EAGAIN);
    const auto quoted = std::span<const uint8_t>(data.data(), (*got)->Length);
    const std::optional<uint8_t> ttl = ttlOf(quoted);
    if (!ttl) {
      log::Tracef("udpDriver ignored an error from {} quoting {} payload bytes", (*got)->From,
                  quoted.size());
      return nothing(EAGAIN);
    }
    auto p = std::make_shared<common::ProbeResponse>();
    p->TTL = *ttl;
    p->IP = (*got)->From;
    p->RTT = (*got)->Received - sent_[*ttl];
    p->IsDest = (*got)->From == target_;
    p->Detail.ICMP = true;
    p->Detail.ICMPType = (*got)->Type;
    p->Detail.ICMPCode = (*got)->Code;
    p->Detail.ReplyTTL = (*got)->ReplyTTL;
    p->Detail.SrcPort = port_;
    p->Detail.DstPort = config_.TargetPort;
    p->Detail.ID = target_.Is6() ? ProbeIDv6(*ttl) : ProbeIDv4(*ttl);
    return common::ProbeResponsePtr(std::move(p));
  }

  bool WakeOn(int fd) override {
    wake_ = fd;
    return true;
  }

 private:
  // The TTL of the probe whose payload an error quotes: over IPv4 the identifier after
  // the mark, over IPv6 the payload's length (TTL + 5); nothing for a payload of no probe
  // of ours that has been sent.
  std::optional<uint8_t> ttlOf(std::span<const uint8_t> quoted) const {
    int ttl = -1;
    if (target_.Is6()) {
      ttl = static_cast<int>(quoted.size()) - 5;
    } else if (quoted.size() >= 8 &&
               std::equal(kIPv4Mark.begin(), kIPv4Mark.end(), quoted.begin())) {
      const uint16_t id = static_cast<uint16_t>((quoted[6] << 8) | quoted[7]);
      ttl = static_cast<int>(static_cast<uint16_t>(id - ProbeIDv4(0)));
    }
    if (ttl < 0 || ttl > 255 || sent_[static_cast<size_t>(ttl)] == SteadyTime{}) {
      return std::nullopt;
    }
    return static_cast<uint8_t>(ttl);
  }

  UDPv4& config_;
  UniqueFd fd_;
  const IPAddr local_;
  const IPAddr target_;
  const uint16_t port_;
  int wake_ = -1;
  std::array<SteadyTime, 256> sent_{};  // by TTL; zero until sent
};

}  // namespace

Result<result::TracerouteRun> UDPv4::TracerouteUnprivileged(const ContextPtr& ctx) {
  auto target = unmapTarget();
  if (!target) return Fail(target.error());

  common::RunPlan plan{
      .LocalAddrText = "UDP Traceroute failed to get local address for target",
      .Target = *target,
      .LocalPort = TargetPort,
      .HoldLocalPort = false,
      // The probing socket itself, connected to the target's port, holds the run's port.
      .Start = [this, &target](const ContextPtr&, common::RunIO& io)
          -> Result<std::unique_ptr<common::TracerouteDriver>> {
        auto fd =
            packets::OpenErrorReportingSocket(target->Is6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (!fd) return Fail(fd.error());
        sockaddr_storage ss{};
        const socklen_t len = AddrPort(*target, TargetPort).ToSockaddr(ss);
        if (::connect(fd->Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
          Error cause = errors::FromErrno();
          return Fail(errors::Wrapf(cause, "failed to connect the UDP socket: {}", cause));
        }
        socklen_t got = sizeof ss;
        if (::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &got) != 0) {
          Error cause = errors::FromErrno();
          return Fail(errors::Wrapf(cause, "failed to read the UDP socket's port: {}", cause));
        }
        const auto local = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), got);
        if (!local) return Fail(errors::New("failed to read the UDP socket's port"));
        io.Local = AddrPort(local->Addr().Unmap(), local->Port());
        const auto src = io.Local.Addr().AsSlice();
        srcIP.assign(src.begin(), src.end());
        srcPort = io.Local.Port();
        return std::unique_ptr<common::TracerouteDriver>(
            new socketDriver(*this, std::move(*fd), io.Local.Addr(), srcPort));
      },
      .Parallel = true,
      .Timing = common::RunTiming(MinTTL, MaxTTL, Timeout, kPollFrequency, Delay),
  };
  return runPlan(ctx, plan, *target);
}

}  // namespace trelvik::udp
