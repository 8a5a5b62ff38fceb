/*
 * Runs the probing on one piece of arithmetic: a sequence number minus localInitSeq is the TTL of
 * the probe it belongs to. ReadHandshake must succeed first, since it sets the state that
 * receiving needs and the packet builder that sending needs. SendProbe records each TTL in
 * sentProbes_ and writes the packet; ReceiveProbe reads a frame into the shared parser and passes
 * it on by protocol to handleAck or handleICMP. Both recover the TTL and get the round-trip time
 * from the same table through getRTTFromRelSeq.
 */
#include "sack/sack_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "layers/icmp.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::sack {
namespace {

using common::BadPacketError;
using common::ProbeResponse;
using common::ProbeResponsePtr;
using layers::LayerKind;

// Built at start-up so that ignoring a frame never allocates.
[[maybe_unused]] const Error& kNoMatchAtStartup = errSackPacketDidNotMatch();

const Error& errNotHandshaken() {
  static const Error err = errors::New("sackDriver hasn't finished ReadHandshake()");
  return err;
}

// Wrapped as a BadPacketError, which is retryable, so a sequence number that fits no probe costs
// one frame and not the run.
std::unexpected<Error> rttError(const Error& err) {
  return Fail(BadPacketError::New(errors::Wrapf(err, "sackDriver failed to get RTT: {}", err)));
}

Error handshakeTimedOut() { return errors::New("sackDriver readHandshake timed out"); }

}  // namespace

const Error& errSackPacketDidNotMatch() {
  static const Error err =
      common::ReceiveProbeNoPktError::New(errors::New("packet did not match the traceroute"));
  return err;
}

Result<uint32_t> getMinSack(uint32_t localInitSeq, const layers::TCPOptions& options) {
  uint32_t minEdge = UINT32_MAX;
  // A separate flag is needed because UINT32_MAX can itself be the result of the subtraction
  // below.
  bool found = false;
  for (const layers::TCPOption& opt : options) {
    if (opt.kind != layers::kTCPOptSACK) continue;
    // Blocks of 8 bytes (left edge, right edge); a shorter tail is ignored.
    for (size_t at = 0; at + 8 <= opt.data.size(); at += 8) {
      // Unsigned subtraction carries across the 32-bit wrap: with localInitSeq 0xFFFFFFFE, a left
      // edge of 3 gives 5. An edge before localInitSeq becomes a very large number, so it loses to
      // any block of a real probe.
      const uint32_t rel = layers::Load32(opt.data, at) - localInitSeq;
      minEdge = std::min(minEdge, rel);
      found = true;
    }
  }
  if (!found) return Fail(errors::New("sackDriver found no SACK options"));
  return minEdge;
}

sackDriver::sackDriver(const IPAddr& localAddr, std::shared_ptr<packets::Sink> sink,
                       std::shared_ptr<packets::Source> source, const Params& params,
                       const Clock& clock)
    : localAddr_(localAddr.Unmap()),
      target_(params.Target.Addr().Unmap()),
      params_(params),
      clock_(clock),
      io_("sackDriver", std::move(sink), std::move(source), kReceiveBufferSize,
          packets::ProbeIO::CloseOrder::kSourceFirst) {
  // Room for the larger probe, so that sending never allocates; without it the buffer
  // just grows on the first send.
  (void)sendBuf_.Reserve(kProbeLenTS);
}

sackDriver::~sackDriver() { Close(); }

void sackDriver::Close() { (void)io_.Close(); }

common::TracerouteDriverInfo sackDriver::GetDriverInfo() {
  return common::TracerouteDriverInfo{.SupportsParallel = true,
                                      .Protocol = common::ProbeProtocol::kTCP};
}

// Takes a snapshot of the addresses, ports and state. Before the handshake it carries a default
// state, which is why SendProbe relies on gen_, filled only after the handshake, and not on this
// method.
sackPacketGen sackDriver::packetGen() const {
  return sackPacketGen{.srcAddr = localAddr_,
                       .dstAddr = target_,
                       .srcPort = localPort_,
                       .dstPort = params_.Target.Port(),
                       .state = state_.value_or(sackTCPState{})};
}

Result<void> sackDriver::ReadHandshake(uint16_t localPort) {
  return ReadHandshake(Background(), localPort);
}

