// TCP SYN traceroute: TCPv4 is the configuration of one run that sends TCP SYN segments of
// increasing TTL (hop limit), as raw IPv4 or IPv6 packets, to the target's port and matches
// the routers' ICMP
// time-exceeded and destination-unreachable messages and the target's SYN-ACK or RST to
// them. A TCPv4 serves one run, owns its encoder buffer and is used by one thread (the
// run's scheduler); it is not safe to share between concurrent runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "layers/bytes.h"
#include "layers/encode.h"
#include "packets/packet_source.h"
#include "result/result.h"

namespace trelvik::winconn {
class ConnWrapper;
}  // namespace trelvik::winconn

namespace trelvik::tcp {

// The size of one SYN probe: a 20-byte IPv4 header and a 20-byte TCP header.
inline constexpr size_t kSynProbeSize = 40;
// Over IPv6: a 40-byte IPv6 header and the same TCP header.
inline constexpr size_t kSynProbeSizeV6 = 60;
// The IPv4 identification of every Paris-mode probe.
inline constexpr uint16_t kParisPacketID = 41821;

using SourceSinkFactory = packets::SourceSinkFactory;

class TCPv4 {
 public:
  // The destination as 4 or 16 address bytes, as given.
  std::vector<uint8_t> Target;
  uint16_t DestPort = 0;
  uint8_t MinTTL = 0;
  uint8_t MaxTTL = 0;
  Duration Delay{};    // the scheduler's pause between two sends
  Duration Timeout{};  // the scheduler's wait per TTL
  // Constant IP identification and a fresh random sequence number per probe; otherwise
  // one identifier per TTL from a process-wide block and one sequence number per run.
  bool ParisTracerouteMode = false;
  // When set, the quoted source address and port of an ICMP error are not checked.
  bool LoosenICMPSrc = false;
  // Packets go through the network filter driver instead of raw sockets.
  bool UseWindowsDriver = false;

  // Set by Traceroute: the local address the system picks for the target and the local
  // port the run reserved (tests set them by hand to drive a tcpDriver directly).
  std::vector<uint8_t> srcIP;
  uint16_t srcPort = 0;

  // Chosen by NewTCPv4 and read by nothing; they only show where the configuration is
  // printed whole. Normal mode: a random number and 0; Paris mode: 0 and 41821.
  uint32_t baseSeqNumber = 0;
  uint16_t basePacketID = 0;

  // Runs the whole traceroute with the serial scheduler and returns the run, its RunID
  // left empty, its source the local address for the target (unmapped) and the reserved
  // local port. A router's destination unreachable is its hop (with the type and code in
  // the reply's detail); one from the target ends the path like its SYN-ACK or RST.
  // Probing ends at MaxTTL, at the destination, after Timeout per silent TTL, or when
  // `ctx` ends: then nothing more is sent and the call returns the context's error within one poll
  // (100 ms). Over IPv6 the probes are told apart by their sequence numbers alone (one per
  // TTL in normal mode). The listener that reserves the local port stays open until the run
  // returns, so no concurrent run or end-to-end probe is handed the same port (the host's stack
  // answers the target's SYN-ACK with a reset either way). Every socket, source and sink it opens
  // is released before it returns.
  Result<result::TracerouteRun> Traceroute(const ContextPtr& ctx);
  // Traceroute(Background()): bound to nobody's cancellation.
  Result<result::TracerouteRun> Traceroute();

  // Traceroute with another way of making the packet source and sink (tests).
  Result<result::TracerouteRun> tracerouteWith(const ContextPtr& ctx,
                                               const SourceSinkFactory& newSourceSink);
  Result<result::TracerouteRun> tracerouteWith(const SourceSinkFactory& newSourceSink);

  // Runs the traceroute without raw sockets or capture: the serial scheduler over a
  // socketDriver, one fresh non-blocking TCP socket per TTL, from MinTTL up, connecting to
  // (Target, DestPort) with that TTL, one attempt right after the other; a router's ICMP
  // error names the hop, an established connection is the destination, silence within
  // Timeout leaves the hop unknown. IPv4 or IPv6; needs no privilege. Sets srcIP and srcPort
  // from the address-discovery UDP socket, which stays open for the run. Every socket it
  // opens is closed before it returns. When `ctx` ends the attempt under way stops at once
  // and the run returns ctx's error (no partial run). A failed probe ends the run with
  // "failed to run traceroute: ..." around its error; a socket that cannot be made, with
  // "failed to create raw socket: ...".
  Result<result::TracerouteRun> TracerouteSequentialSocket(const ContextPtr& ctx);
  // The same, bound to no caller's cancellation.
  Result<result::TracerouteRun> TracerouteSequentialSocket();

  // Probes one TTL through `conn`, as the run's driver does: sets the TTL ("failed to set
  // TTL: ..."), attempts the connection and waits up to `timeout` ("failed to get hop:
  // ..." when the attempt fails), or until `ctx` ends (then ctx's error). Counts the probe
  // as sent once its TTL is set and as answered when someone did. The hop is the one the
  // run would make of the answer; it has an unset address and RTT 0 when nothing answered.
  Result<result::HopPtr> sendAndReceiveSocket(const ContextPtr& ctx, winconn::ConnWrapper& conn,
                                              int ttl, Duration timeout);
  Result<result::HopPtr> sendAndReceiveSocket(winconn::ConnWrapper& conn, int ttl,
                                              Duration timeout);

  // Releases nothing (the run releases its resources itself) and succeeds.
  Result<void> Close();

  // Encodes the SYN probe from (srcIP, srcPort) to (Target, DestPort) into the run's
  // buffer: no TCP options, window 1024; over IPv4 40 bytes with `packetID` and
  // don't-fragment clear, over IPv6 60 bytes with hop limit `ttl` (traffic class and flow
  // label 0; `packetID` unused). The view is valid until the next call. Fails when an
  // address is missing or the two are of different families.
  Result<layers::Bytes> createRawTCPSynBuffer(uint16_t packetID, uint32_t seqNum, uint8_t ttl);

  // The encoder buffer (tests check that probes reuse it).
  const layers::Buffer& buffer() const { return buffer_; }

 private:
  friend TCPv4 NewTCPv4(std::span<const uint8_t> target, uint16_t destPort, uint8_t minTTL,
                        uint8_t maxTTL, Duration delay, Duration timeout, bool paris,
                        bool useWindowsDriver);
  layers::Buffer buffer_;
};

// A run configuration with srcIP unset, srcPort 0, LoosenICMPSrc off and a fresh encoder
// buffer with room for one probe. Cannot fail.
TCPv4 NewTCPv4(std::span<const uint8_t> target, uint16_t destPort, uint8_t minTTL, uint8_t maxTTL,
               Duration delay, Duration timeout, bool paris, bool useWindowsDriver);

}  // namespace trelvik::tcp
