// trv-delayq: holds every packet of one NFQUEUE queue for a fixed time, then accepts it.
// The lab's routers send each link's traffic through it to get a predictable per-link
// delay on a kernel without netem. One process per queue: a reader thread and a few
// releaser threads; lab/netlab starts it inside a router namespace and ends it by pid.
//
// Timing: a hold is counted from the kernel's receive stamp of the packet (the time it
// reached this router), not from when the helper got round to reading it, so the helper's
// own wake-up latency and the machine's load do not lengthen the link: a lone ping and a
// burst of probes see the same delay. A packet this router holds a second time (held on
// arrival and again on its way out, or twice on arrival when the router answers it
// itself) carries the count of its holds and its arrival in its mark and leaves at its
// arrival plus that many delays.
//
// Release: the packets are shared among the releasers by flow. Each releaser spins on
// the clock for the last stretch of each hold (--spin), because a wake-up from a sleep
// comes 100-300 us late on the lab's virtual machines, and sleeps the rest; with nothing
// held every thread blocks and costs no CPU. An accept carries its packet on through the
// router in the releaser's own system call (tens of microseconds), so a burst that falls
// due at once leaves in parallel, one share per releaser, not one packet after another.
// Under heavy traffic the spins would join up and, at real-time priority, take the CPU
// from everything else, so each releaser spins at most a share of each window
// (--spin-share, --spin-window: 5% of 20 ms) and sleeps to its deadlines past it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace trelvik::delayq {
namespace {

// The kernel stamps received packets with the wall clock, so holds are timed on it too.
using Clock = std::chrono::system_clock;

constexpr std::string_view kUsage =
    "usage: trv-delayq --queue N --delay D [--releasers K] [--spin D] [--spin-share P]\n"
    "                  [--spin-window D] [--sched fifo|other]\n"
    "  holds each packet of NFQUEUE queue N for D from its arrival, then accepts it.\n"
    "  D: <integer>[us|ms|s] (no unit: ms). --releasers: threads that hold the packets,\n"
    "  shared by flow, so a burst of flows due at once leaves in parallel (default: the\n"
    "  CPUs less one, 1 to 4). --spin: the last stretch of a hold that is spun rather than slept\n"
    "  (default 300us). --spin-share: the percentage of each --spin-window (default\n"
    "  20ms) each releaser may spin (default 5); past it, holds are slept to their end\n"
    "  until the next window. --sched: fifo (default) runs under the\n"
    "  real-time policy so a busy machine does not stretch the holds, falling back to\n"
    "  other when not permitted. Ends on SIGTERM, SIGINT or SIGHUP.\n";

struct Options {
  uint16_t queue = 0;
  Clock::duration delay{};
  // Long enough to cover a real-time wake-up from ppoll (on the lab's virtual machines
  // 100-300 us); a release that waits for a late wake-up lengthens the link.
  Clock::duration spin = std::chrono::microseconds(300);
  // Under heavy traffic a helper would spin from one deadline to the next and, at
  // real-time priority, take the CPU from everything else; the share caps that.
  unsigned spin_share_pct = 5;
  // The share is counted per window: a short one keeps a helper's longest spin short (1 ms
  // at 5% of 20 ms), so ordinary tasks never wait long behind it; a long one lets sparse
  // traffic that comes in clusters (a TCP handshake and its teardown) spin every hold.
  Clock::duration spin_window = std::chrono::milliseconds(20);
  bool realtime = true;
  // Threads that accept held packets; a burst due at once leaves in parallel. One spare
  // core is kept for the rest of the machine.
  unsigned releasers = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
};

// "<integer>[us|ms|s]", no unit meaning milliseconds; at most one minute.
Result<Clock::duration> ParseDelay(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) {
    return Fail(errors::New(fmt::format("bad duration {:?}: want <integer>[us|ms|s]", text)));
  }
  if (n > 60'000'000) {
    return Fail(errors::New(fmt::format("duration {:?} is longer than a minute", text)));
  }
  std::string_view unit(end, text.data() + text.size() - end);
  std::chrono::microseconds d;
  if (unit == "us") {
    d = std::chrono::microseconds(n);
  } else if (unit.empty() || unit == "ms") {
    d = std::chrono::milliseconds(n);
  } else if (unit == "s") {
    d = std::chrono::seconds(n);
  } else {
    return Fail(errors::New(fmt::format("bad duration unit {:?}: want us, ms or s", unit)));
  }
  if (d > std::chrono::minutes(1)) {
    return Fail(errors::New(fmt::format("duration {:?} is longer than a minute", text)));
  }
  return std::chrono::duration_cast<Clock::duration>(d);
}

