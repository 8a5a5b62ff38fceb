// The multipath discovery of a request: the multipath detection algorithm
// (multipath/mda.h) over probes of the request's method (UDP, TCP SYN or ICMP echo, IPv4
// and IPv6) through the probe engine and the shared receive path. A flow identity is the
// UDP or TCP source port (the destination port stays the request's), or for echo requests
// a constant ICMP checksum; each probe carries a serial number of its own (the UDP
// checksum, the TCP sequence number, the echo sequence number) that its answers quote.
// One discovery runs on its caller's thread and owns everything it opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/probe_engine.h"
#include "layers/encode.h"
#include "multipath/graph.h"
#include "packets/packet_source.h"

namespace trelvik::traceroute {

enum class MultipathMethod : uint8_t { kUDP, kTCP, kICMP };

// The source ports of the flows: kMultipathPortBase + flow, below the kernel's ephemeral
// range, so that no socket of the host's own (a concurrent run's, say) holds one.
inline constexpr uint16_t kMultipathPortBase = 24576;
inline constexpr int kMultipathFlows = 8192;
// Serial numbers are 16-bit on the wire for UDP and ICMP, and neither 0 nor 0xffff (a
// checksum field cannot tell those apart): the most probes a discovery may send.
inline constexpr int kMultipathMaxBudget = 65000;

struct MultipathParams {
  MultipathMethod Method = MultipathMethod::kUDP;
  IPAddr Target{};
  uint16_t Port = 0;  // UDP and TCP destination port
  uint8_t MinTTL = 1;
  uint8_t MaxTTL = 30;
  int Budget = 0;      // probes; at most kMultipathMaxBudget
  Duration Timeout{};  // how long a probe's answer is waited for
  Duration Pace{};     // between two sends
  int Window = 32;     // probes in flight at once
  bool UseDriver = false;
  // The flow identity the algorithm's first flow is sent as (the rest follow it, modulo
  // kMultipathFlows); none: a random one. A balancer's hash puts a fixed set of flows on
  // the same next hops every time, so a discovery that always sent the same flows would
  // miss the same next hop every time; random ones miss one as seldom as the stopping rule
  // allows.
  std::optional<uint16_t> FirstFlow{};
};

// The probes of one discovery. The sending half is told the flow of the next probe
// (SetFlow) before the engine asks it for the key; the receiving half reads constants.
class multipathCodec : public common::ProbeCodec<uint32_t> {
 public:
  multipathCodec(MultipathMethod method, IPAddr local, IPAddr target, uint16_t port,
                 uint16_t echoID);

  void SetFlow(multipath::FlowID flow) { flow_ = flow; }

  // The next serial number: 1, 2, ...
  Result<uint32_t> KeyFor(uint8_t ttl) override;
  Result<layers::Bytes> Encode(uint8_t ttl, const uint32_t& serial) override;
  void LogProbe(uint8_t ttl, const uint32_t& serial, layers::Bytes packet) const override;
  // Time exceeded and destination unreachable quoting a probe of ours (to the target and
  // port, from our address, a flow's source port or our echo identifier); the target's
  // SYN-ACK or RST acknowledging one, its echo reply carrying one. The reply's
  // Detail.Seq is the probe's serial number.
  Result<std::optional<common::CodecReply<uint32_t>>> Classify(const packets::FrameParser& p,
                                                               std::string* why) const override;
  std::string Unmatched(const common::CodecReply<uint32_t>& reply) const override;

  // The source port of a flow (UDP, TCP) and the checksum every echo request of a flow
  // carries is a function of the flow alone.
  static uint16_t PortOf(multipath::FlowID flow) { return uint16_t(kMultipathPortBase + flow); }

 private:
  std::optional<uint32_t> quotedSerial(const packets::FrameParser& p, uint16_t* srcPort,
                                       std::string* why) const;

  const MultipathMethod method_;
  const IPAddr local_;
  const IPAddr target_;
  const uint16_t port_;
  const uint16_t echoID_;
  multipath::FlowID flow_ = 0;
  uint32_t serial_ = 0;
  layers::Buffer buf_;
};

// Runs the discovery to the target, answering within one probe timeout of `ctx` ending
// with the context's error. Every socket and handle it opens is released on every way out.
Result<multipath::Graph> DiscoverMultipath(const ContextPtr& ctx, const MultipathParams& params);
// The same with another way of opening the packet source and sink (tests).
Result<multipath::Graph> discoverMultipathWith(const ContextPtr& ctx, const MultipathParams& params,
                                               const packets::SourceSinkFactory& newSourceSink);

}  // namespace trelvik::traceroute
