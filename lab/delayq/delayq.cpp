// trv-delayq: holds every packet of one NFQUEUE queue for a fixed time, then accepts it.
// The lab's routers send each link's traffic through it to get a predictable per-link
// delay on a kernel without netem. One single-threaded process per queue; lab/netlab
// starts it inside a router namespace and ends it by pid.
//
// Timing: a hold is counted from the kernel's receive stamp of the packet (the time it
// reached this router), not from when the helper got round to reading it, so the helper's
// own wake-up latency and the machine's load do not lengthen the link: a lone ping and a
// burst of probes see the same delay. A packet this router holds a second time (held on
// arrival and again on its way out, or twice on arrival when the router answers it
// itself) carries the count of its holds and its arrival in its mark and leaves at its
// arrival plus that many delays.
//
// Release: the last stretch of each hold (--spin) is spun on the clock, reading the queue
// socket meanwhile, because a wake-up from a sleep comes 100-300 us late on the lab's
// virtual machines; the rest is slept in ppoll, and with nothing held the helper blocks
// and costs no CPU. Under heavy traffic the spins would join up and, at real-time
// priority, take the CPU from everything else, so a helper spins at most a share of
// each window (--spin-share, --spin-window: 5% of 20 ms) and sleeps to its deadlines
// past it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/errors.h"