Result<void> sackDriver::ReadHandshake(const ContextPtr& ctx, uint16_t localPort) {
  // Must be set before the first frame is examined, because handleHandshake compares the
  // destination port with it.
  localPort_ = localPort;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kHandshakeReadTimeout;
  // handleHandshake also succeeds for unrelated frames, so only state_ ends the loop. If the state
  // is already set, no frame is read and just the builder is made again with the given port.
  while (!state_) {
    if (auto err = ctx->Err()) {
      return Fail(errors::Wrapf(*err, "sackDriver readHandshake: {}", *err));
    }
    // The last slice is cut to the overall limit: 450 ms into the wait it ends at 500 ms, not at
    // 550.
    const SteadyTime sliceEnd =
        std::min(deadline, std::chrono::steady_clock::now() + kHandshakePollSlice);
    if (auto d = io_.SetDeadline(sliceEnd); !d) return Fail(d.error());
    auto r = io_.ReadAndParse();
    if (!r) {
      const Error& err = r.error();
      // A passed slice is reported as a deadline by some sources and as "no packet" by others (the
      // driver-backed one); only the overall deadline ends the wait.
      if (errors::Is(err, ErrDeadlineExceeded()) || common::CheckProbeRetryable(err)) {
        if (std::chrono::steady_clock::now() >= deadline) return Fail(handshakeTimedOut());
        continue;
      }
      return Fail(errors::Wrapf(err, "sackDriver failed to readAndParse: {}", err));
    }
    if (auto h = handleHandshake(); !h) {
      return Fail(
          errors::Wrapf(h.error(), "sackDriver failed to handleHandshakeLayers: {}", h.error()));
    }
  }
  gen_ = packetGen();
  return {};
}

Result<void> sackDriver::handleHandshake() {
  const packets::FrameParser& p = io_.parser();
  auto pair = p.GetIPPair();
  if (!pair) {
    return Fail(errors::Wrapf(pair.error(), "sackDriver failed to get IP pair: {}", pair.error()));
  }
  if (p.GetTransportLayer() != LayerKind::kTCP) return {};
  if (pair->SrcAddr != target_ || pair->DstAddr != localAddr_) return {};

  const layers::TCP& tcp = p.TCP;
  const uint16_t targetPort = params_.Target.Port();
  if (tcp.src_port() != targetPort || tcp.dst_port() != localPort_) {
    log::Debugf("bad ports, {} != {}, {} != {}", targetPort, tcp.src_port(), localPort_,
                tcp.dst_port());
    return {};
  }
  if (!tcp.Has(layers::kTCPSyn | layers::kTCPAck)) return {};

  sackTCPState st;
  bool sackOffered = false;
  for (const layers::TCPOption& opt : tcp.Options()) {
    log::Tracef("handleHandshake saw option {}", layers::TCPOptionName(opt.kind));
    if (opt.kind == layers::kTCPOptSACKPermitted) {
      sackOffered = true;
    } else if (opt.kind == layers::kTCPOptTimestamps) {
      if (opt.data.size() < 8) {
        return Fail(errors::New("sackDriver found truncated timestamps option"));
      }
      st.hasTS = true;
      // The option holds the target's own clock value, then the echo of ours. The first becomes
      // the echo in our probes, the second the base of their timestamps: values 9000 and 1200 give
      // tsEcr 9000 and tsValue 1200 + kTSValueOffset.
      st.tsEcr = layers::Load32(opt.data, 0);
      st.tsValue = layers::Load32(opt.data, 4) + kTSValueOffset;
    }
  }
  if (!sackOffered) {
    return Fail(NotSupportedError::New(errors::New(
        fmt::format("SACK not supported by the target {} (missing SACK-permitted option)",
                    AddrPort(target_, targetPort)))));
  }
  // A SYN takes one sequence number, so the target's acknowledgement already names our first data
  // byte, while its own number needs the + 1. If our SYN had 1000 and the target's 7000,
  // localInitSeq is 1001 and localInitAck 7001; the probe for TTL 5 is then matched at 1006. The
  // state is assigned only after every check, so a failed handshake leaves it unset.
  st.localInitSeq = tcp.ack();
  st.localInitAck = tcp.seq() + 1;
  state_ = st;
  return {};
}

