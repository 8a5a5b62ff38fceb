// Classic BPF programs for the receive sockets of a run over raw sockets (RawConn), so
// that the kernel wakes a run only for frames that can answer it: with many runs in one
// process, each run's sockets would otherwise receive, and its driver parse, the ICMP
// errors and TCP segments of all of them. A program only narrows what arrives; the
// drivers still match every frame themselves, so a program may pass more than a driver
// accepts but never less.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

// A receive socket of RawConn, by what its program sees: on raw IPv4 sockets the frame
// from its IPv4 header on; on raw ICMPv6 sockets the ICMPv6 message alone (its IPv6
// header lies before the program's data, reachable only at SKF_NET_OFF).
enum class RawSocketKind : uint8_t {
  kICMPv4,  // raw IPPROTO_ICMP socket, AF_INET
  kTCPv4,   // raw IPPROTO_TCP socket, AF_INET
  kICMPv6,  // raw IPPROTO_ICMPV6 socket, AF_INET6
};

// What a program returns for a frame it passes: the whole frame.
inline constexpr uint32_t kRawFilterPass = 0xFFFFFFFFu;

// The program for the socket of `kind` under `spec`:
//  - FilterTypeNone passes everything.
//  - On the ICMP sockets, with spec.Probes.Protocol kNone, every message passes (the socket
//    carries nothing else). Otherwise only the errors (IPv4: destination unreachable,
//    time exceeded, parameter problem; IPv6: destination unreachable, packet too big,
//    time exceeded, parameter problem) whose quoted packet is of the probes' protocol, to
//    the probes' target address and, for UDP and TCP, to its port and from SrcPort when
//    that is set; for echo probes, quoting EchoID. Echo probes also get the echo replies
//    from the target carrying EchoID.
//  - On the TCP socket, FilterTypeTCP passes segments from FilterConfig.Src to
//    FilterConfig.Dst and FilterTypeSYNACK segments from FilterConfig.Src (each address
//    and port as far as it is set); FilterTypeICMP and FilterTypeUDP pass nothing.
// Fails for an unknown filter type, an unknown probe protocol, or an address of the other
// family than the socket's.
Result<std::vector<sock_filter>> BuildRawFilter(const PacketFilterSpec& spec, RawSocketKind kind);

// The program that passes nothing.
std::vector<sock_filter> RawDropAllFilter();

// Whether a raw TCP socket can receive anything under `spec`: false for FilterTypeICMP
// and FilterTypeUDP, whose program for it is RawDropAllFilter.
bool FilterPassesTCP(const PacketFilterSpec& spec);

}  // namespace trelvik::packets
