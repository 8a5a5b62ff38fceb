/*
 * Probes a path with TCP SYN packets of a chosen TTL and turns the answers into hop responses.
 * SendProbe records each probe in sentProbes_ under its packet ID and sequence number, then writes
 * it to the sink. ReceiveProbe waits for one packet and passes its receive time to
 * handleProbeLayers, which reads the packet from the parser held by io_. A TCP answer from the
 * target is matched to the newest probe, an ICMP time-exceeded message to whichever probe it
 * quotes.
 */
#include "tcp/tcp_driver.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "common/utils.h"
#include "layers/kind.h"
#include "layers/tcp.h"
#include "log/log.h"
#include "packets/packetid_alloc.h"
#include "tcp/utils.h"

namespace trelvik::tcp {
namespace {

using common::ErrPacketDidNotMatchTraceroute;
using common::ProbeResponse;
using common::ProbeResponsePtr;

// Bytes that yield no address become a default IPAddr instead of an error.
IPAddr unmapped(std::span<const uint8_t> b) {
  return common::UnmappedAddrFromSlice(b).value_or(IPAddr());
}

// The record form of an address pair in trace lines: "{SrcAddr:a DstAddr:b}".
std::string formatPair(const packets::IPPair& p) {
  return fmt::format("{{SrcAddr:{} DstAddr:{}}}", p.SrcAddr, p.DstAddr);
}

}  // namespace

// `basePacketID` and `seqNum` matter only outside Paris mode, `random` only within it. An empty
// `random` falls back to randomUint32.
tcpDriver::tcpDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                     std::shared_ptr<packets::Source> source, uint16_t basePacketID,
                     uint32_t seqNum, std::function<uint32_t()> random)
    : config_(config),
      target_(unmapped(config.Target)),
      srcIP_(unmapped(config.srcIP)),
      basePacketID_(basePacketID),
      seqNum_(seqNum),
      random_(random ? std::move(random) : std::function<uint32_t()>(randomUint32)),
      io_("tcpDriver", std::move(sink), std::move(source), kReceiveBufferSize,
          packets::ProbeIO::CloseOrder::kSinkFirst) {}

tcpDriver::~tcpDriver() { (void)Close(); }

// Probes must go out one at a time, because a direct answer is credited to the last one sent.
// Outside Paris mode all probes share one sequence number, so the acknowledgement couldn't tell
// their TTLs apart.
common::TracerouteDriverInfo tcpDriver::GetDriverInfo() {
  return common::TracerouteDriverInfo{.SupportsParallel = false,
                                      .Protocol = common::ProbeProtocol::kTCP};
}

Result<void> tcpDriver::Close() { return io_.Close(); }

// The pair as a direct answer carries it, from the target to us, which is the reverse of the
// probe's own direction.
packets::IPPair tcpDriver::ExpectedIPPair() const { return packets::IPPair{target_, srcIP_}; }

Result<std::pair<probeKey, common::ProbeTable<probeKey>::Probe>> tcpDriver::getLastSentProbe() {
  auto last = sentProbes_.Last();
  if (!last) return Fail(errors::New("getLastSentProbe was called before we sent anything"));
  return *last;
}

// The key that identifies a probe varies in one half only. In Paris mode the packet ID is fixed
// and the sequence number is drawn anew; otherwise the sequence number is fixed and the ID carries
// the TTL, so base 1000 and ttl 5 give 1005.
Result<void> tcpDriver::SendProbe(uint8_t ttl) {
  uint16_t packetID = kParisPacketID;
  uint32_t seqNum = 0;
  if (config_.ParisTracerouteMode) {
    seqNum = random_();
  } else {
    // The cast wraps at 16 bits: base 65530 and ttl 10 give 4.
    packetID = static_cast<uint16_t>(basePacketID_ + ttl);
    seqNum = seqNum_;
  }

  auto packet = config_.createRawTCPSynBuffer(packetID, seqNum, ttl);
  if (!packet) {
    return Fail(errors::Wrapf(
        packet.error(), "tcpDriver SendProbe failed to createRawTCPSynBuffer: {}", packet.error()));
  }
  log::Tracef("sending probe with ttl={}, packetID={}, seqNum={}", ttl, packetID, seqNum);

  const probeKey key{packetID, seqNum};
  // Recorded before the write, so the probe is in the table by the time an answer can exist. The
  // time given here is provisional; SetSent replaces it with the one the write returns.
  sentProbes_.Append(key, ttl, std::chrono::steady_clock::now());
  auto sent = io_.sink().WriteTo(*packet, AddrPort(target_, config_.DestPort));
  if (!sent) {
    return Fail(errors::Wrapf(sent.error(), "tcpDriver SendProbe failed to write packet: {}",
                              sent.error()));
  }
  sentProbes_.SetSent(key, *sent);
  return {};
}

