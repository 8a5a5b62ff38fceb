// One TTL-limited TCP connection attempt through an ordinary socket, for the socket-based
// TCP SYN method: no raw socket, no capture, no privilege. A Conn owns one non-blocking
// IPv4 or IPv6 stream socket and serves one attempt; it is used by one thread. A PortHold
// keeps one local port for a run's attempts, so that all of them are one flow. The
// platform calls both make sit behind a process-wide table that tests replace; the table
// is set before any run starts and only read afterwards.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/ip.h"
#include "winconn/handshake_tap.h"

namespace trelvik::winconn {

// The calls a Conn makes on its socket. Each reports a failure as the errno, an
// errors::ErrnoError (connect's EINPROGRESS included).
struct Platform {
  // connect(2).
  std::function<Result<void>(int fd, const sockaddr* addr, socklen_t len)> Connect;
  // bind(2).
  std::function<Result<void>(int fd, const sockaddr* addr, socklen_t len)> Bind;
  // setsockopt(2) of one int.
  std::function<Result<void>(int fd, int level, int name, int value)> SetIntOption;
  // getsockopt(2) of one int.
  std::function<Result<int>(int fd, int level, int name)> GetIntOption;
  // poll(2): the number of ready descriptors, 0 when the time ran out. Besides the
  // attempt's socket the records may hold descriptors of this process's own (the wake-up
  // descriptor that ends a wait early).
  std::function<Result<int>(pollfd* fds, nfds_t count, int timeoutMs)> Poll;
  // recvmsg(2) of one entry of the socket's error queue (MSG_ERRQUEUE, never blocking);
  // fills msg's control buffer and msg_controllen. EAGAIN when the queue is empty.
  std::function<Result<size_t>(int fd, msghdr* msg)> RecvErrQueue;
  // The kernel's own measure of an established connection's handshake: TCP_INFO's
  // tcpi_rtt, from the SYN leaving to the SYN-ACK being processed (microseconds; zero
  // when the kernel took no sample, e.g. after a retransmitted SYN).
  std::function<Result<Duration>(int fd)> HandshakeRTT;
};

// The real system calls.
Platform RealPlatform();
// The table every Conn uses; initialised to RealPlatform(). Replace it only while no
// Conn is in use (tests, before their runs).
Platform& platform();

// What one connection attempt learned.
struct Hop {
  // The router's 4 address bytes when an ICMP error ended the attempt; the target
  // address as given when the connection was established; empty when nothing answered.
  std::vector<uint8_t> IP;
  // When the answer arrived: the kernel's receive stamp of the ICMP error; for an
  // established connection the tap's stamp of the SYN-ACK, else the SYN's send time plus
  // the kernel's handshake RTT; else the clock when the answer was seen. The zero time
  // point when nothing answered.
  SteadyTime At{};
  // The ICMP error's type and code; 0 unless a router answered.
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
  // When the SYN left: the tap's stamp of it where the connection has a tap that saw it,
  // else the clock read right before connect; zero when nothing answered. The hop's RTT
  // is At - Sent.
  SteadyTime Sent{};
  // Whether an ICMP error (from the socket's error queue) ended the attempt.
  bool ICMP = false;
};

// How a run uses a connection, so that tests can script one. An attempt is started by
// Connect and ended by Wait; one attempt per connection.
class ConnWrapper {
 public:
  virtual ~ConnWrapper() = default;
  // Closes the socket; acts once, however often called.
  virtual void Close() = 0;
  // Starts connecting to targetIP:port (IPv4 or IPv4-mapped IPv6 on an IPv4 socket, IPv6
  // on an IPv6 one) and returns at once.
  // Whatever becomes of the attempt, a connect that fails at once included, Wait reports.
  virtual void Connect(std::span<const uint8_t> targetIP, uint16_t port) = 0;
  // Waits up to `timeout` for the attempt Connect started to end. No answer within the
  // timeout is no error: an empty Hop, and the attempt stays under way (a later Wait may
  // still see its end). When `ctx` ends first (or has ended already) the wait stops at
  // once and the result is ctx's error (ErrCanceled() or ErrDeadlineExceeded()). Once it
  // has returned an answered hop or an error the attempt is over.
  virtual Result<Hop> Wait(const ContextPtr& ctx, Duration timeout) = 0;
  // One whole attempt: Connect and one Wait of `timeout`; when `ctx` has ended already,
  // ctx's error and no attempt.
  Result<Hop> GetHop(const ContextPtr& ctx, Duration timeout, std::span<const uint8_t> targetIP,
                     uint16_t port);
  // GetHop bound to no caller's cancellation.
  Result<Hop> GetHop(Duration timeout, std::span<const uint8_t> targetIP, uint16_t port) {
    return GetHop(Background(), timeout, targetIP, port);
  }
  // Sets the IP time-to-live of the attempt's packets. A negative TTL is refused.
  virtual Result<void> SetTTL(int ttl) = 0;
};

class Conn final : public ConnWrapper {
 public:
  Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  void Close() override { Socket.Close(); }
  void Connect(std::span<const uint8_t> targetIP, uint16_t port) override;
  // The attempt is over once the socket reports POLLOUT, POLLERR or POLLHUP. An ICMP
  // error queued on the socket (IP_RECVERR) names the hop whatever errno the kernel
  // made of it (time exceeded, any destination unreachable, parameter problem); the
  // target counts as reached only when the socket is writable without any error; any
  // other failure (a reset from the target, a failure of this host) is an error. A Wait
  // with no attempt under way is an error.
  Result<Hop> Wait(const ContextPtr& ctx, Duration timeout) override;
  Result<void> SetTTL(int ttl) override;
  // Times the attempt on `tap`'s stamps of its SYN and the target's SYN-ACK; nullptr (the
  // default) keeps the clock before connect and the kernel's handshake RTT. The tap
  // must outlive the attempt. It reads the real socket's port, so scripted platforms
  // leave it unset.
  void UseTap(HandshakeTap* tap) { tap_ = tap; }

