#include "packets/rawconn.h"

#include <fmt/format.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/fiber.h"
#include "base/task_group.h"
#include "packets/driver_source_sink.h"
#include "packets/frame_router.h"
#include "packets/receive_errors.h"
#include "platform/timestamps.h"

namespace trelvik::packets {

namespace hub {

// One frame waiting for its run.
struct Held {
  std::vector<uint8_t> bytes;
  SteadyTime at{};
  bool verified = false;
};

// A run's frames, filled by the receive thread and taken by the run's reader.
struct Queue {
  std::mutex mu;
  fiber::CondVar cv;
  std::deque<Held> frames;
  bool armed = false;
  bool woken = false;
  bool closed = false;
};

}  // namespace hub

namespace {

constexpr size_t kIPv6HeaderSize = 40;
// Frames a run may have waiting; beyond, new ones are dropped (a run reads as they come,
// so only a run whose reader stopped comes near it).
constexpr size_t kQueueLimit = 1024;
// The receive sockets' buffer: room for the answers of thousands of runs in flight.
constexpr int kReceiveBuffer = 8 << 20;
// Frames read off one socket before the others get their turn.
constexpr int kBatch = 64;
// The largest frame: an IPv4 datagram, or an IPv6 payload behind its rebuilt header.
constexpr size_t kFrameSpace = 65535 + kIPv6HeaderSize;

// A raw socket of `protocol`. A missing privilege is said plainly.
Result<UniqueFd> rawSocket(int protocol, int family = AF_INET) {
  UniqueFd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (fd.Valid()) return fd;
  const int err = errno;
  Error cause = errors::FromErrno(err);
  if (err == EPERM || err == EACCES) {
    cause = errors::Wrapf(cause,
                          "{} (raw sockets need root or the CAP_NET_RAW capability: run as root, "
                          "give the program the capability with setcap cap_net_raw+ep, or "
                          "probe without raw sockets with --unprivileged)",
                          cause);
  }
  return Fail(errors::Wrapf(cause, "failed to create raw socket: {}", cause));
}

Result<void> setIntOption(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  Error cause = errors::FromErrno();
  return Fail(errors::Wrapf(cause, "failed to set {}: {}", what, cause));
}

// A receiving socket for many runs: a large buffer and kernel receive stamps (frames are
// timed by the clock instead where the kernel refuses them).
void prepareReceiver(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  (void)platform::EnableReceiveStamps(fd);
}

// A raw IPv6 receiving socket of `protocol` that reports each packet's destination and hop
// limit (the rest of the header the receive thread rebuilds is the sender and the length).
Result<UniqueFd> openRaw6(int protocol) {
  auto r = rawSocket(protocol, AF_INET6);
  if (!r) return Fail(r.error());
  auto info = setIntOption(r->Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
  if (!info) return Fail(info.error());
  auto hops = setIntOption(r->Get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "IPV6_RECVHOPLIMIT");
  if (!hops) return Fail(hops.error());
  return std::move(*r);
}

// The IPv6 ICMP receiving socket, passing only what can answer a probe (errors and echo
// replies; no neighbour discovery or router traffic).
Result<UniqueFd> openICMPv6() {
  auto r = openRaw6(IPPROTO_ICMPV6);
  if (!r) return Fail(r.error());
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (int type : {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB,
                   ICMP6_ECHO_REPLY}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  if (::setsockopt(r->Get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    Error cause = errors::FromErrno();
    return Fail(errors::Wrapf(cause, "failed to set ICMP6_FILTER: {}", cause));
  }
  return std::move(*r);
}

// What one read off a receiving socket gave.
enum class ReadOutcome { kFrame, kEmpty, kSkipped };

// One IPv4 frame (IP header first) into `buf`.
ReadOutcome readIPv4(int fd, std::span<uint8_t> buf, hub::Held& out, size_t& length) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<uint8_t, platform::kStampControlSpace> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // MSG_TRUNC reports the datagram's real length, so an oversized frame is detected;
  // it is consumed either way.
  const ssize_t got = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) return errno == EINTR ? ReadOutcome::kSkipped : ReadOutcome::kEmpty;
  if (static_cast<size_t>(got) > buf.size()) return ReadOutcome::kSkipped;
  length = static_cast<size_t>(got);
  out.at = platform::ReceivedAt(msg);
  out.verified = false;
  return ReadOutcome::kFrame;
}

// One ICMPv6 message (or TCP segment, `protocol`) behind a rebuilt IPv6 header into `buf`.
ReadOutcome readIPv6(int fd, uint8_t protocol, std::span<uint8_t> buf, hub::Held& out,
                     size_t& length) {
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
  const ssize_t got = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) return errno == EINTR ? ReadOutcome::kSkipped : ReadOutcome::kEmpty;
  // A payload the IPv6 length field cannot describe cannot have come off the wire intact.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > iov.iov_len || got > 0xffff) {
    return ReadOutcome::kSkipped;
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
  h[6] = protocol;
  h[7] = static_cast<uint8_t>(hopLimit);
  std::memcpy(h + 8, &from.sin6_addr, 16);
  std::memcpy(h + 24, &dst, 16);
  length = kIPv6HeaderSize + static_cast<size_t>(got);
  out.at = platform::ReceivedAt(msg);
  // The kernel drops an ICMPv6 message with a wrong checksum before any raw socket sees it.
  out.verified = protocol == IPPROTO_ICMPV6;
  return ReadOutcome::kFrame;
}

// The process's shared raw sockets and their receive thread. Created on first use and
// never destroyed: the thread reads until the process ends.
class Hub {
 public:
  static Hub& Get() {
    static Hub* const hub = new Hub();
    return *hub;
  }

