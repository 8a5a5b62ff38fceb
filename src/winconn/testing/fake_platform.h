// A scripted kernel for winconn::Conn in unit tests: it answers connect, the socket
// options, poll and the error-queue read from a script per TTL, and records what it was
// asked. Install() puts it in place of winconn::platform() until the guard goes. The
// sockets stay real (NewConn opens them), so their closing can be checked; descriptors
// that are not scripted sockets (the wake-up descriptor of a wait) are polled for real,
// and bind and SO_REUSEADDR are passed to the real socket too, so that the kernel's own
// rules for sharing a port apply.
// Used by one test thread at a time.
//
// A script says what answer comes and when; what poll, SO_ERROR and the error queue
// report follows from it the way Linux reports it for a connecting TCP socket with
// IP_RECVERR (checked in the lab, 4 routers, kernel 6.18):
// - established: POLLOUT, SO_ERROR 0 (POLLERR beside it while the queue holds an entry);
// - failed (an ICMP error, a reset, a failure of this host): an ICMP error is queued and
//   the poller woken first, so for a moment poll reports POLLERR alone while SO_ERROR is
//   still 0; then the kernel sets the socket's error and closes it: POLLOUT, POLLERR and
//   POLLHUP (POLLERR only while an error or a queued entry is left);
// - reading SO_ERROR clears it; reading the last queued ICMP error clears it as well.
#pragma once

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/ip.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "winconn/winconn.h"

namespace trelvik::winconn::testing {

// The control buffer of one IP_RECVERR entry as Linux x86-64 lays it out: a cmsghdr
// (SOL_IP, IP_RECVERR), a sock_extended_err and the offender's sockaddr_in.
inline std::vector<uint8_t> ErrQueueEntry(uint8_t origin, const IPAddr& offender, uint8_t type,
                                          uint8_t code, uint32_t eeErrno = EHOSTUNREACH) {
  std::vector<uint8_t> out(CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)));
  auto* c = reinterpret_cast<cmsghdr*>(out.data());
  c->cmsg_len = CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in));
  c->cmsg_level = SOL_IP;
  c->cmsg_type = IP_RECVERR;
  sock_extended_err ee{};
  ee.ee_errno = eeErrno;
  ee.ee_origin = origin;
  ee.ee_type = type;
  ee.ee_code = code;
  std::memcpy(CMSG_DATA(c), &ee, sizeof ee);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const auto a = offender.As4();
  std::memcpy(&sa.sin_addr, a.data(), 4);
  std::memcpy(CMSG_DATA(c) + sizeof ee, &sa, sizeof sa);
  return out;
}

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// How one connection attempt goes.
struct Attempt {
  // connect's errno; 0: connected at once. Any other errno than EINPROGRESS ends the
  // attempt at once, with the error queue as scripted below.
  int connectErrno = EINPROGRESS;
  // When the answer comes, counted from connect; nullopt: never (silence).
  std::optional<Duration> answerAfter = 0ms;
  // What the answer leaves. soError 0: the connection is established. Otherwise the
  // attempt failed with that errno: the queue's entries (oldest first; control bytes of
  // one entry, or recvmsg's errno; EAGAIN once it is empty) are there at the answer, the
  // socket's error and its closing follow `settleAfter` later.
  int soError = 0;
  std::vector<std::variant<std::vector<uint8_t>, int>> errQueue;
  Duration settleAfter = 0ms;
  // poll's errno once the answer is there; getsockopt(SO_ERROR)'s errno.
  int pollErrno = 0;
  int soErrorReadErrno = 0;
};

class FakePlatform {
 public:
  // The attempt for each TTL; TTLs without an entry use `fallback`.
  std::map<int, Attempt> byTTL;
  Attempt fallback;
  // setsockopt errnos by option level and name ({IPPROTO_IP, IP_TTL}).
  std::map<std::pair<int, int>, int> setOptionErrno;
  // Called inside every connect, for checks that must run while the attempt is on.
  std::function<void()> onConnect;