namespace trelvik::delayq {
namespace {

// The kernel stamps received packets with the wall clock, so holds are timed on it too.
using Clock = std::chrono::system_clock;

constexpr std::string_view kUsage =
    "usage: trv-delayq --queue N --delay D [--spin D] [--spin-share P] [--spin-window D]\n"
    "                  [--sched fifo|other]\n"
    "  holds each packet of NFQUEUE queue N for D from its arrival, then accepts it.\n"
    "  D: <integer>[us|ms|s] (no unit: ms). --spin: the last stretch of a hold that is\n"
    "  spun rather than slept (default 300us). --spin-share: the percentage of each\n"
    "  --spin-window (default 20ms) the helper may spin (default 5); past it, holds are\n"
    "  slept to their end until the next window. --sched: fifo (default) runs under the\n"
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

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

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

// One bound NFQUEUE queue and the packets it holds. Not copyable; Close() (also run by
// the destructor) accepts whatever is still held and unbinds, once.
class Queue {
 public:
  static Result<std::unique_ptr<Queue>> Open(uint16_t num, Clock::duration delay) {
    auto q = std::unique_ptr<Queue>(new Queue(delay));
    q->handle_ = nfq_open();
    if (q->handle_ == nullptr) return Fail(errors::FromErrno("nfq_open"));
    q->queue_ = nfq_create_queue(q->handle_, num, &Queue::OnPacket, q.get());
    if (q->queue_ == nullptr) {
      return Fail(errors::FromErrno(fmt::format("bind queue {} (is another helper on it?)", num)));
    }
    // Metadata only: the verdict needs the packet id, never the bytes.
    if (nfq_set_mode(q->queue_, NFQNL_COPY_META, 0) < 0) {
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
    return q;
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Close(); }

  void Close() {
    if (queue_ != nullptr) {
      while (!held_.empty()) Release(/*due=*/false);
      fmt::print(stderr,
                 "trv-delayq: {} holds; read after arrival:{}; released after deadline:{}\n",
                 packets_, read_late_.Format(), release_late_.Format());
      if (unstamped_ > 0) {
        fmt::print(stderr,
                   "trv-delayq: {} of {} packets held a first time came without a kernel stamp\n",
                   unstamped_, packets_);
      }
      nfq_destroy_queue(queue_);
      queue_ = nullptr;
    }
    if (handle_ != nullptr) {
      nfq_close(handle_);
      handle_ = nullptr;
    }
    if (stamps_ >= 0) {
      close(stamps_);
      stamps_ = -1;
    }
  }

  // Serves the queue until a stop signal arrives. `unblocked` is the signal mask in
  // which the stop signals are deliverable; outside ppoll they stay blocked.
  Result<void> Run(Clock::duration spin, unsigned spin_share_pct, Clock::duration window,
                   const sigset_t& unblocked) {
    const Clock::duration allowance = window * spin_share_pct / 100;
    Clock::time_point window_start = Clock::now();
    Clock::duration spun{};
    Clock::time_point spinning_since{};  // zero while not spinning
    while (g_stop == 0) {
      Clock::time_point now = Clock::now();
      if (spinning_since != Clock::time_point{}) spun += now - spinning_since;
      spinning_since = {};
      if (now - window_start >= window) {
        window_start = now;
        spun = {};
      }
      while (!held_.empty() && held_.top().deadline <= now) Release(/*due=*/true);
      timespec wait{};
      timespec* wait_ptr = nullptr;  // block until a packet or a signal
      if (!held_.empty()) {
        Clock::duration stretch = spun < allowance ? spin : Clock::duration::zero();
        Clock::duration left = held_.top().deadline - now - stretch;
        if (left > Clock::duration::zero()) {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
          wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        } else {
          spinning_since = now;
        }
        wait_ptr = &wait;  // zero while spinning: just look
      }
      pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
      int n = ppoll(&pfd, 1, wait_ptr, &unblocked);
      if (n < 0 && errno != EINTR) return Fail(errors::FromErrno("ppoll"));
      if (n > 0) {
        if (auto r = Drain(); !r) return r;
      }
    }
    return {};
  }

 private:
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
  static constexpr uint32_t kMaxHeld = 65536;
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
    q->held_.push(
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

  // Reads every message the socket has; each queued packet joins held_.
  Result<void> Drain() {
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

  // Accepts the packet that is due first. `due`: its hold is over (the release counts in
  // the lateness figures); not when the helper ends early.
  void Release(bool due) {
    Held h = held_.top();
    held_.pop();
    if (due) release_late_.Add(Clock::now() - h.deadline);
    // A packet can vanish while held (its device went away); the kernel then answers
    // ENOENT, which is not our failure.
    if (nfq_set_verdict2(queue_, h.id, NF_ACCEPT, h.mark, 0, nullptr) < 0 && errno != ENOENT) {
      fmt::print(stderr, "trv-delayq: verdict for packet {}: {}\n", h.id,
                 errors::FromErrno().Message());
    }
  }

  Clock::duration delay_;
  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  int fd_ = -1;
  int stamps_ = -1;
  uint64_t packets_ = 0;
  uint64_t unstamped_ = 0;
  Lateness read_late_;
  Lateness release_late_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
  std::array<char, 65536> buf_{};
};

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
  // The stop signals stay blocked except inside ppoll, so none is lost between a check
  // of g_stop and the wait.
  sigset_t stop_signals;
  sigset_t unblocked;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
  sigdelset(&unblocked, SIGTERM);
  sigdelset(&unblocked, SIGINT);
  sigdelset(&unblocked, SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);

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
  auto queue = Queue::Open(opts->queue, opts->delay);
  if (!queue) {
    fmt::print(stderr, "trv-delayq: {}\n", queue.error());
    return 1;
  }
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  fmt::print(stderr,
             "trv-delayq: queue {} bound, delay {}us, spin {}us, at most {}% of each {}us\n",
             opts->queue, duration_cast<microseconds>(opts->delay).count(),
             duration_cast<microseconds>(opts->spin).count(), opts->spin_share_pct,
             duration_cast<microseconds>(opts->spin_window).count());
  auto run = (*queue)->Run(opts->spin, opts->spin_share_pct, opts->spin_window, unblocked);
  (*queue)->Close();
  if (!run) {
    fmt::print(stderr, "trv-delayq: {}\n", run.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace trelvik::delayq

int main(int argc, char** argv) {
  return trelvik::delayq::Main(std::span<char* const>(argv, static_cast<size_t>(argc)));
}