  // Opens the family's sockets and starts the receive thread, where not done yet.
  Result<void> Attach(bool v6) {
    std::lock_guard lock(mu_);
    if (!epoll_.Valid()) {
      epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll_.Valid()) return Fail(errors::FromErrno("epoll_create1"));
      control_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!control_.Valid() || !watch(control_.Get(), kControl)) {
        control_.Reset();
        epoll_.Reset();
        return Fail(errors::FromErrno("eventfd"));
      }
    }
    Family& f = fam_[v6 ? 1 : 0];
    if (!f.recv.Valid()) {
      if (auto r = openFamily(v6, f); !r) return r;
    }
    if (!started_) {
      Result<std::jthread> t = StartThread([this] { loop(); });
      if (!t) {
        return Fail(errors::Wrapf(t.error(), "failed to start the receive thread: {}", t.error()));
      }
      t->detach();
      started_ = true;
    }
    return {};
  }

  uint64_t Add(std::shared_ptr<hub::Queue> q) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_++;
    queues_.emplace(id, std::move(q));
    return id;
  }

  Result<void> SetFilter(uint64_t id, bool v6, const PacketFilterSpec& spec) {
    std::lock_guard lock(mu_);
    // A family's TCP socket comes with its first run that lets TCP through, before that
    // run's filter is in: a SYN-ACK arriving right after finds it.
    UniqueFd& tcp = tcp_[v6 ? 1 : 0];
    if (FilterPassesTCP(spec) && !tcp.Valid()) {
      auto opened = v6 ? openRaw6(IPPROTO_TCP) : rawSocket(IPPROTO_TCP);
      if (!opened) return Fail(opened.error());
      prepareReceiver(opened->Get());
      if (!watch(opened->Get(), v6 ? kTCP6 : kTCP)) return Fail(errors::FromErrno("epoll_ctl"));
      tcp = std::move(*opened);
    }
    if (auto set = router_.Set(id, v6, spec); !set) {
      closeTCPIfIdle();
      return set;
    }
    return {};
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    router_.Remove(id);
    queues_.erase(id);
    closeTCPIfIdle();
  }

  Result<SteadyTime> Send(bool v6, std::span<const uint8_t> packet, const sockaddr_storage& ss,
                          socklen_t len) {
    Family& f = fam_[v6 ? 1 : 0];
    std::lock_guard lock(f.sendMu);
    const SteadyTime before = std::chrono::steady_clock::now();
    if (::sendto(f.send.Get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
      Error cause = errors::FromErrno();
      return Fail(errors::Wrapf(cause, "failed to send packet: {}", cause));
    }
    // The kernel stamps the packet as it hands it to the device; on the usual paths (no
    // queueing discipline holding it) that happens inside sendto, so the stamp is waiting.
    // A packet still queued has no stamp yet: the clock read before the call stands in.
    // Sends are serialised here, so a stamp in this window belongs to this packet; one
    // coming late for an earlier packet lies before it and is passed over.
    const SteadyTime after = std::chrono::steady_clock::now();
    if (!f.txStamps) return before;
    return platform::TakeTransmitStamp(f.send.Get(), before, after).value_or(before);
  }

  SharedReceiveStats Stats() const { return {frames_.load(), unclaimed_.load(), overflow_.load()}; }

 private:
  // What an epoll event is about.
  static constexpr uint32_t kControl = 0;
  static constexpr uint32_t kICMPv4 = 1;
  static constexpr uint32_t kTCP = 2;
  static constexpr uint32_t kICMPv6 = 3;
  static constexpr uint32_t kTCP6 = 4;

  struct Family {
    UniqueFd send;
    std::mutex sendMu;  // one send, and the read of its stamp, at a time
    bool txStamps = false;
    UniqueFd recv;
  };

  Hub() = default;

  // Under mu_. The event carries the descriptor, which only the receive thread closes.
  bool watch(int fd, uint32_t what) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t{what} << 32) | static_cast<uint32_t>(fd);
    return ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Under mu_: the sending and receiving sockets of a family.
  Result<void> openFamily(bool v6, Family& f) {
    auto send = rawSocket(IPPROTO_RAW, v6 ? AF_INET6 : AF_INET);
    if (!send) return Fail(send.error());
    if (!v6) {
      // IPPROTO_RAW sends with the header included; the option is set explicitly as well
      // so that the contract does not hang on that implication.
      const int one = 1;
      if (::setsockopt(send->Get(), IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
        Error cause = errors::FromErrno();
        return Fail(errors::Wrapf(cause, "failed to set IP_HDRINCL: {}", cause));
      }
    }
    auto recv = v6 ? openICMPv6() : rawSocket(IPPROTO_ICMP);
    if (!recv) return Fail(recv.error());
    prepareReceiver(recv->Get());
    if (!watch(recv->Get(), v6 ? kICMPv6 : kICMPv4)) return Fail(errors::FromErrno("epoll_ctl"));
    f.txStamps = platform::EnableTransmitStamps(send->Get()).has_value();
    f.send = std::move(*send);
    f.recv = std::move(*recv);
    return {};
  }

  // Under mu_: asks the receive thread to close a TCP socket once no run needs it.
  void closeTCPIfIdle() {
    if ((tcp_[0].Valid() && !router_.WantsTCP(false)) ||
        (tcp_[1].Valid() && !router_.WantsTCP(true))) {
      SignalEventFd(control_.Get());
    }
  }

  void loop() {
    // Left uninitialised: a frame only touches the pages it fills (most are one).
    const std::unique_ptr<uint8_t[]> space(new uint8_t[kFrameSpace]);
    const std::span<uint8_t> buf(space.get(), kFrameSpace);
    std::vector<uint64_t> ids;
    std::vector<std::shared_ptr<hub::Queue>> targets;
    std::array<epoll_event, 8> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) continue;  // EINTR: the descriptor and buffer it is given stay valid
      bool control = false;
      for (int i = 0; i < n; ++i) {
        const uint32_t what = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        if (what == kControl) {
          control = true;
          continue;
        }
        const RawSocketKind kind = what == kICMPv6 ? RawSocketKind::kICMPv6
                                   : what == kTCP6 ? RawSocketKind::kTCPv6
                                   : what == kTCP  ? RawSocketKind::kTCPv4
                                                   : RawSocketKind::kICMPv4;
        drain(kind, fd, buf, ids, targets);
      }
      // Last, so that no event of this round names a socket closed here.
      if (control) onControl();
    }
  }

  void onControl() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(control_.Get(), &count, sizeof count);
    std::lock_guard lock(mu_);
    for (bool v6 : {false, true}) {
      UniqueFd& tcp = tcp_[v6 ? 1 : 0];
      if (tcp.Valid() && !router_.WantsTCP(v6)) {
        (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, tcp.Get(), nullptr);
        tcp.Close();
      }
    }
  }

  void drain(RawSocketKind kind, int fd, std::span<uint8_t> buf, std::vector<uint64_t>& ids,
             std::vector<std::shared_ptr<hub::Queue>>& targets) {
    for (int i = 0; i < kBatch; ++i) {
      hub::Held held;
      size_t length = 0;
      const ReadOutcome got =
          kind == RawSocketKind::kICMPv6  ? readIPv6(fd, IPPROTO_ICMPV6, buf, held, length)
          : kind == RawSocketKind::kTCPv6 ? readIPv6(fd, IPPROTO_TCP, buf, held, length)
                                          : readIPv4(fd, buf, held, length);
      if (got == ReadOutcome::kEmpty) return;
      if (got == ReadOutcome::kSkipped) continue;
      frames_.fetch_add(1, std::memory_order_relaxed);
      const std::span<const uint8_t> frame(buf.data(), length);
      ids.clear();
      targets.clear();
      {
        std::lock_guard lock(mu_);
        router_.Route(kind, frame, ids);
        for (uint64_t id : ids) {
          if (auto it = queues_.find(id); it != queues_.end()) targets.push_back(it->second);
        }
      }
      if (targets.empty()) {
        unclaimed_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // One copy of the frame, moved to its last run (most frames answer one run).
      held.bytes.assign(frame.begin(), frame.end());
      for (size_t t = 0; t < targets.size(); ++t) {
        hub::Held copy = t + 1 == targets.size() ? std::move(held) : held;
        hub::Queue& q = *targets[t];
        {
          std::lock_guard lock(q.mu);
          if (q.closed) continue;
          if (q.frames.size() >= kQueueLimit) {
            overflow_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          q.frames.push_back(std::move(copy));
        }
        q.cv.NotifyOne();
      }
    }
  }

  std::mutex mu_;  // the router, the queues, opening and closing sockets
  std::array<Family, 2> fam_;
  // Per family: opened under mu_ by SetFilter, closed by the receive thread only.
  std::array<UniqueFd, 2> tcp_;
  UniqueFd epoll_;
  UniqueFd control_;
  bool started_ = false;
  FrameRouter router_;
  std::unordered_map<uint64_t, std::shared_ptr<hub::Queue>> queues_;
  uint64_t next_ = 1;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> unclaimed_{0};
  std::atomic<uint64_t> overflow_{0};
};

}  // namespace