  // What the code under test asked for.
  struct OptionSet {
    int fd, level, name, value;
  };
  std::vector<OptionSet> optionsSet;
  std::vector<AddrPort> connects;
  // Every bind: the descriptor, the address asked for and the errno the kernel gave (0).
  struct BindCall {
    int fd;
    AddrPort local;
    int err;
  };
  std::vector<BindCall> binds;
  // Every poll call's records as passed in (revents cleared), its timeout and whether a
  // scripted socket was among them.
  struct PollCall {
    std::vector<pollfd> fds;
    int timeoutMs;
    bool withSocket;
  };
  std::vector<PollCall> pollCalls;
  std::vector<pollfd> polls;        // the scripted socket's record of each call that had one
  std::vector<int> pollTimeoutsMs;  // the timeouts of those calls
  // What poll reported for the scripted socket, per call that had one.
  std::vector<short> socketRevents;
  int errQueueReads = 0;
  int soErrorReads = 0;

  // The TTLs set, in order.
  std::vector<int> ttls() const {
    std::vector<int> out;
    for (const auto& o : optionsSet) {
      if (o.level == IPPROTO_IP && o.name == IP_TTL) out.push_back(o.value);
    }
    return out;
  }
  // How many sockets NewConn set up (each sets IP_RECVERR once).
  int socketsMade() const {
    int n = 0;
    for (const auto& o : optionsSet) n += o.level == IPPROTO_IP && o.name == IP_RECVERR;
    return n;
  }

  class Guard {
   public:
    explicit Guard(Platform saved) : saved_(std::move(saved)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { platform() = std::move(saved_); }

   private:
    Platform saved_;
  };

  [[nodiscard]] Guard Install() {
    Platform saved = platform();
    platform() =
        Platform{[this](int fd, const sockaddr* sa, socklen_t len) { return connect(fd, sa, len); },
                 [this](int fd, const sockaddr* sa, socklen_t len) { return bind(fd, sa, len); },
                 [this](int fd, int level, int name, int value) {
                   return setOption(fd, level, name, value);
                 },
                 [this](int fd, int level, int name) { return getOption(fd, level, name); },
                 [this](pollfd* fds, nfds_t n, int ms) { return poll(fds, n, ms); },
                 [this](int fd, msghdr* msg) { return recvErrQueue(fd, msg); },
                 [this](int fd) { return handshakeRTT(fd); }};
    return Guard(std::move(saved));
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct fdState {
    int ttl = 0;
    bool connecting = false;  // connect was called
    Attempt script;
    SteadyTime connectedAt{};
    size_t queued = 0;          // error-queue entries already read
    bool soErrorTaken = false;  // the socket's error was read (or cleared) after settling
    int polls = 0;
    bool stamps = false;  // software receive stamps asked for (SO_TIMESTAMPING)
  };
  static constexpr int kMaxPollsPerSocket = 100;

  fdState& state(int fd) { return fds_[fd]; }

  static bool isSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  }
  // The scripted socket behind fd, if it is one.
  fdState* scripted(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.connecting || !isSocket(fd)) return nullptr;
    return &it->second;
  }

