/*
 * Builds one UDP probe per SendProbe call and turns received ICMP errors into hop answers.
 * SendProbe has the UDPv4 config encode the packet, stores its ID with the TTL in sentProbes_,
 * then writes it to the sink. ReceiveProbe reads a frame through io_, whose parser keeps the
 * decoded layers, and handleProbeLayers takes them from there. An answer is matched by looking up
 * the quoted packet ID in sentProbes_, so a probe has to be stored before its answer is handled.
 */
#include "udp/udp_driver.h"

#include <chrono>

#include "common/utils.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::udp {

// An address that doesn't convert becomes a default IPAddr instead of failing construction. Target
// and srcIP are converted here once, so later changes to them in config have no effect, while the
// ports are read from config_ on each use.
udpDriver::udpDriver(UDPv4& config, std::shared_ptr<packets::Sink> sink,
                     std::shared_ptr<packets::Source> source)
    : config_(config),
      target_(common::UnmappedAddrFromSlice(config.Target).value_or(IPAddr())),
      srcIP_(common::UnmappedAddrFromSlice(config.srcIP).value_or(IPAddr())),
      io_("udpDriver", std::move(sink), std::move(source), kReceiveBufferSize,
          packets::ProbeIO::CloseOrder::kSinkFirst) {}

udpDriver::~udpDriver() { (void)Close(); }

common::TracerouteDriverInfo udpDriver::GetDriverInfo() {
  return {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kUDP};
}

Result<void> udpDriver::Close() { return io_.Close(); }

Result<void> udpDriver::SendProbe(uint8_t ttl) {
  auto probe =
      config_.createRawUDPBuffer(srcIP_, config_.srcPort, target_, config_.TargetPort, ttl);
  if (!probe) {
    return Fail(errors::Wrapf(probe.error(), "udpDriver SendProbe failed to createRawUDPBuffer: {}",
                              probe.error()));
  }
  log::Tracef("sending probe with ttl={}, packetID={}, checksum={}", ttl, probe->ProbeID,
              probe->Checksum);
  // Stored before the write, because another thread may already receive the answer while WriteTo
  // is still returning. A repeated ID stops here, with nothing sent.
  if (!sentProbes_.Store(probe->ProbeID, ttl, std::chrono::steady_clock::now())) {
    return Fail(errors::New(
        fmt::format("udpDriver Sendprobe tried to sent the same probe ID twice for ttl={}", ttl)));
  }
  auto sent = io_.sink().WriteTo(probe->Packet, AddrPort(target_, config_.TargetPort));
  if (!sent) {
    return Fail(errors::Wrapf(sent.error(), "udpDriver SendProbe failed to write packet: {}",
                              sent.error()));
  }
  sentProbes_.SetSent(probe->ProbeID, *sent);
  return {};
}

Result<common::ProbeResponsePtr> udpDriver::ReceiveProbe(Duration timeout) {
  auto received = io_.Receive(timeout);
  if (!received) return Fail(received.error());
  return handleProbeLayers(*received);
}

Result<common::ProbeResponsePtr> udpDriver::handleProbeLayers(SteadyTime received) {
  const packets::FrameParser& p = io_.parser();
  auto pair = p.GetIPPair();
  if (!pair)
    return Fail(errors::Wrapf(pair.error(), "udpDriver failed to get IP pair: {}", pair.error()));

  const layers::LayerKind transport = p.GetTransportLayer();
  if (transport != layers::LayerKind::kICMPv4 && transport != layers::LayerKind::kICMPv6) {
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }
  // Time exceeded in transit and destination unreachable only; fragment reassembly
  // time-outs and informational messages are not answers to a probe.
  if (!p.IsTTLExceeded() && !p.IsDestinationUnreachable()) {
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }

  auto info = p.GetICMPInfo();
  if (!info) {
    Error err = errors::Wrapf(info.error(), "udpDriver failed to get ICMP info: {}", info.error());
    // BadPacketError marks a malformed answer as retryable, so one truncated quote doesn't end the
    // run.
    return Fail(common::BadPacketError::New(err));
  }
  auto quoted = packets::ParseUDPFirstBytes(info->QuotedPayload);
  if (!quoted) {
    Error err =
        errors::Wrapf(quoted.error(), "udpDriver failed to parse UDP info: {}", quoted.error());
    return Fail(common::BadPacketError::New(err));
  }

  if (info->QuotedPair.DstAddr != target_ || quoted->DstPort != config_.TargetPort) {
    log::Tracef(
        "udpDriver ignored ICMP packet which had another destination: expected={}, actual={}",
        AddrPort(target_, config_.TargetPort), AddrPort(info->QuotedPair.DstAddr, quoted->DstPort));
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }
  // With srcPort 40000, a quote showing 40001 is dropped here unless LoosenICMPSrc is set; the
  // destination check above holds either way.
  if (!config_.LoosenICMPSrc &&
      (info->QuotedPair.SrcAddr != srcIP_ || quoted->SrcPort != config_.srcPort)) {
    log::Tracef("udpDriver ignored packet which had another source: expected={}, actual={}",
                AddrPort(srcIP_, config_.srcPort),
                AddrPort(info->QuotedPair.SrcAddr, quoted->SrcPort));
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }

  const auto probe = sentProbes_.Find(info->QuotedPacketID);
  if (!probe) {
    log::Warnf("couldn't find probe matching packetID={}", info->QuotedPacketID);
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }
  // IsDest rests on the sender's address alone: port unreachable from a router gives false, an
  // accepted error from the target gives true.
  return std::make_shared<const common::ProbeResponse>(common::ProbeResponse{
      .TTL = probe->TTL,
      .IP = pair->SrcAddr,
      // The answer's receive stamp minus the probe's transmit stamp (see ProbeTable).
      .RTT = received - probe->Sent,
      .IsDest = pair->SrcAddr == target_,
  });
}

}  // namespace trelvik::udp