SharedReceiveStats SharedReceiveCounts() { return Hub::Get().Stats(); }

Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6) {
  const IPAddr ip = target.Unmap();
  if (ip.Is6() && !allowIPv6) return Fail(errors::New("NewRawConn: IPv6 is not supported"));
  if (!ip.Is4() && !ip.Is6())
    return Fail(errors::New(fmt::format("NewRawConn: unknown IP family for {}", target.String())));
  Hub& h = Hub::Get();
  if (auto a = h.Attach(ip.Is6()); !a) return Fail(a.error());
  std::shared_ptr<RawConn> c(new RawConn());
  c->ipv6_ = ip.Is6();
  c->queue_ = std::make_shared<hub::Queue>();
  c->id_ = h.Add(c->queue_);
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

RawConn::~RawConn() { (void)Close(); }

Result<void> RawConn::Close() {
  std::call_once(closeOnce_, [&] {
    if (!queue_) return;
    Hub::Get().Remove(id_);
    {
      std::lock_guard lock(queue_->mu);
      queue_->closed = true;
      queue_->frames.clear();
    }
    queue_->cv.NotifyAll();
  });
  return {};
}

Result<Frame> RawConn::ReadFrame(std::span<uint8_t> buf) {
  hub::Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  const Duration wait = readWait(deadline_, q.armed);
  const bool ready = q.cv.WaitFor(
      lock, wait, [&q] { return q.closed || !q.frames.empty() || (q.armed && q.woken); });
  if (q.closed) return Fail(errors::FromErrno("recvfrom", EBADF));
  if (!ready || q.frames.empty()) {
    const int why = ready ? EINTR : EAGAIN;  // woken, or nothing came in time
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", why)));
  }
  hub::Held f = std::move(q.frames.front());
  q.frames.pop_front();
  lock.unlock();
  if (f.bytes.size() > buf.size()) {
    return Fail(ReceiveProbeNoPktError::New(errors::FromErrno("recvfrom", EMSGSIZE)));
  }
  std::memcpy(buf.data(), f.bytes.data(), f.bytes.size());
  return Frame{f.bytes.size(), f.at, f.verified};
}

Result<void> RawConn::SetPacketFilter(const PacketFilterSpec& spec) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return Fail(errors::FromErrno("setsockopt", EBADF));
  }
  if (auto r = Hub::Get().SetFilter(id_, ipv6_, spec); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to set packet filter: {}", r.error()));
  }
  return {};
}

Result<void> RawConn::SetReadDeadline(SteadyTime deadline) {
  deadline_ = deadline;
  return {};
}

bool RawConn::ArmWake(bool on) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->armed = on;
    if (!on) queue_->woken = false;
  }
  return true;
}

void RawConn::Wake() {
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->armed) return;
    queue_->woken = true;
  }
  queue_->cv.NotifyAll();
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
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) {
      Error cause = errors::FromErrno("sendto", EBADF);
      return Fail(errors::Wrapf(cause, "failed to send packet: {}", cause));
    }
  }
  sockaddr_storage ss{};
  // An IPv6 raw socket reads a port as the protocol to send; the header it is given
  // already names it.
  socklen_t len = ipv6_ ? AddrPort(addr.Addr(), 0).ToSockaddr(ss) : addr.ToSockaddr(ss);
  return Hub::Get().Send(ipv6_, packet, ss, len);
}

}  // namespace trelvik::packets
