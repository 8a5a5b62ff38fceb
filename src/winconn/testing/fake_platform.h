// A scripted kernel for winconn::Conn in unit tests: it answers connect, the socket
// options, poll and the error-queue read from a script per TTL, and records what it was
// asked. Install() puts it in place of winconn::platform() until the guard goes. The
// sockets stay real (NewConn opens them), so their closing can be checked. Used by one
// test thread at a time.
#pragma once

#include <arpa/inet.h>
#include <linux/errqueue.h>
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
  // connect's errno; 0: connected at once.
  int connectErrno = EINPROGRESS;
  // Polls that time out (each sleeps its full timeout) before the socket turns ready;
  // -1: it never does.
  int timeouts = 0;
  // How long the ready poll takes: the answer's travel time.
  Duration answerAfter = 0ms;
  // The ready poll's revents, or its errno when pollErrno is set.
  short revents = POLLOUT;
  int pollErrno = 0;
  // SO_ERROR after the poll, or getsockopt's errno when soErrorReadErrno is set.
  int soError = 0;
  int soErrorReadErrno = 0;
  // The error queue, oldest first: control bytes of one entry, or recvmsg's errno.
  // EAGAIN follows once it is empty.
  std::vector<std::variant<std::vector<uint8_t>, int>> errQueue;
};

class FakePlatform {
 public:
  // The attempt for each TTL; TTLs without an entry use `fallback`.
  std::map<int, Attempt> byTTL;
  Attempt fallback;
  // setsockopt errnos by option name (IP_RECVERR, IP_TTL).
  std::map<int, int> setOptionErrno;
  // Called inside every connect, for checks that must run while the attempt is on.
  std::function<void()> onConnect;

  // What the code under test asked for.
  struct OptionSet {
    int fd, level, name, value;
  };
  std::vector<OptionSet> optionsSet;
  std::vector<AddrPort> connects;
  std::vector<pollfd> polls;  // as passed in, revents cleared
  std::vector<int> pollTimeoutsMs;
  int errQueueReads = 0;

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
                 [this](int fd, int level, int name, int value) {
                   return setOption(fd, level, name, value);
                 },
                 [this](int fd, int level, int name) { return getOption(fd, level, name); },
                 [this](pollfd* fds, nfds_t n, int ms) { return poll(fds, n, ms); },
                 [this](int fd, msghdr* msg) { return recvErrQueue(fd, msg); }};
    return Guard(std::move(saved));
  }

 private:
  struct fdState {
    int ttl = 0;
    Attempt script;
    int timeoutsLeft = 0;
    size_t queued = 0;  // error-queue entries already read
    int polls = 0;
  };
  static constexpr int kMaxPollsPerSocket = 100;

  fdState& state(int fd) { return fds_[fd]; }

  Result<void> setOption(int fd, int level, int name, int value) {
    optionsSet.push_back({fd, level, name, value});
    if (auto it = setOptionErrno.find(name); it != setOptionErrno.end()) {
      return Fail(errors::FromErrno(it->second));
    }
    if (level == IPPROTO_IP && name == IP_RECVERR) fds_[fd] = fdState{};  // a new socket
    if (level == IPPROTO_IP && name == IP_TTL) state(fd).ttl = value;
    return {};
  }

  Result<void> connect(int fd, const sockaddr* sa, socklen_t len) {
    connects.push_back(AddrPort::FromSockaddr(sa, len).value_or(AddrPort()));
    fdState& s = state(fd);
    auto it = byTTL.find(s.ttl);
    s.script = it != byTTL.end() ? it->second : fallback;
    s.timeoutsLeft = s.script.timeouts;
    if (onConnect) onConnect();
    if (s.script.connectErrno != 0) return Fail(errors::FromErrno(s.script.connectErrno));
    return {};
  }

  Result<int> poll(pollfd* fds, nfds_t n, int timeoutMs) {
    pollfd asked = fds[0];
    asked.revents = 0;
    polls.push_back(asked);
    pollTimeoutsMs.push_back(timeoutMs);
    if (n != 1) return Fail(errors::FromErrno(EINVAL));
    fdState& s = state(fds[0].fd);
    // Keeps a test bounded even when the code under test never stops polling.
    if (++s.polls > kMaxPollsPerSocket) return Fail(errors::FromErrno(ELOOP));
    if (s.timeoutsLeft != 0) {
      if (s.timeoutsLeft > 0) --s.timeoutsLeft;
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return 0;
    }
    std::this_thread::sleep_for(s.script.answerAfter);
    if (s.script.pollErrno != 0) return Fail(errors::FromErrno(s.script.pollErrno));
    fds[0].revents = s.script.revents;
    return 1;
  }

  Result<int> getOption(int fd, int level, int name) {
    if (level != SOL_SOCKET || name != SO_ERROR) return Fail(errors::FromErrno(ENOPROTOOPT));
    const fdState& s = state(fd);
    if (s.script.soErrorReadErrno != 0) return Fail(errors::FromErrno(s.script.soErrorReadErrno));
    return s.script.soError;
  }

  Result<size_t> recvErrQueue(int fd, msghdr* msg) {
    ++errQueueReads;
    fdState& s = state(fd);
    if (s.queued >= s.script.errQueue.size()) return Fail(errors::FromErrno(EAGAIN));
    const auto& entry = s.script.errQueue[s.queued++];
    if (const int* e = std::get_if<int>(&entry)) return Fail(errors::FromErrno(*e));
    const auto& bytes = std::get<std::vector<uint8_t>>(entry);
    if (bytes.size() > msg->msg_controllen) return Fail(errors::FromErrno(EMSGSIZE));
    std::memcpy(msg->msg_control, bytes.data(), bytes.size());
    msg->msg_controllen = bytes.size();
    msg->msg_flags = MSG_ERRQUEUE;
    return size_t{0};
  }

  std::map<int, fdState> fds_;
};

}  // namespace trelvik::winconn::testing