Result<Duration> sackDriver::getRTTFromRelSeq(uint32_t relSeq, SteadyTime received) {
  const auto& pp = params_.ParallelParams;
  // The range is checked on the full 32 bits, before the cast below; otherwise 261 would be cut to
  // 5 and credited to that probe.
  if (relSeq < pp.MinTTL || relSeq > pp.MaxTTL) {
    return Fail(
        errors::New(fmt::format("getRTTFromRelSeq: invalid relative sequence number {}", relSeq)));
  }
  const auto sent = sentProbes_.Find(static_cast<uint8_t>(relSeq));
  if (!sent) {
    return Fail(errors::New(
        fmt::format("getRTTFromRelSeq: no probe sent for relative sequence number {}", relSeq)));
  }
  // The answer's receive stamp minus the probe's transmit stamp (see ProbeTable).
  return received - sent->Sent;
}

Result<void> sackDriver::SendProbe(uint8_t ttl) {
  if (!gen_) return Fail(errNotHandshaken());
  const auto& pp = params_.ParallelParams;
  if (ttl < pp.MinTTL || ttl > pp.MaxTTL) {
    return Fail(errors::New(fmt::format("sackDriver asked to send invalid TTL {}", ttl)));
  }
  const SteadyTime now = clock_.Now();
  // Stored before the write because the receiving thread may see the answer before WriteTo
  // returns, and it needs the entry by then. A second send for a TTL is refused, as both would
  // share one sequence number and their answers could not be told apart.
  if (!sentProbes_.Store(ttl, ttl, now)) {
    return Fail(errors::New(
        fmt::format("sackDriver asked to send probe for TTL {} but it was already sent", ttl)));
  }

  // The builder's state already includes kTSValueOffset, so only the excess is passed: an offset
  // of kTSValueOffset + 300 gives 300. Without a recorded dial time nothing is added.
  const uint32_t tsAhead =
      dialStart_ ? tsValueOffsetFor(now - *dialStart_) - kTSValueOffset : 0;
  auto packet = gen_->generateV4(sendBuf_, ttl, tsAhead);
  if (!packet) {
    return Fail(
        errors::Wrapf(packet.error(), "sackDriver failed to generate packet: {}", packet.error()));
  }
  log::TraceFunc([&] { return fmt::format("sending packet: {:02x}\n", fmt::join(*packet, "")); });

  auto sent = io_.sink().WriteTo(*packet, AddrPort(target_, params_.Target.Port()));
  if (!sent) {
    return Fail(errors::Wrapf(sent.error(), "sackDriver failed to WriteToIP: {}", sent.error()));
  }
  // Gives the entry the stamp returned by the sink. When building or writing fails, this is not
  // reached and the entry keeps the time taken above.
  sentProbes_.SetSent(ttl, *sent);
  return {};
}

Result<ProbeResponsePtr> sackDriver::ReceiveProbe(Duration timeout) {
  if (!state_) return Fail(errNotHandshaken());
  auto received = io_.Receive(timeout);
  if (!received) return Fail(received.error());
  // The frame stays in the parser and only its receive time is passed, so it must be classified
  // before the next read replaces it.
  return handleProbeLayers(*received);
}

Result<ProbeResponsePtr> sackDriver::handleProbeLayers(SteadyTime received) {
  // handleAck and handleICMP dereference state_ without a test of their own and depend on this
  // one.
  if (!state_) return Fail(errNotHandshaken());
  const packets::FrameParser& p = io_.parser();
  auto pair = p.GetIPPair();
  if (!pair) {
    return Fail(errors::Wrapf(pair.error(), "sackDriver failed to get IP pair: {}", pair.error()));
  }
  if (p.GetTransportLayer() == LayerKind::kTCP) return handleAck(*pair, received);
  if (p.GetTransportLayer() == LayerKind::kICMPv4 && p.IsTTLExceeded())
    return handleICMP(*pair, received);
  // Destination unreachable, every ICMPv6 message, other protocols.
  return Fail(errSackPacketDidNotMatch());
}