Result<Options> ParseArgs(std::span<char* const> args) {
  Options opts;
  bool have_queue = false;
  bool have_delay = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (i + 1 >= args.size()) return Fail(errors::New(fmt::format("{} wants a value", flag)));
    std::string_view value = args[++i];
    if (flag == "--queue") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), opts.queue);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Fail(errors::New(fmt::format("bad queue number {:?}", value)));
      }
      have_queue = true;
    } else if (flag == "--releasers") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), opts.releasers);
      if (ec != std::errc() || end != value.data() + value.size() || opts.releasers < 1 ||
          opts.releasers > 64) {
        return Fail(errors::New(fmt::format("bad --releasers {:?}: want 1..64", value)));
      }
    } else if (flag == "--spin-share") {
      auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), opts.spin_share_pct);
      if (ec != std::errc() || end != value.data() + value.size() || opts.spin_share_pct > 100) {
        return Fail(errors::New(fmt::format("bad --spin-share {:?}: want 0..100", value)));
      }
    } else if (flag == "--sched") {
      if (value != "fifo" && value != "other") {
        return Fail(errors::New(fmt::format("bad --sched {:?}: want fifo or other", value)));
      }
      opts.realtime = value == "fifo";
    } else if (flag == "--delay" || flag == "--spin" || flag == "--spin-window") {
      auto d = ParseDelay(value);
      if (!d) return Fail(errors::Wrap(flag, d.error()));
      (flag == "--delay" ? opts.delay : flag == "--spin" ? opts.spin : opts.spin_window) = *d;
      have_delay = have_delay || flag == "--delay";
    } else {
      return Fail(errors::New(fmt::format("unknown flag {:?}", flag)));
    }
  }
  if (!have_queue || !have_delay) return Fail(errors::New("--queue and --delay are required"));
  if (opts.spin_window <= Clock::duration::zero())
    return Fail(errors::New("--spin-window must be above 0"));
  return opts;
}

// How late things happened, in a few buckets of microseconds; printed when the helper
// ends so that a lab run can tell whether its delays held.
class Lateness {
 public:
  void Add(Clock::duration late) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
    size_t i = 0;
    while (i < kBounds.size() && us >= kBounds[i]) ++i;
    ++counts_[i];
  }
  void Merge(const Lateness& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  }
  std::string Format() const {
    std::string out;
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] == 0) continue;
      out += i < kBounds.size() ? fmt::format(" <{}us: {}", kBounds[i], counts_[i])
                                : fmt::format(" >={}us: {}", kBounds.back(), counts_[i]);
    }
    return out;
  }

 private:
  static constexpr std::array<int64_t, 7> kBounds{10, 20, 50, 100, 200, 500, 1000};
  std::array<uint64_t, kBounds.size() + 1> counts_{};
};

// A held packet: when it is due and what its verdict carries.
struct Held {
  Clock::time_point deadline;
  uint64_t seq;  // arrival order, for equal deadlines
  uint32_t id;
  uint32_t mark;  // the packet's mark with this hold counted
  // Earliest deadline first, equal deadlines in arrival order.
  bool operator>(const Held& o) const {
    return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
  }
};

