#include "icmp/icmp_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "layers/icmp.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::icmp {
namespace {

using common::BadPacketError;
using common::ProbeResponse;
using common::ProbeResponsePtr;
using layers::LayerKind;

// The start when the kernel gives no random bytes (no getrandom before Linux 3.17, or a
// signal while the pool is still filling at boot): process id and clock, which still
// differ between processes.
uint16_t fallbackEchoIDStart() {
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  return static_cast<uint16_t>((now ^ (now >> 16) ^ (now >> 32)) + pid * 40503u);
}

uint16_t drawEchoIDStart() {
  uint16_t start = 0;
  if (::getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) {
    return fallbackEchoIDStart();
  }
  return start;
}

echoIDSequence& processEchoIDs() {
  static echoIDSequence seq(processEchoIDStart());
  return seq;
}

// Built at start-up so that ignoring a frame never allocates.
[[maybe_unused]] const Error& kNoMatchAtStartup = errICMPPacketDidNotMatch();

// Sinks of raw sockets need a socket address; the port means nothing for ICMP.
constexpr uint16_t kWritePort = 80;

// Same family and bytes; the IPv6 zone is left out, since addresses read from a frame
// never carry one while a link-local target does.
bool sameAddress(const IPAddr& a, const IPAddr& b) {
  return a.Is6() == b.Is6() && a.As16() == b.As16();
}

std::unexpected<Error> badPacket(std::string text) {
  return Fail(BadPacketError::New(errors::New(std::move(text))));
}

std::unexpected<Error> rttError(const Error& err) {
  return Fail(BadPacketError::New(errors::Wrapf(err, "icmpDriver failed to get RTT: {}", err)));
}

}  // namespace

uint16_t processEchoIDStart() {
  static const uint16_t start = drawEchoIDStart();
  return start;
}

uint16_t nextEchoID() { return processEchoIDs().next(); }

const Error& errICMPPacketDidNotMatch() {
  static const Error err =
      common::ReceiveProbeNoPktError::New(errors::New("packet did not match the traceroute"));
  return err;
}

icmpDriver::icmpDriver(const Params& params, AddrPort localAddr,
                       std::shared_ptr<packets::Sink> sink, std::shared_ptr<packets::Source> source,
                       uint16_t echoID)
    : params_(params),
      localAddr_(std::move(localAddr)),
      echoID_(echoID),
      isIPV6_(localAddr_.Addr().Is6()),
      gen_(localAddr_.Addr(), params.Target),
      io_("icmpDriver", std::move(sink), std::move(source), kReceiveBufferLen,
          packets::ProbeIO::CloseOrder::kSourceFirst) {
  // Room for the larger probe, so that sending never allocates; without it the buffer
  // just grows on the first send.
  (void)sendBuf_.Reserve(kProbeLenV6);
}

icmpDriver::~icmpDriver() { Close(); }

void icmpDriver::Close() { (void)io_.Close(); }

common::TracerouteDriverInfo icmpDriver::GetDriverInfo() {
  return common::TracerouteDriverInfo{.SupportsParallel = true,
                                      .Protocol = common::ProbeProtocol::kICMP};
}

Result<Duration> icmpDriver::getRTTFromRelSeq(uint8_t relSeq, SteadyTime received) {
  const auto& pp = params_.ParallelParams;
  if (relSeq < pp.MinTTL || relSeq > pp.MaxTTL) {
    return Fail(
        errors::New(fmt::format("getRTTFromRelSeq: invalid relative sequence number {}", relSeq)));
  }
  const auto sent = sentProbes_.Find(relSeq);
  if (!sent) {
    return Fail(errors::New(
        fmt::format("getRTTFromRelSeq: no probe sent for relative sequence number {}", relSeq)));
  }
  // The answer's receive stamp minus the probe's transmit stamp (see ProbeTable).
  return received - sent->Sent;
}

Result<void> icmpDriver::SendProbe(uint8_t ttl) {
  const auto& pp = params_.ParallelParams;
  if (ttl < pp.MinTTL || ttl > pp.MaxTTL) {
    return Fail(errors::New(fmt::format("icmpDriver asked to send invalid TTL {}", ttl)));
  }
  // A TTL once recorded is never sent again, even when its write failed.
  if (!sentProbes_.Store(ttl, ttl, std::chrono::steady_clock::now())) {
    return Fail(errors::New(
        fmt::format("icmpDriver asked to send probe for TTL {} but it was already sent", ttl)));
  }

  auto packet = gen_.generate(sendBuf_, ttl, echoID_, isIPV6_);
  if (!packet) {
    return Fail(
        errors::Wrapf(packet.error(), "icmpDriver failed to generate packet: {}", packet.error()));
  }
  log::TraceFunc([&] { return fmt::format("sending packet: {:02x}\n", fmt::join(*packet, "")); });

  auto sent = io_.sink().WriteTo(*packet, AddrPort(params_.Target, kWritePort));
  if (!sent) {
    return Fail(errors::Wrapf(sent.error(), "icmpDriver failed to WriteToIP: {}", sent.error()));
  }
  sentProbes_.SetSent(ttl, *sent);
  return {};
}

