// UDP traceroute: UDPv4 is the configuration of one run that sends UDP datagrams of
// increasing TTL to the target's port and reads the ICMP errors they provoke. Despite the
// name it probes IPv4 and, where the packet sink can carry them, IPv6 targets. A UDPv4
// serves one run, owns its encoder buffer and is used by one thread (its run's sending
// task builds probes through it); it is not safe to share between concurrent runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "layers/bytes.h"
#include "layers/encode.h"
#include "packets/packet_source.h"
#include "result/result.h"

namespace trelvik::common {
struct RunPlan;
}  // namespace trelvik::common

namespace trelvik::udp {

// One encoded probe. `Packet` is a view of the run's encoder buffer, valid until the next
// probe is built.
struct RawUDPProbe {
  uint16_t ProbeID = 0;  // IPv4: the IP identification; IPv6: the UDP length
  layers::Bytes Packet{};
  uint16_t Checksum = 0;  // the UDP checksum the encoder wrote
};

// The probe ID of a TTL: 41821 + TTL for IPv4 probes, TTL + 13 (the UDP length) for IPv6.
uint16_t ProbeIDv4(uint8_t ttl);
uint16_t ProbeIDv6(uint8_t ttl);

using SourceSinkFactory = packets::SourceSinkFactory;

class UDPv4 {
 public:
  // The destination as 4 or 16 address bytes; Traceroute replaces it by its unmapped form.
  std::vector<uint8_t> Target;
  uint16_t TargetPort = 0;
  uint8_t MinTTL = 0;
  uint8_t MaxTTL = 0;
  Duration Delay{};    // pause between two sends
  Duration Timeout{};  // the scheduler's traceroute timeout
  // When set, the quoted source address and port of an ICMP error are not checked.
  bool LoosenICMPSrc = false;
  // Packets go through the network filter driver instead of raw sockets.
  bool UseWindowsDriver = false;

  // Set by Traceroute from the local address the system picks for the target (tests
  // set them by hand to drive a udpDriver directly).
  std::vector<uint8_t> srcIP;
  uint16_t srcPort = 0;

  // Runs the whole traceroute with the parallel scheduler and returns the run, its RunID left
  // empty. Probing ends once every TTL up to the destination has answered, else at the
  // scheduler's deadline (Timeout + Delay per TTL), or when `ctx` ends: then nothing more is sent
  // and the call returns the context's error within one poll (100 ms).
  // The UDP socket that holds the local port stays open until the run returns, so no concurrent run
  // or end-to-end probe is handed the same port (their probes carry the same IDs; only the port
  // tells their replies apart). Every socket, source and sink it opens is released before it
  // returns.
  Result<result::TracerouteRun> Traceroute(const ContextPtr& ctx);
  // Traceroute(Background()): bound to nobody's cancellation.
  Result<result::TracerouteRun> Traceroute();

  // Traceroute with another way of making the packet source and sink (tests).
  Result<result::TracerouteRun> tracerouteWith(const ContextPtr& ctx,
                                               const SourceSinkFactory& newSourceSink);
  Result<result::TracerouteRun> tracerouteWith(const SourceSinkFactory& newSourceSink);

  // Traceroute without privileges, through an ordinary UDP socket (packets/queued_errors.h):
  // the same datagrams (ports, payload) with the TTL set on the socket before each send;
  // the kernel writes the IP header (its own identification) and queues the routers' and
  // the target's errors on the socket, with the payload they quote, which names the probe.
  // A router that quotes no payload (only the 8 bytes after the IP header that RFC 792
  // asks for) answers no probe here. The source port is the socket's.
  Result<result::TracerouteRun> TracerouteUnprivileged(const ContextPtr& ctx);

  // Encodes the probe for `ttl` into the run's buffer. IPv4 when `dst` is IPv4 or
  // IPv4-mapped, IPv6 otherwise.
  Result<RawUDPProbe> createRawUDPBuffer(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                         uint16_t dstPort, uint8_t ttl);

 private:
  // The target unmapped, written back to Target; fails for bytes of no address.
  Result<IPAddr> unmapTarget();
  // Runs `plan`, made for `target`, and makes the run's document.
  Result<result::TracerouteRun> runPlan(const ContextPtr& ctx, const common::RunPlan& plan,
                                        const IPAddr& target);

  friend UDPv4 NewUDPv4(std::span<const uint8_t> target, uint16_t targetPort, uint8_t minTTL,
                        uint8_t maxTTL, Duration delay, Duration timeout, bool useWindowsDriver);
  layers::Buffer buffer;
};

// A run configuration with srcIP unset, srcPort 0, LoosenICMPSrc off and a fresh encoder
// buffer with room for one IPv4 probe. Cannot fail.
UDPv4 NewUDPv4(std::span<const uint8_t> target, uint16_t targetPort, uint8_t minTTL, uint8_t maxTTL,
               Duration delay, Duration timeout, bool useWindowsDriver);

}  // namespace trelvik::udp