// Accepts queued packets by id. Builds the verdict message itself rather than through
// libnetfilter_queue, whose handle counts a sequence number without a lock: several
// releasers send on the one netlink socket (the kernel takes a queue's verdicts only
// from the socket bound to it), and each send is one sendto. Thread-safe.
class Verdicts {
 public:
  Verdicts(int fd, uint16_t queue) : fd_(fd), queue_(queue) {}

  void Accept(uint32_t id, uint32_t mark) const {
    struct {
      nlmsghdr nlh;
      nfgenmsg nfg;
      nlattr verdictAttr;
      nfqnl_msg_verdict_hdr verdict;
      nlattr markAttr;
      uint32_t mark;
    } msg{};
    static_assert(sizeof msg == NLMSG_HDRLEN + NFA_ALIGN(sizeof(nfgenmsg)) +
                                    NFA_LENGTH(sizeof(nfqnl_msg_verdict_hdr)) +
                                    NFA_LENGTH(sizeof(uint32_t)));
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nfg.nfgen_family = AF_UNSPEC;
    msg.nfg.version = NFNETLINK_V0;
    msg.nfg.res_id = htons(queue_);
    msg.verdictAttr.nla_len = NFA_LENGTH(sizeof(nfqnl_msg_verdict_hdr));
    msg.verdictAttr.nla_type = NFQA_VERDICT_HDR;
    msg.verdict.verdict = htonl(NF_ACCEPT);
    msg.verdict.id = htonl(id);
    msg.markAttr.nla_len = NFA_LENGTH(sizeof(uint32_t));
    msg.markAttr.nla_type = NFQA_MARK;
    msg.mark = htonl(mark);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A packet can vanish while held (its device went away); the kernel then answers
    // ENOENT on the socket, which the reader drops. A kernel short of memory is given a
    // few more tries; a packet still refused stays queued until the helper ends.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
      if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >=
          0) {
        return;
      }
      if (errno == EAGAIN || errno == ENOBUFS) {
        sched_yield();
      } else if (errno != EINTR) {
        break;
      }
    }
    fmt::print(stderr, "trv-delayq: verdict for packet {}: {}\n", id,
               errors::FromErrno().Message());
  }

 private:
  static constexpr int kSendAttempts = 100;
  int fd_;
  uint16_t queue_;
};

// How a releaser waits for its deadlines: it sleeps to `spin` before each, then spins on
// the clock, at most `share_pct` of each `window`.
struct SpinPolicy {
  Clock::duration spin{};
  unsigned share_pct = 0;
  Clock::duration window{};
};

class Queue;

// Which flow a packet belongs to, for picking its releaser: a flow's packets then keep
// their order (equal holds, one thread), while a burst of many flows (probes of runs in
// flight, each with its own ports or ICMP identifier) spreads over the releasers. `p` is
// the packet from its IP header, as far as the queue copied it. The key covers the
// protocol and what tells flows apart within it: the ports of TCP and UDP, the identifier
// of an ICMP echo, and for an ICMP error the same of the packet it quotes (the answers
// to many runs' probes come from one router).
uint64_t FlowKey(std::span<const uint8_t> p) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  };
  // The IP header's length and protocol, or nothing for what is not IPv4 or IPv6 (no
  // IPv6 extension headers are looked through).
  auto header = [](std::span<const uint8_t> b) -> std::optional<std::pair<size_t, uint8_t>> {
    if (b.size() >= 20 && (b[0] >> 4) == 4) {
      const size_t ihl = 4 * size_t{static_cast<uint8_t>(b[0] & 0x0F)};
      if (ihl >= 20) return std::pair{ihl, b[9]};
    } else if (b.size() >= 40 && (b[0] >> 4) == 6) {
      return std::pair{size_t{40}, b[6]};
    }
    return std::nullopt;
  };
  // The bytes that tell flows of a protocol apart (empty when there are none or they
  // were not copied).
  auto flowBytes = [](std::span<const uint8_t> l4, uint8_t proto) {
    const bool echo = (proto == 1 && l4.size() >= 6 && (l4[0] == 0 || l4[0] == 8)) ||
                      (proto == 58 && l4.size() >= 6 && (l4[0] == 128 || l4[0] == 129));
    if (echo) return l4.subspan(4, 2);
    if ((proto == 6 || proto == 17) && l4.size() >= 4) return l4.first(4);
    return std::span<const uint8_t>();
  };
  const auto outer = header(p);
  if (!outer || outer->first > p.size()) return h;
  const uint8_t proto = outer->second;
  mix(std::span<const uint8_t>(&proto, 1));
  const auto l4 = p.subspan(outer->first);
  const bool error = (proto == 1 && !l4.empty() && l4[0] != 0 && l4[0] != 8) ||
                     (proto == 58 && !l4.empty() && l4[0] < 128);
  if (!error) {
    mix(flowBytes(l4, proto));
    return h;
  }
  if (l4.size() < 8) return h;
  const auto quoted = l4.subspan(8);
  const auto inner = header(quoted);
  if (!inner || inner->first > quoted.size()) return h;
  mix(std::span<const uint8_t>(&inner->second, 1));
  mix(flowBytes(quoted.subspan(inner->first), inner->second));
  return h;
}