// Segments with SYN, FIN or RST are set aside before the SACK check. A repeated SYN-ACK, for
// example, has no blocks and would otherwise end the run as a target that does not SACK.
Result<ProbeResponsePtr> sackDriver::handleAck(const packets::IPPair& pair, SteadyTime received) {
  const layers::TCP& tcp = io_.parser().TCP;
  if (pair.SrcAddr != target_ || pair.DstAddr != localAddr_ ||
      tcp.src_port() != params_.Target.Port() || tcp.dst_port() != localPort_ ||
      (tcp.flags() & (layers::kTCPSyn | layers::kTCPFin | layers::kTCPRst)) != 0) {
    return Fail(errSackPacketDidNotMatch());
  }
  auto edge = getMinSack(state_->localInitSeq, tcp.Options());
  // Data the target sends on its own (a service's greeting) acknowledges nothing we sent;
  // only a bare acknowledgement without blocks says the target does not SACK.
  if (!edge && !tcp.payload().empty()) return Fail(errSackPacketDidNotMatch());
  if (!edge) {
    // The target agreed to SACK in its SYN-ACK but acknowledges out-of-order data
    // without it: nothing this method can measure.
    return Fail(NotSupportedError::New(errors::Wrapf(
        edge.error(), "endpoint returned SACK-permitted but found no SACK options: {}",
        edge.error())));
  }
  // The lowest edge stands for the whole acknowledgement: if the probes for TTL 6 and 9 have both
  // arrived, blocks at 9 and 6 yield TTL 6, and the time is measured from the sending of probe 6.
  auto rtt = getRTTFromRelSeq(*edge, received);
  if (!rtt) return rttError(rtt.error());
  return std::make_shared<const ProbeResponse>(ProbeResponse{
      .TTL = static_cast<uint8_t>(*edge), .IP = pair.SrcAddr, .RTT = *rtt, .IsDest = true});
}

// `pair` holds the addresses of the ICMP message itself, so its source is the router; the quoted
// pair is that of our probe, with the target as destination. The first 8 bytes of a TCP header are
// enough here, as they hold both ports and the sequence number.
Result<ProbeResponsePtr> sackDriver::handleICMP(const packets::IPPair& pair, SteadyTime received) {
  auto info = io_.parser().GetICMPInfo();
  if (!info) {
    return Fail(BadPacketError::New(
        errors::Wrapf(info.error(), "sackDriver failed to get ICMP info: {}", info.error())));
  }
  auto quoted = packets::ParseTCPFirstBytes(info->QuotedPayload);
  if (!quoted) {
    return Fail(BadPacketError::New(
        errors::Wrapf(quoted.error(), "sackDriver failed to parse TCP info: {}", quoted.error())));
  }

  const uint16_t targetPort = params_.Target.Port();
  if (info->QuotedPair.DstAddr != target_ || quoted->DstPort != targetPort) {
    log::Tracef("icmp dst mismatch. expected: {} actual: {}", AddrPort(target_, targetPort),
                AddrPort(info->QuotedPair.DstAddr, quoted->DstPort));
    return Fail(errSackPacketDidNotMatch());
  }
  // Address translation on the path can change the source a router quotes. With LoosenICMPSrc, the
  // target's address and port and the sequence range are what tie the message to this run.
  if (!params_.LoosenICMPSrc &&
      (info->QuotedPair.SrcAddr != localAddr_ || quoted->SrcPort != localPort_)) {
    log::Tracef("icmp src mismatch. expected: {} actual: {}", AddrPort(localAddr_, localPort_),
                AddrPort(info->QuotedPair.SrcAddr, quoted->SrcPort));
    return Fail(errSackPacketDidNotMatch());
  }

  // With localInitSeq 1001, a quoted sequence number of 1008 belongs to the probe for TTL 7.
  // Numbers outside the TTL range are refused by the lookup that follows.
  const uint32_t relSeq = quoted->Seq - state_->localInitSeq;
  auto rtt = getRTTFromRelSeq(relSeq, received);
  if (!rtt) return rttError(rtt.error());
  // The target may itself send a time exceeded, so the sender's address decides whether this hop
  // is the destination.
  return std::make_shared<const ProbeResponse>(ProbeResponse{.TTL = static_cast<uint8_t>(relSeq),
                                                             .IP = pair.SrcAddr,
                                                             .RTT = *rtt,
                                                             .IsDest = pair.SrcAddr == target_});
}

std::unique_ptr<sackDriver> newSackDriver(const IPAddr& localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source,
                                          const Params& params, const Clock& clock) {
  return std::make_unique<sackDriver>(localAddr, std::move(sink), std::move(source), params,
                                      clock);
}

}  // namespace trelvik::sack