Result<ProbeResponsePtr> icmpDriver::ReceiveProbe(Duration timeout) {
  auto received = io_.Receive(timeout);
  if (!received) return Fail(received.error());
  return handleProbeLayers(*received);
}

Result<ProbeResponsePtr> icmpDriver::handleEchoReply(const IPAddr& from, uint16_t id, uint16_t seq,
                                                     SteadyTime received) {
  // A host answers an echo request from the address it was sent to, so a reply from
  // anywhere else answers someone else's request: another process's run, whose echo
  // identifiers may meet ours, would otherwise end this path at its own target.
  if (!sameAddress(from, params_.Target)) {
    log::Tracef("icmpDriver ignored echo reply from another address: expected={}, actual={}",
                params_.Target, from);
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }
  if (id != echoID_) return badPacket("mismatched echo ID");
  const auto ttl = static_cast<uint8_t>(seq);
  auto rtt = getRTTFromRelSeq(ttl, received);
  if (!rtt) return rttError(rtt.error());
  return std::make_shared<const ProbeResponse>(
      ProbeResponse{.TTL = ttl, .IP = from, .RTT = *rtt, .IsDest = true});
}

Result<ProbeResponsePtr> icmpDriver::handleProbeLayers(SteadyTime received) {
  const packets::FrameParser& p = io_.parser();
  auto pair = p.GetIPPair();
  if (!pair) {
    return Fail(errors::Wrapf(pair.error(), "icmpDriver failed to get IP pair: {}", pair.error()));
  }

  switch (p.GetTransportLayer()) {
    case LayerKind::kICMPv4:
      // The code is never looked at: code 1 (reassembly time exceeded) counts as well.
      if (p.ICMP4.type() == layers::kICMPv4EchoReply) {
        return handleEchoReply(pair->SrcAddr, p.ICMP4.id(), p.ICMP4.seq(), received);
      }
      if (p.ICMP4.type() == layers::kICMPv4TimeExceeded) return handleQuotedProbe(received);
      return Fail(errICMPPacketDidNotMatch());
    case LayerKind::kICMPv6: {
      if (p.ICMP6.type() == layers::kICMPv6TimeExceeded) return handleQuotedProbe(received);
      const layers::Bytes body = p.ICMP6.payload();
      if (p.ICMP6.type() == layers::kICMPv6EchoReply && body.size() >= 4) {
        return handleEchoReply(pair->SrcAddr, layers::Load16(body, 0), body[3], received);
      }
      return Fail(errICMPPacketDidNotMatch());
    }
    default:
      return Fail(errICMPPacketDidNotMatch());
  }
}

Result<ProbeResponsePtr> icmpDriver::handleQuotedProbe(SteadyTime received) {
  const packets::FrameParser& p = io_.parser();
  auto info = p.GetICMPInfo();
  if (!info) {
    return Fail(BadPacketError::New(
        errors::Wrapf(info.error(), "icmpDriver failed to get ICMP info: {}", info.error())));
  }
  if (info->QuotedPair.DstAddr != params_.Target) {
    log::Tracef(
        "icmpDriver ignored ICMP packet which had another destination: expected={}, actual={}",
        params_.Target, info->QuotedPair.DstAddr);
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }
  if (info->QuotedPair.SrcAddr != localAddr_.Addr()) {
    log::Tracef("icmpDriver ignored packet which had another source: expected={}, actual={}",
                localAddr_.Addr(), info->QuotedPair.SrcAddr);
    return Fail(common::ErrPacketDidNotMatchTraceroute());
  }

  echoRequest echo;
  if (p.GetTransportLayer() == LayerKind::kICMPv4) {
    layers::ICMPv4 quoted;
    if (auto ok = quoted.Decode(info->QuotedPayload); !ok) {
      return Fail(BadPacketError::New(
          errors::Wrapf(ok.error(), "icmpDriver failed to get echo request: {}", ok.error())));
    }
    if (quoted.type() != layers::kICMPv4EchoRequest && quoted.type() != layers::kICMPv4EchoReply) {
      return badPacket(fmt::format(
          "icmpDriver failed to get echo request: quoted ICMP message of type {} is not an echo",
          quoted.type()));
    }
    echo = echoRequest{quoted.id(), quoted.seq()};
  } else {
    auto e = extractEchoRequest(info->QuotedPayload);
    if (!e) {
      return Fail(BadPacketError::New(
          errors::Wrapf(e.error(), "icmpDriver failed to get echo request: {}", e.error())));
    }
    echo = *e;
  }

  if (echo.ID != echoID_) return badPacket("mismatched echo ID");
  const auto ttl = static_cast<uint8_t>(echo.Seq);
  auto rtt = getRTTFromRelSeq(ttl, received);
  if (!rtt) return rttError(rtt.error());
  return std::make_shared<const ProbeResponse>(
      ProbeResponse{.TTL = ttl, .IP = info->OuterPair.SrcAddr, .RTT = *rtt, .IsDest = false});
}

std::unique_ptr<icmpDriver> newICMPDriver(const Params& params, AddrPort localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source) {
  return std::make_unique<icmpDriver>(params, std::move(localAddr), std::move(sink),
                                      std::move(source), nextEchoID());
}

}  // namespace trelvik::icmp