// One releaser thread and its share of the held packets: it accepts each at its deadline,
// and reads the queue whenever it is awake and packets are waiting. Several releasers let
// a burst that falls due at once leave in parallel: an accept carries its packet on
// through the router and into the next namespace in the releaser's own system call, so
// one thread alone lets the last of a burst of 20 out hundreds of microseconds late.
// Hold() is called by whichever releaser is reading; Start() and Stop() by the owner.
class Releaser {
 public:
  Releaser(Queue& queue, SpinPolicy policy) : queue_(queue), policy_(policy) {}
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() {
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
  }

  // Waits on the queue socket (each readiness wakes one sleeping releaser) and on its own
  // wake-up descriptor.
  Result<void> Start(int queue_fd) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) return Fail(errors::FromErrno("set up a releaser"));
    epoll_event queue_ev{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = queue_fd}};
    epoll_event wake_ev{.events = EPOLLIN, .data = {.fd = wake_}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, queue_fd, &queue_ev) < 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_ev) < 0) {
      return Fail(errors::FromErrno("set up a releaser"));
    }
    try {
      thread_ = std::thread([this, queue_fd] { Run(queue_fd); });
    } catch (const std::system_error& e) {
      return Fail(errors::New(fmt::format("start a releaser: {}", e.what())));
    }
    return {};
  }

  void Hold(const Held& h) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      held_.push(h);
      // Woken only when the packet is due before the releaser would look again.
      wake = h.deadline - policy_.spin < wakes_at_;
      if (wake) wakes_at_ = Clock::time_point::min();
    }
    if (wake) Signal();
  }

  // Ends the thread; AcceptRemaining() then lets go of whatever is still held.
  void Stop() {
    stop_.store(true);
    Signal();
    if (thread_.joinable()) thread_.join();
  }
  template <typename Accept>
  void AcceptRemaining(Accept accept) {
    std::lock_guard lock(mu_);
    for (; !held_.empty(); held_.pop()) accept(held_.top());
  }

  const Lateness& Late() const { return late_; }
  // The error that ended the thread early, if one did.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  void Run(int queue_fd);

  Queue& queue_;
  const SpinPolicy policy_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;  // under mu_
  // When the thread looks at its packets next on its own (under mu_): min while it is
  // spinning or about to look, max while it waits with nothing held.
  Clock::time_point wakes_at_ = Clock::time_point::min();
  Lateness late_;                 // written by the thread; read once it has ended
  std::optional<Error> failure_;  // likewise
  std::thread thread_;
};

