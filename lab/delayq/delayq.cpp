// trv-delayq: holds every packet of one NFQUEUE queue for a fixed time, then accepts it,
// in arrival order. The lab's routers send each link's traffic through it to get a
// predictable per-link delay on a kernel without netem. One single-threaded process per
// queue; lab/netlab starts it inside a router namespace and ends it by pid.
//
// Timing: while packets are held the loop spins on the clock (and keeps reading the
// queue socket), so a packet leaves within tens of microseconds of its deadline; with
// nothing held it blocks in ppoll and costs no CPU. A hold longer than the spin budget
// is slept through first and only its last stretch is spun.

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

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/errors.h"

namespace trelvik::delayq {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: trv-delayq --queue N --delay D [--spin D] [--sched fifo|other]\n"
    "  holds each packet of NFQUEUE queue N for D, then accepts it, in order.\n"
    "  D: <integer>[us|ms|s] (no unit: ms). --spin: the last stretch of a hold that is\n"
    "  spun rather than slept (default 100us). --sched: fifo (default) runs under the\n"
    "  real-time policy so a busy machine does not stretch the holds, falling back to\n"
    "  other when not permitted. Ends on SIGTERM, SIGINT or SIGHUP.\n";

struct Options {
  uint16_t queue = 0;
  Clock::duration delay{};
  // Long enough to cover a real-time wake-up from ppoll; a longer spin takes the CPU
  // from everything else whenever the lab carries much traffic (a helper spins from
  // the first packet it holds).
  Clock::duration spin = std::chrono::microseconds(100);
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
    } else if (flag == "--sched") {
      if (value != "fifo" && value != "other") {
        return Fail(errors::New(fmt::format("bad --sched {:?}: want fifo or other", value)));
      }
      opts.realtime = value == "fifo";
    } else if (flag == "--delay" || flag == "--spin") {
      auto d = ParseDelay(value);
      if (!d) return Fail(errors::Wrap(flag, d.error()));
      (flag == "--delay" ? opts.delay : opts.spin) = *d;
      have_delay = have_delay || flag == "--delay";
    } else {
      return Fail(errors::New(fmt::format("unknown flag {:?}", flag)));
    }
  }
  if (!have_queue || !have_delay) return Fail(errors::New("--queue and --delay are required"));
  return opts;
}

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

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
    return q;
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Close(); }

  void Close() {
    if (queue_ != nullptr) {
      while (!held_.empty()) Release();
      nfq_destroy_queue(queue_);
      queue_ = nullptr;
    }
    if (handle_ != nullptr) {
      nfq_close(handle_);
      handle_ = nullptr;
    }
  }

  // Serves the queue until a stop signal arrives. `unblocked` is the signal mask in
  // which the stop signals are deliverable; outside ppoll they stay blocked.
  Result<void> Run(Clock::duration spin, const sigset_t& unblocked) {
    while (g_stop == 0) {
      Clock::time_point now = Clock::now();
      while (!held_.empty() && held_.front().deadline <= now) Release();
      timespec wait{};
      timespec* wait_ptr = nullptr;  // block until a packet or a signal
      if (!held_.empty()) {
        Clock::duration left = held_.front().deadline - now - spin;
        if (left > Clock::duration::zero()) {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
          wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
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
    uint32_t id;
    Clock::time_point deadline;
  };
  static constexpr uint32_t kMaxHeld = 65536;

  explicit Queue(Clock::duration delay) : delay_(delay) {}

  static int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    auto* q = static_cast<Queue*>(self);
    nfqnl_msg_packet_hdr* hdr = nfq_get_msg_packet_hdr(data);
    if (hdr == nullptr) return 0;
    q->held_.push_back({ntohl(hdr->packet_id), Clock::now() + q->delay_});
    return 0;
  }

  // Reads every message the socket has; each queued packet joins the back of held_.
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

  void Release() {
    uint32_t id = held_.front().id;
    held_.pop_front();
    // A packet can vanish while held (its device went away); the kernel then answers
    // ENOENT, which is not our failure.
    if (nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr) < 0 && errno != ENOENT) {
      fmt::print(stderr, "trv-delayq: verdict for packet {}: {}\n", id,
                 errors::FromErrno().Message());
    }
  }

  Clock::duration delay_;
  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  int fd_ = -1;
  std::deque<Held> held_;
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
  fmt::print(stderr, "trv-delayq: queue {} bound, delay {}us, spin {}us\n", opts->queue,
             std::chrono::duration_cast<std::chrono::microseconds>(opts->delay).count(),
             std::chrono::duration_cast<std::chrono::microseconds>(opts->spin).count());
  auto run = (*queue)->Run(opts->spin, unblocked);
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