  static std::optional<SteadyTime> answerAt(const fdState& s) {
    if (s.script.connectErrno != EINPROGRESS) return s.connectedAt;
    if (!s.script.answerAfter) return std::nullopt;
    return s.connectedAt + *s.script.answerAfter;
  }
  static bool answered(const fdState& s, SteadyTime now) {
    const auto at = answerAt(s);
    return at && now >= *at;
  }
  static bool settled(const fdState& s, SteadyTime now) {
    const auto at = answerAt(s);
    return at && now >= *at + s.script.settleAfter;
  }
  // The socket's pending error (sk_err).
  static int pendingError(const fdState& s, SteadyTime now) {
    if (s.script.soError == 0 || !settled(s, now) || s.soErrorTaken) return 0;
    return s.script.soError;
  }
  static bool queueNonEmpty(const fdState& s, SteadyTime now) {
    return answered(s, now) && s.queued < s.script.errQueue.size();
  }
  // What the kernel's poll reports for the socket, before masking with the events asked.
  static short pollMask(const fdState& s, SteadyTime now) {
    if (!answered(s, now)) return 0;
    const short err = pendingError(s, now) != 0 || queueNonEmpty(s, now) ? POLLERR : 0;
    if (s.script.soError == 0) return static_cast<short>(POLLOUT | err);  // established
    if (!settled(s, now)) return err;  // still connecting: only a queued error shows
    return static_cast<short>(POLLOUT | POLLHUP | err);
  }
  // When the socket's poll report changes next, if it does.
  static std::optional<SteadyTime> nextChange(const fdState& s, SteadyTime now) {
    const auto at = answerAt(s);
    if (!at) return std::nullopt;
    if (now < *at) return *at;
    if (now < *at + s.script.settleAfter) return *at + s.script.settleAfter;
    return std::nullopt;
  }
  static bool isICMPEntry(const std::variant<std::vector<uint8_t>, int>& entry) {
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&entry);
    if (bytes == nullptr || bytes->size() < CMSG_LEN(sizeof(sock_extended_err))) return false;
    sock_extended_err ee;
    std::memcpy(&ee, bytes->data() + CMSG_LEN(0), sizeof ee);
    return ee.ee_origin == SO_EE_ORIGIN_ICMP;
  }

  Result<void> setOption(int fd, int level, int name, int value) {
    optionsSet.push_back({fd, level, name, value});
    if (auto it = setOptionErrno.find({level, name}); it != setOptionErrno.end()) {
      return Fail(errors::FromErrno(it->second));
    }
    if (level == SOL_SOCKET && name == SO_REUSEADDR &&
        ::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return Fail(errors::FromErrno());
    }
    if (level == IPPROTO_IP && name == IP_RECVERR) fds_[fd] = fdState{};  // a new socket
    if (level == IPPROTO_IP && name == IP_TTL) state(fd).ttl = value;
    if (level == SOL_SOCKET && name == SO_TIMESTAMPING) {
      state(fd).stamps =
          (value & SOF_TIMESTAMPING_RX_SOFTWARE) != 0 && (value & SOF_TIMESTAMPING_SOFTWARE) != 0;
    }
    return {};
  }

  // What TCP_INFO reports for the handshake: the time to the answer, in whole
  // microseconds, once established; zero before.
  Result<Duration> handshakeRTT(int fd) {
    const fdState& s = state(fd);
    const auto at = answerAt(s);
    if (s.script.soError != 0 || !at || !answered(s, Clock::now())) return Duration::zero();
    return std::chrono::floor<std::chrono::microseconds>(*at - s.connectedAt);
  }

  Result<void> bind(int fd, const sockaddr* sa, socklen_t len) {
    const int err = ::bind(fd, sa, len) == 0 ? 0 : errno;
    binds.push_back({fd, AddrPort::FromSockaddr(sa, len).value_or(AddrPort()), err});
    if (err != 0) return Fail(errors::FromErrno(err));
    return {};
  }

  Result<void> connect(int fd, const sockaddr* sa, socklen_t len) {
    connects.push_back(AddrPort::FromSockaddr(sa, len).value_or(AddrPort()));
    fdState& s = state(fd);
    auto it = byTTL.find(s.ttl);
    s.script = it != byTTL.end() ? it->second : fallback;
    s.connecting = true;
    s.connectedAt = Clock::now();
    if (onConnect) onConnect();
    if (s.script.connectErrno != 0) return Fail(errors::FromErrno(s.script.connectErrno));
    return {};
  }

  Result<int> poll(pollfd* fds, nfds_t n, int timeoutMs) {
    PollCall call{{fds, fds + n}, timeoutMs, false};
    for (auto& p : call.fds) p.revents = 0;
    fdState* sock = nullptr;
    size_t sockAt = 0;
    for (nfds_t i = 0; i < n; ++i) {
      if (fdState* s = scripted(fds[i].fd)) {
        sock = s;
        sockAt = i;
        call.withSocket = true;
        polls.push_back(call.fds[i]);
        pollTimeoutsMs.push_back(timeoutMs);
      }
    }
    pollCalls.push_back(call);
    // Keeps a test bounded even when the code under test never stops polling.
    if (sock != nullptr && ++sock->polls > kMaxPollsPerSocket) {
      return Fail(errors::FromErrno(ELOOP));
    }
    // The others, polled for real; the scripted socket takes no part.
    std::vector<pollfd> others;
    for (nfds_t i = 0; i < n; ++i) {
      if (sock == nullptr || i != sockAt) others.push_back(fds[i]);
    }
    const auto start = Clock::now();
    const std::optional<SteadyTime> until =
        timeoutMs < 0 ? std::nullopt
                      : std::optional<SteadyTime>(start + std::chrono::milliseconds(timeoutMs));
    for (;;) {
      const auto now = Clock::now();
      int ready = 0;
      short sockRevents = 0;
      if (sock != nullptr) {
        if (sock->script.pollErrno != 0 && answered(*sock, now)) {
          return Fail(errors::FromErrno(sock->script.pollErrno));
        }
        sockRevents =
            static_cast<short>(pollMask(*sock, now) & (fds[sockAt].events | POLLERR | POLLHUP));
        ready += sockRevents != 0;
      }
      // How long the real wait may last: up to the timeout or the socket's next change.
      std::optional<SteadyTime> wakeAt = until;
      if (sock != nullptr && sockRevents == 0) {
        if (const auto next = nextChange(*sock, now); next && (!wakeAt || *next < *wakeAt)) {
          wakeAt = next;
        }
      }
      int waitMs = -1;
      if (ready > 0 || (wakeAt && *wakeAt <= now)) {
        waitMs = 0;
      } else if (wakeAt) {
        waitMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count());
      }
      for (auto& p : others) p.revents = 0;
      int got = 0;
      if (!others.empty()) {
        got = ::poll(others.data(), others.size(), waitMs);
        if (got < 0) return Fail(errors::FromErrno());
      } else if (waitMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      } else if (waitMs < 0) {
        return Fail(errors::FromErrno(EDEADLK));  // would wait forever on nothing
      }
      if (ready + got > 0 || (until && Clock::now() >= *until)) {
        if (sock != nullptr && ready == 0 && got > 0) {
          // Woken by another descriptor: report the socket as it is at this moment.
          sockRevents = static_cast<short>(pollMask(*sock, Clock::now()) &
                                           (fds[sockAt].events | POLLERR | POLLHUP));
          ready = sockRevents != 0;
        }
        size_t k = 0;
        for (nfds_t i = 0; i < n; ++i) {
          if (sock != nullptr && i == sockAt) {
            fds[i].revents = sockRevents;
          } else {
            fds[i].revents = others[k++].revents;
          }
        }
        if (sock != nullptr) socketRevents.push_back(sockRevents);
        return ready + got;
      }
    }
  }

  Result<int> getOption(int fd, int level, int name) {
    if (level != SOL_SOCKET || name != SO_ERROR) return Fail(errors::FromErrno(ENOPROTOOPT));
    ++soErrorReads;
    fdState& s = state(fd);
    if (s.script.soErrorReadErrno != 0) return Fail(errors::FromErrno(s.script.soErrorReadErrno));
    const int err = pendingError(s, Clock::now());
    if (err != 0) s.soErrorTaken = true;  // reading SO_ERROR clears it
    return err;
  }

  Result<size_t> recvErrQueue(int fd, msghdr* msg) {
    ++errQueueReads;
    fdState& s = state(fd);
    const auto now = Clock::now();
    if (!queueNonEmpty(s, now)) return Fail(errors::FromErrno(EAGAIN));
    const auto& entry = s.script.errQueue[s.queued++];
    // Taking the last queued ICMP error clears the socket's error, if it is set by then.
    bool icmpLeft = false;
    for (size_t i = s.queued; i < s.script.errQueue.size(); ++i) {
      icmpLeft = icmpLeft || isICMPEntry(s.script.errQueue[i]);
    }
    if (isICMPEntry(entry) && !icmpLeft && settled(s, now)) s.soErrorTaken = true;
    if (const int* e = std::get_if<int>(&entry)) return Fail(errors::FromErrno(*e));
    const auto& bytes = std::get<std::vector<uint8_t>>(entry);
    std::vector<uint8_t> control = bytes;
    if (s.stamps) appendStamp(control, *answerAt(s));
    if (control.size() > msg->msg_controllen) return Fail(errors::FromErrno(EMSGSIZE));
    std::memcpy(msg->msg_control, control.data(), control.size());
    msg->msg_controllen = control.size();
    msg->msg_flags = MSG_ERRQUEUE;
    return size_t{0};
  }

  // Adds the SCM_TIMESTAMPING entry Linux puts beside a queued error when the socket
  // asked for software receive stamps: the error's arrival, on CLOCK_REALTIME.
  static void appendStamp(std::vector<uint8_t>& control, SteadyTime arrived) {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived);
    const int64_t ns = int64_t{real.tv_sec} * 1'000'000'000 + real.tv_nsec - age.count();
    const timespec stamps[3] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {}, {}};
    const size_t at = control.size();
    control.resize(at + CMSG_SPACE(sizeof stamps));
    auto* c = reinterpret_cast<cmsghdr*>(control.data() + at);
    c->cmsg_len = CMSG_LEN(sizeof stamps);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TIMESTAMPING;
    std::memcpy(CMSG_DATA(c), stamps, sizeof stamps);
  }

  std::map<int, fdState> fds_;
};

}  // namespace trelvik::winconn::testing