// One bound NFQUEUE queue and the releasers that hold its packets, each packet handed to
// the releaser of its flow. Not copyable; Close() (also run by the destructor) stops the
// releasers, accepts whatever is still held and unbinds, once.
class Queue {
 public:
  static Result<std::unique_ptr<Queue>> Open(uint16_t num, Clock::duration delay, SpinPolicy policy,
                                             unsigned releasers) {
    auto q = std::unique_ptr<Queue>(new Queue(delay));
    q->handle_ = nfq_open();
    if (q->handle_ == nullptr) return Fail(errors::FromErrno("nfq_open"));
    q->queue_ = nfq_create_queue(q->handle_, num, &Queue::OnPacket, q.get());
    if (q->queue_ == nullptr) {
      return Fail(errors::FromErrno(fmt::format("bind queue {} (is another helper on it?)", num)));
    }
    // The headers only: enough for the flow key of a packet and of what an ICMP error
    // quotes (IPv6: two 40-byte headers, the ICMP header, the ports or echo id).
    if (nfq_set_mode(q->queue_, NFQNL_COPY_PACKET, kCopyBytes) < 0) {
      return Fail(errors::FromErrno("set copy mode"));
    }
    if (nfq_set_queue_maxlen(q->queue_, kMaxHeld) < 0) {
      return Fail(errors::FromErrno("set queue length"));
    }
    // GSO packets are held whole instead of being segmented for us.
    nfq_set_queue_flags(q->queue_, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfnl_rcvbufsiz(nfq_nfnlh(q->handle_), 8 << 20);
    q->fd_ = nfq_fd(q->handle_);
    int one = 1;
    // Overruns show up as held packets that never get a verdict (the kernel drops them
    // when the queue is full), not as a failing read.
    setsockopt(q->fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    int flags = fcntl(q->fd_, F_GETFL);
    if (flags < 0 || fcntl(q->fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      return Fail(errors::FromErrno("set non-blocking"));
    }
    // The kernel stamps received packets only while some socket asks for stamps; this one
    // asks for as long as the helper runs, so every queued packet carries its arrival.
    q->stamps_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (q->stamps_ < 0 ||
        setsockopt(q->stamps_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0) {
      return Fail(errors::FromErrno("turn on receive stamps"));
    }
    q->verdicts_.emplace(q->fd_, num);
    for (unsigned i = 0; i < releasers; ++i) {
      q->releasers_.push_back(std::make_unique<Releaser>(*q, policy));
    }
    for (auto& r : q->releasers_) {
      if (auto started = r->Start(q->fd_); !started) return Fail(started.error());
    }
    return q;
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Close(); }

  // Stops the releasers and reports the first error that ended one early, if any.
  Result<void> Close() {
    std::optional<Error> failure;
    if (queue_ != nullptr) {
      for (auto& r : releasers_) r->Stop();
      Lateness released;
      for (auto& r : releasers_) {
        r->AcceptRemaining([this](const Held& h) { verdicts_->Accept(h.id, h.mark); });
        released.Merge(r->Late());
        if (!failure && r->Failure()) failure = r->Failure();
      }
      fmt::print(stderr,
                 "trv-delayq: {} holds; read after arrival:{}; released after deadline:{}\n",
                 packets_, read_late_.Format(), released.Format());
      if (unstamped_ > 0) {
        fmt::print(stderr,
                   "trv-delayq: {} of {} packets held a first time came without a kernel stamp\n",
                   unstamped_, packets_);
      }
      nfq_destroy_queue(queue_);
      queue_ = nullptr;
    }
    releasers_.clear();
    if (handle_ != nullptr) {
      nfq_close(handle_);
      handle_ = nullptr;
    }
    if (stamps_ >= 0) {
      close(stamps_);
      stamps_ = -1;
    }
    if (failure) return Fail(*failure);
    return {};
  }

  const Verdicts& verdicts() const { return *verdicts_; }

  // Reads every message the socket has; each queued packet goes to a releaser. Called by
  // the releasers, one at a time.
  Result<void> Drain() {
    std::lock_guard lock(read_mu_);
    for (;;) {
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR || errno == ENOBUFS) continue;
        return Fail(errors::FromErrno("read queue"));
      }
      nfq_handle_packet(handle_, buf_.data(), static_cast<int>(n));
    }
  }

 private:
  static constexpr uint32_t kMaxHeld = 65536;
  static constexpr uint32_t kCopyBytes = 96;
  // A packet this router has held carries in its mark how often it was held (the top 8
  // bits) and when it arrived (microseconds of the wall clock modulo 2^24, about 16.7 s;
  // the rest). The kernel clears the mark when a packet crosses into another namespace,
  // so both are this router's. Later holds cannot use the packet's stamp: the kernel has
  // one only for packets it stamped on receipt, and hands the time of queueing for the
  // ones that carry a sender's departure time (TCP's).
  static constexpr uint32_t kHoldsShift = 24;
  static constexpr uint32_t kHoldsMask = 0xffu << kHoldsShift;
  static constexpr uint32_t kArrivalMask = (1u << kHoldsShift) - 1;
  // A stamp further from the clock than this is not trusted (a wall-clock step).
  static constexpr Clock::duration kStampPast = std::chrono::seconds(10);
  static constexpr Clock::duration kStampFuture = std::chrono::milliseconds(1);

  explicit Queue(Clock::duration delay) : delay_(delay) {}

  // Runs inside Drain, under read_mu_.
  static int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    auto* q = static_cast<Queue*>(self);
    nfqnl_msg_packet_hdr* hdr = nfq_get_msg_packet_hdr(data);
    if (hdr == nullptr) return 0;
    ++q->packets_;
    Clock::time_point now = Clock::now();
    uint32_t mark = nfq_get_nfmark(data);
    uint32_t holds = (mark & kHoldsMask) >> kHoldsShift;
    Clock::time_point arrival = holds == 0 ? q->Arrival(data, now) : ArrivalFromMark(mark, now);
    if (holds == 0) q->read_late_.Add(now - arrival);
    holds = std::min<uint32_t>(holds + 1, kHoldsMask >> kHoldsShift);
    unsigned char* payload = nullptr;
    const int len = nfq_get_payload(data, &payload);
    const uint64_t key =
        len > 0 ? FlowKey(std::span<const uint8_t>(payload, static_cast<size_t>(len))) : 0;
    Releaser& r = *q->releasers_[key % q->releasers_.size()];
    r.Hold(
        {arrival + holds * q->delay_, q->packets_, ntohl(hdr->packet_id), MarkOf(holds, arrival)});
    return 0;
  }

  // When a packet held for the first time reached this router: its kernel receive stamp,
  // or now (the hook runs as it arrives) when it has none to trust.
  Clock::time_point Arrival(nfq_data* data, Clock::time_point now) {
    timeval tv{};
    if (nfq_get_timestamp(data, &tv) == 0) {
      Clock::time_point stamp{std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec))};
      if (stamp > now - kStampPast && stamp < now + kStampFuture) return stamp;
    }
    ++unstamped_;
    return now;
  }

  static uint32_t MarkOf(uint32_t holds, Clock::time_point arrival) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch());
    return (holds << kHoldsShift) | (static_cast<uint32_t>(us.count()) & kArrivalMask);
  }

  // The latest time not after `now` whose microseconds modulo 2^24 the mark holds.
  static Clock::time_point ArrivalFromMark(uint32_t mark, Clock::time_point now) {
    auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    uint32_t ago = (static_cast<uint32_t>(now_us.count()) - mark) & kArrivalMask;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(now_us - std::chrono::microseconds(ago)));
  }

  Clock::duration delay_;
  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  int fd_ = -1;
  int stamps_ = -1;
  std::optional<Verdicts> verdicts_;
  std::vector<std::unique_ptr<Releaser>> releasers_;
  std::mutex read_mu_;  // one reader at a time; guards what follows
  uint64_t packets_ = 0;
  uint64_t unstamped_ = 0;
  Lateness read_late_;
  std::array<char, 65536> buf_{};
};