  // The socket; invalid once closed.
  UniqueFd Socket;

 private:
  friend Result<Conn> NewConn(bool ipv6, std::optional<AddrPort> from);
  // The ICMP error that ended the attempt, as the socket's error queue reports it.
  struct icmpErrorInfo {
    std::vector<uint8_t> source;  // 4 bytes, or 16 on an IPv6 socket
    uint8_t type = 0;
    uint8_t code = 0;
    std::optional<SteadyTime> received;  // the kernel's receive stamp, when there is one
  };
  // An IPv6 socket (IPV6_RECVERR, hop limits, ICMPv6 errors).
  bool ipv6_ = false;
  // Between Connect and the attempt's end.
  bool attempting_ = false;
  // The address the attempt connects to, as given.
  std::vector<uint8_t> target_;
  // The attempt's outcome when connect itself decided it (connected or failed at once).
  std::optional<Result<Hop>> early_;
  // When the attempt's connect was called (the clock right before it).
  SteadyTime sent_{};
  HandshakeTap* tap_ = nullptr;
  // The attempt's local port, once connect has picked it (read only with a tap).
  uint16_t localPort_ = 0;
  // Whether the attempt ended established (its At came from the handshake).
  bool established_ = false;
  // A parameter problem ended the attempt: it names no hop, and nothing else can answer
  // the attempt now; its waits run out empty.
  bool spent_ = false;
  // The kernel's handshake RTT of an established attempt; zero without its sample.
  Duration handshakeRTT_{};

  // Wait's wait on the socket: what ended the attempt, or an empty Hop when `timeout`
  // passed first; without the send time, which Wait adds to an answered hop.
  Result<Hop> waitForEnd(const ContextPtr& ctx, Duration timeout);
  // The hop of an established connection.
  Hop established(std::span<const uint8_t> targetIP);
  // Puts the tap's stamps of the attempt into an answered hop (see Hop::Sent and At).
  void applyTap(Hop& hop);

  // Starts the attempt; the connect result unchanged (EINPROGRESS normally).
  Result<void> sendConnect(std::span<const uint8_t> targetIP, uint16_t port);
  // Waits until the socket reports the attempt's end (POLLOUT, POLLERR or POLLHUP) and
  // returns what poll reported; or, once `ctx` ends or its deadline passes, a
  // common::CanceledError "poll canceled". `wake` becomes readable when ctx ends, so
  // the wait is one poll(2) call, not a series of steps.
  Result<short> poll(const ContextPtr& ctx, int wake);
  // One poll(2) call.
  Result<int> pollOnce(pollfd* fds, nfds_t count, int timeoutMs);
  // The socket's pending error (SO_ERROR) as an ErrnoError; nothing when there is none.
  // Reading it clears it.
  Result<void> getSocketError();
  // Reads the error queue until an ICMP error shows up (a bounded number of entries);
  // nothing when the queue holds none (the failure was this host's own).
  Result<std::optional<icmpErrorInfo>> getHopAddress();
  // The hop the queued ICMP error names; nothing when the queue holds none.
  Result<std::optional<Hop>> icmpHop();
  // The attempt failed with `err`: the hop a queued ICMP error names, or the error
  // "failed to send connect: ..." around err.
  Result<Hop> failed(const Error& err);
  // What ended the attempt, given the events poll reported: a Hop, an error, or nothing
  // yet (the socket reported an error the kernel has not made readable yet).
  Result<std::optional<Hop>> outcome(short revents, std::span<const uint8_t> targetIP);
};

// A non-blocking TCP socket, IPv4 or with `ipv6` IPv6, that fails its connection attempt
// on an ICMP error and keeps that error readable (IP_RECVERR, IPV6_RECVERR); an IPv6 one
// sends flow label 0 rather than one of its own (IPV6_AUTOFLOWLABEL off). With `from`
// it is bound to that local address and port with address reuse (SO_REUSEADDR), so that
// its attempt leaves from there: Linux lets sockets that all ask
// for reuse share a port as long as none of them listens, and refuses a connect whose
// four-tuple a socket still holds (EADDRNOTAVAIL). Errors of the binding read "failed to
// bind <from>: ...".
Result<Conn> NewConn(bool ipv6 = false, std::optional<AddrPort> from = std::nullopt);

// A local TCP port held for one run's connection attempts: a stream socket with address
// reuse, bound to the run's local address and a port the kernel picks, that never listens
// or connects. While it is open the kernel hands the port to no other bind or connect
// that leaves the choice to it (those skip every port a socket is bound to), yet the
// run's own attempts, binding it with reuse, may. An attempt that was established leaves
// its four-tuple in TIME_WAIT after it closes, which keeps the port out of the kernel's
// choices for a while longer. Closing the socket releases the port.
struct PortHold {
  AddrPort Local;  // the local address as given and the port the kernel picked
  UniqueFd Socket;
};
// Errors read "failed to reserve a local port: ...".
Result<PortHold> ReservePort(const IPAddr& local);

}  // namespace trelvik::winconn