Result<ProbeResponsePtr> tcpDriver::ReceiveProbe(Duration timeout) {
  auto received = io_.Receive(timeout);
  if (!received) return Fail(received.error());
  return handleProbeLayers(*received);
}

// Unrelated traffic yields ErrPacketDidNotMatchTraceroute, and an ICMP message whose quote can't
// be read yields BadPacketError, so callers can tell the two apart.
Result<ProbeResponsePtr> tcpDriver::handleProbeLayers(SteadyTime received) {
  const packets::FrameParser& parser = io_.parser();
  auto ipPair = parser.GetIPPair();
  if (!ipPair) {
    return Fail(
        errors::Wrapf(ipPair.error(), "tcpDriver failed to get IP pair: {}", ipPair.error()));
  }

  if (parser.GetTransportLayer() == layers::LayerKind::kTCP) {
    // A direct answer from the target: SYN-ACK (port open) or RST (port closed).
    const layers::TCP& tcp = parser.TCP;
    const bool synAck = tcp.Has(layers::kTCPSyn | layers::kTCPAck);
    const bool rst = tcp.Has(layers::kTCPRst);
    if (!synAck && !rst) return Fail(ErrPacketDidNotMatchTraceroute());

    // The addresses and both ports must mirror the probe's: the answer's source port is the probed
    // port, its destination port is ours.
    const packets::IPPair expected = ExpectedIPPair();
    if (*ipPair != expected) {
      log::Tracef("tcpDriver ignored packet which had another IP pair: expected={}, actual={}",
                  formatPair(expected), formatPair(*ipPair));
      return Fail(ErrPacketDidNotMatchTraceroute());
    }
    if (tcp.src_port() != config_.DestPort) {
      log::Tracef("tcpDriver ignored packet which had another srcPort: expected={}, actual={}",
                  config_.DestPort, tcp.src_port());
      return Fail(ErrPacketDidNotMatchTraceroute());
    }
    if (tcp.dst_port() != config_.srcPort) {
      log::Tracef("tcpDriver ignored packet which had another dstPort: expected={}, actual={}",
                  config_.srcPort, tcp.dst_port());
      return Fail(ErrPacketDidNotMatchTraceroute());
    }

    auto last = getLastSentProbe();
    if (!last) {
      return Fail(errors::Wrapf(last.error(),
                                "tcpDriver handleProbeLayers failed to getLastSentProbe: {}",
                                last.error()));
    }
    // The serial scheduler has one probe out at a time, so the answer is the newest
    // probe's. A segment with ACK must acknowledge that probe's sequence number; a bare
    // RST acknowledges nothing.
    if (tcp.Has(layers::kTCPAck)) {
      // A SYN takes up one sequence number, so a probe sent with 1000 is acknowledged with 1001.
      // For a probe with 4294967295 the ack is 0, and subtracting 1 leads back to it.
      const uint32_t acked = tcp.ack() - 1;  // wraps like the sequence space
      if (acked != last->first.seqNum) {
        // In Paris mode a late answer to an earlier probe carries a different number, so a
        // mismatch is ordinary there and isn't logged.
        if (!config_.ParisTracerouteMode) {
          log::Warnf("got ack flag but couldn't find probe matching seqNum={}", acked);
        }
        return Fail(ErrPacketDidNotMatchTraceroute());
      }
    }
    return std::make_shared<const ProbeResponse>(ProbeResponse{
        .TTL = last->second.TTL,
        .IP = ipPair->SrcAddr,
        // The answer's receive stamp minus the probe's transmit stamp (see ProbeTable).
        .RTT = received - last->second.Sent,
        .IsDest = true,
    });
  }

  // From here on only ICMPv4 time-exceeded messages count; other transports and ICMP types are
  // left as not ours.
  if (parser.GetTransportLayer() != layers::LayerKind::kICMPv4 || !parser.IsTTLExceeded()) {
    return Fail(ErrPacketDidNotMatchTraceroute());
  }
  auto info = parser.GetICMPInfo();
  if (!info) {
    return Fail(common::BadPacketError::New(
        errors::Wrapf(info.error(), "tcpDriver failed to get ICMP info: {}", info.error())));
  }
  // The first eight bytes of a TCP header hold both ports and the sequence number, which is all
  // the matching below needs.
  auto quoted = packets::ParseTCPFirstBytes(info->QuotedPayload);
  if (!quoted) {
    return Fail(common::BadPacketError::New(
        errors::Wrapf(quoted.error(), "tcpDriver failed to parse TCP info: {}", quoted.error())));
  }

  // The quote is our own outgoing packet, so the target is its destination here, not its source as
  // in the TCP branch.
  if (info->QuotedPair.DstAddr != target_ || quoted->DstPort != config_.DestPort) {
    log::Tracef(
        "tcpDriver ignored ICMP packet which had another destination: expected={}, actual={}",
        AddrPort(target_, config_.DestPort), AddrPort(info->QuotedPair.DstAddr, quoted->DstPort));
    return Fail(ErrPacketDidNotMatchTraceroute());
  }
  // LoosenICMPSrc accepts quotes whose source address or port was rewritten on the way, as NAT
  // does. The destination check and the key lookup still apply.
  if (!config_.LoosenICMPSrc &&
      (info->QuotedPair.SrcAddr != srcIP_ || quoted->SrcPort != config_.srcPort)) {
    log::Tracef("tcpDriver ignored packet which had another source: expected={}, actual={}",
                AddrPort(srcIP_, config_.srcPort),
                AddrPort(info->QuotedPair.SrcAddr, quoted->SrcPort));
    return Fail(ErrPacketDidNotMatchTraceroute());
  }

  // Looks up the same key SendProbe stored, so an answer to an earlier probe still finds its own
  // TTL and send time, unlike in the TCP branch.
  auto probe = sentProbes_.Find(probeKey{info->QuotedPacketID, quoted->Seq});
  if (!probe) {
    log::Warnf("couldn't find probe matching packetID={} and seqNum={}", info->QuotedPacketID,
               quoted->Seq);
    return Fail(ErrPacketDidNotMatchTraceroute());
  }
  // The address is that of the router that sent the ICMP message, taken from the outer header and
  // not from the quote.
  return std::make_shared<const ProbeResponse>(ProbeResponse{
      .TTL = probe->TTL,
      .IP = ipPair->SrcAddr,
      .RTT = received - probe->Sent,
      .IsDest = false,
  });
}

// Outside Paris mode this draws one sequence number for the whole run and asks for a packet ID
// base with MaxTTL, since IDs are the base plus the TTL. In Paris mode both stay 0, because
// SendProbe doesn't read them.
std::unique_ptr<tcpDriver> newTCPDriver(TCPv4& config, std::shared_ptr<packets::Sink> sink,
                                        std::shared_ptr<packets::Source> source) {
  uint16_t basePacketID = 0;
  uint32_t seqNum = 0;
  if (!config.ParisTracerouteMode) {
    basePacketID = packets::AllocPacketID(config.MaxTTL);
    seqNum = randomUint32();
  }
  return std::make_unique<tcpDriver>(config, std::move(sink), std::move(source), basePacketID,
                                     seqNum, randomUint32);
}

}  // namespace trelvik::tcp
