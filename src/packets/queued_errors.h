// Probing through ordinary sockets, without privileges: the kernel's ping sockets
// (SOCK_DGRAM with IPPROTO_ICMP or IPPROTO_ICMPV6, for the groups net.ipv4.ping_group_range
// admits) and UDP sockets. With IP_RECVERR (IPV6_RECVERR) the kernel matches a router's ICMP
// error to the socket whose packet it quotes and queues it on the socket's error queue: its
// type, code and sender, the quoted transport bytes from the quoted header on (ping
// sockets: the echo request; UDP sockets: the datagram's payload), and the error's own
// kernel receive stamp and hop limit. Stateless helpers; the caller owns the descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/ip.h"

namespace trelvik::packets {

// A socket of `family` (AF_INET, AF_INET6) of `type` and `protocol` that reports queued ICMP
// errors (IP_RECVERR or IPV6_RECVERR), the received packets' TTL or hop limit, and kernel
// receive stamps (timed by the clock instead where the kernel refuses them).
Result<UniqueFd> OpenErrorReportingSocket(int family, int type, int protocol);

// Sets the TTL (IPv4) or unicast hop limit (IPv6) of the socket's next packets.
Result<void> SetSocketTTL(int fd, bool ipv6, int ttl);

// Waits up to `timeout` (to the nanosecond) for `events` on the socket, or until `wake`
// (-1: none) is readable. The socket's events, POLLERR included (a queued error); 0 when
// the time ran out or the wait was woken (`woken` says which).
Result<short> WaitOnSocket(int fd, short events, int wake, Duration timeout, bool& woken);

// What the socket received: a packet or a queued ICMP error.
struct SocketReading {
  bool QueuedError = false;  // an ICMP error off the error queue; else a packet
  IPAddr From;               // the packet's sender, the error's sender (the router)
  uint8_t Type = 0;          // the error's ICMP (ICMPv6) type and code
  uint8_t Code = 0;
  SteadyTime Received{};  // the kernel's receive stamp, else the clock at the read
  uint8_t ReplyTTL = 0;   // the TTL (hop limit) the packet arrived with; 0: not reported
  size_t Length = 0;      // the bytes stored: the packet's payload, the error's quote
};

// Reads one entry of the error queue when `fromErrorQueue`, else one packet, into `data`,
// without waiting. An error queue entry that is no ICMP error (a local error) is skipped,
// a bounded number of times. Nothing when there is nothing to read, and for a packet read
// that meets the socket's pending error instead (an ICMP error's, whose entry waits on the
// queue).
Result<std::optional<SocketReading>> ReadSocket(int fd, bool fromErrorQueue,
                                                std::span<uint8_t> data);

}  // namespace trelvik::packets