void Releaser::Run(int queue_fd) {
  const Clock::duration allowance = policy_.window * policy_.share_pct / 100;
  Clock::time_point window_start = Clock::now();
  Clock::duration spun{};
  std::vector<Held> due;
  while (!stop_.load()) {
    const Clock::time_point now = Clock::now();
    if (now - window_start >= policy_.window) {
      window_start = now;
      spun = {};
    }
    timespec wait{};
    timespec* wait_ptr = nullptr;  // block until a packet or a wake-up
    bool spinning = false;
    {
      std::lock_guard lock(mu_);
      for (; !held_.empty() && held_.top().deadline <= now; held_.pop()) due.push_back(held_.top());
      if (!due.empty()) {
        wakes_at_ = Clock::time_point::min();
      } else if (held_.empty()) {
        wakes_at_ = Clock::time_point::max();
      } else {
        const Clock::duration stretch = spun < allowance ? policy_.spin : Clock::duration::zero();
        const Clock::duration left = held_.top().deadline - now - stretch;
        if (left > Clock::duration::zero()) {
          wakes_at_ = now + left;
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
          wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        } else {
          wakes_at_ = Clock::time_point::min();
          spinning = true;
        }
        wait_ptr = &wait;  // zero while spinning: just look
      }
    }
    if (!due.empty()) {
      for (const Held& h : due) {
        late_.Add(Clock::now() - h.deadline);
        queue_.verdicts().Accept(h.id, h.mark);
      }
      due.clear();
      continue;
    }
    std::array<epoll_event, 2> events{};
    const int n = epoll_pwait2(epoll_, events.data(), events.size(), wait_ptr, nullptr);
    if (spinning) spun += Clock::now() - now;
    if (n < 0 && errno != EINTR) {
      failure_ = errors::FromErrno("epoll_pwait2");
      kill(getpid(), SIGTERM);  // the helper ends rather than holding packets for ever
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
      } else if (events[i].data.fd == queue_fd) {
        if (auto r = queue_.Drain(); !r) {
          failure_ = r.error();
          kill(getpid(), SIGTERM);
          return;
        }
      }
    }
  }
}

