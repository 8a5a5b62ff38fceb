#include "winconn/handshake_tap.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/capture_filter.h"
#include "platform/capture_socket.h"
#include "platform/timestamps.h"

namespace trelvik::winconn {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kFlagSyn = 0x02;
constexpr uint8_t kFlagAck = 0x10;
constexpr uint8_t kDirectionInbound = 1;
constexpr uint8_t kDirectionOutbound = 2;
// Packets read by one Take at most: a run's own attempt draws a few, concurrent runs to
// the same port a few each; the bound keeps a flood from holding the run here.
constexpr int kMaxReads = 4096;
// The tap reads the IP and TCP headers only (with IP options: at most 60 + 14 bytes).
constexpr size_t kHeaderBytes = 80;

uint16_t be16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

bool sameAddr(std::span<const uint8_t> b, size_t off, const std::array<uint8_t, 4>& a) {
  return std::memcmp(b.data() + off, a.data(), 4) == 0;
}

bool isBefore(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

platform::FilterAddress exact(const std::array<uint8_t, 4>& a) {
  platform::FilterAddress f;
  f.af = platform::kAfInet;
  f.v4 = a;
  f.mask = 0xFFFFFFFF;
  return f;
}

// The TCP packets between local and (target, port) in the direction given.
platform::DataFilter handshakeFilter(const std::array<uint8_t, 4>& local,
                                     const std::array<uint8_t, 4>& target, uint16_t port,
                                     uint8_t direction) {
  platform::DataFilter f;
  f.af = platform::kAfInet;
  f.local = exact(local);
  f.remote = exact(target);
  f.remotePort = port;
  f.protocol = kProtoTCP;
  f.direction = direction;
  return f;
}

}  // namespace

std::optional<TapEvent> ClassifyTapPacket(std::span<const uint8_t> p,
                                          const std::array<uint8_t, 4>& local,
                                          const std::array<uint8_t, 4>& target, uint16_t port) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != kProtoTCP) return std::nullopt;
  const size_t ihl = 4 * size_t{static_cast<uint8_t>(p[0] & 0x0F)};
  if (ihl < 20 || p.size() < ihl + 14) return std::nullopt;
  if ((be16(p, 6) & 0x1FFF) != 0) return std::nullopt;  // not the first fragment
  const uint16_t srcPort = be16(p, ihl);
  const uint16_t dstPort = be16(p, ihl + 2);
  const uint8_t flags = p[ihl + 13];
  if ((flags & kFlagSyn) == 0) return std::nullopt;
  if ((flags & kFlagAck) == 0) {
    if (sameAddr(p, 12, local) && sameAddr(p, 16, target) && dstPort == port) {
      return TapEvent{TapEvent::Kind::kSyn, srcPort};
    }
    return std::nullopt;
  }
  if (sameAddr(p, 12, target) && srcPort == port && sameAddr(p, 16, local)) {
    return TapEvent{TapEvent::Kind::kSynAck, dstPort};
  }
  return std::nullopt;
}

Result<HandshakeTap> HandshakeTap::Open(const std::array<uint8_t, 4>& local,
                                        const std::array<uint8_t, 4>& target, uint16_t port) {
  auto sock = platform::OpenCaptureSocket();
  if (!sock) return Fail(errors::Wrap("open the handshake tap", sock.error()));
  // Both loopback copies of a packet pass (no loopback index given): the tap tells a
  // SYN from a SYN-ACK by their addresses and ports, not by the copy's direction.
  const platform::DataFilter filters[] = {handshakeFilter(local, target, port, kDirectionOutbound),
                                          handshakeFilter(local, target, port, kDirectionInbound)};
  if (auto r =
          platform::AttachCaptureProgram(sock->Get(), platform::BuildCaptureProgram(filters, {}));
      !r) {
    return Fail(r.error());
  }
  return HandshakeTap(std::move(*sock), local, target, port);
}

HandshakeStamps HandshakeTap::Take(uint16_t localPort, SteadyTime notBefore) {
  HandshakeStamps got;
  std::optional<platform::ClockPair> now;  // read once, when the first stamp shows
  // The kernel switches arrival stamps on for the host from a work item some time after
  // the first socket asks for them; a packet captured before that is stamped when it is
  // read here, so a stamp from after this read began says nothing about the packet.
  timespec readStart{};
  ::clock_gettime(CLOCK_REALTIME, &readStart);
  for (int i = 0; i < kMaxReads; ++i) {
    alignas(cmsghdr) std::array<uint8_t, platform::kStampControlSpace> control{};
    std::array<uint8_t, kHeaderBytes> buf{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(sock_.Get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // empty (EAGAIN), or a passing error such as ENETDOWN
    }
    const auto event = ClassifyTapPacket(
        std::span<const uint8_t>(buf.data(), std::min(static_cast<size_t>(n), buf.size())), local_,
        target_, port_);
    if (!event || event->Port != localPort) continue;
    auto& slot = event->What == TapEvent::Kind::kSyn ? got.Syn : got.SynAck;
    if (slot) continue;  // a retransmission or the second loopback copy: the first counts
    const auto real = platform::RealtimeStampOf(msg);
    if (!real || !isBefore(*real, readStart)) continue;
    if (!now) now = platform::ReadClocks();
    const auto stamp = platform::SteadyFromRealtime(*real, *now);
    if (stamp && *stamp >= notBefore) slot = stamp;
  }
  return got;
}

}  // namespace trelvik::winconn