int Main(std::span<char* const> args) {
  for (std::string_view a : args.subspan(1)) {
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  auto opts = ParseArgs(args);
  if (!opts) {
    fmt::print(stderr, "trv-delayq: {}\n{}", opts.error(), kUsage);
    return 2;
  }
  // The stop signals stay blocked in every thread (the releasers inherit the mask); the
  // main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Under the real-time policy a spinning helper is not preempted by ordinary work and
  // wakes on time (its timers also get no slack). It only runs while packets are held;
  // the kernel's real-time throttling keeps a share of each core for everything else.
  if (opts->realtime) {
    sched_param param{.sched_priority = 1};
    if (sched_setscheduler(0, SCHED_FIFO, &param) < 0) {
      fmt::print(stderr, "trv-delayq: no real-time policy ({}), holds may stretch under load\n",
                 errors::FromErrno().Message());
    }
  }
  auto queue = Queue::Open(opts->queue, opts->delay,
                           {opts->spin, opts->spin_share_pct, opts->spin_window}, opts->releasers);
  if (!queue) {
    fmt::print(stderr, "trv-delayq: {}\n", queue.error());
    return 1;
  }
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  fmt::print(stderr,
             "trv-delayq: queue {} bound, delay {}us, {} releasers, spin {}us, at most {}% of "
             "each {}us\n",
             opts->queue, duration_cast<microseconds>(opts->delay).count(), opts->releasers,
             duration_cast<microseconds>(opts->spin).count(), opts->spin_share_pct,
             duration_cast<microseconds>(opts->spin_window).count());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (auto closed = (*queue)->Close(); !closed) {
    fmt::print(stderr, "trv-delayq: {}\n", closed.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace trelvik::delayq

int main(int argc, char** argv) {
  return trelvik::delayq::Main(std::span<char* const>(argv, static_cast<size_t>(argc)));
}
