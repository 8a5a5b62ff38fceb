#include "icmp/icmp_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "layers/icmp.h"
#include "layers/kind.h"
#include "log/log.h"

namespace trelvik::icmp {
namespace {

using common::CodecReply;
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

// Sinks of raw sockets need a socket address; the port means nothing for ICMP.
constexpr uint16_t kWritePort = 80;

// Same family and bytes; the IPv6 zone is left out, since addresses read from a frame
// never carry one while a link-local target does.
bool sameAddress(const IPAddr& a, const IPAddr& b) {
  return a.Is6() == b.Is6() && a.As16() == b.As16();
}

}  // namespace

uint16_t processEchoIDStart() {
  static const uint16_t start = drawEchoIDStart();
  return start;
}

uint16_t nextEchoID() { return processEchoIDs().next(); }

icmpCodec::icmpCodec(const Params& params, AddrPort localAddr, uint16_t echoID)
    : params_(params),
      localAddr_(std::move(localAddr)),
      echoID_(echoID),
      isIPV6_(localAddr_.Addr().Is6()),
      gen_(localAddr_.Addr(), params.Target) {
  // Room for the larger probe, so that sending never allocates; without it the buffer
  // just grows on the first send.
  (void)sendBuf_.Reserve(kSteadyChecksumProbeLenV6);
}

Result<uint8_t> icmpCodec::KeyFor(uint8_t ttl) {
  const auto& pp = params_.ParallelParams;
  if (ttl < pp.MinTTL || ttl > pp.MaxTTL) {
    return Fail(errors::New(fmt::format("icmpDriver asked to send invalid TTL {}", ttl)));
  }
  return ttl;
}

Result<layers::Bytes> icmpCodec::Encode(uint8_t ttl, const uint8_t& /*key*/) {
  auto packet = gen_.generate(sendBuf_, ttl, echoID_, isIPV6_, params_.Paris);
  if (!packet) {
    return Fail(
        errors::Wrapf(packet.error(), "icmpDriver failed to generate packet: {}", packet.error()));
  }
  return *packet;
}

void icmpCodec::LogProbe(uint8_t /*ttl*/, const uint8_t& /*key*/, layers::Bytes packet) const {
  log::TraceFunc([&] { return fmt::format("sending packet: {:02x}\n", fmt::join(packet, "")); });
}

Result<std::optional<CodecReply<uint8_t>>> icmpCodec::Classify(const packets::FrameParser& p,
                                                               std::string* why) const {
  auto pair = p.GetIPPair();
  if (!pair) {
    return Fail(errors::Wrapf(pair.error(), "icmpDriver failed to get IP pair: {}", pair.error()));
  }
  switch (p.GetTransportLayer()) {
    case LayerKind::kICMPv4: {
      const uint8_t type = p.ICMP4.type();
      if (type == layers::kICMPv4EchoReply) {
        return classifyEchoReply(p, pair->SrcAddr, p.ICMP4.id(), p.ICMP4.seq(), why);
      }
      // Any code of time exceeded: code 1 (reassembly time exceeded) counts as well.
      if (type == layers::kICMPv4TimeExceeded || type == layers::kICMPv4DestinationUnreachable) {
        return classifyQuotedProbe(p, why);
      }
      return common::NotOurs(
          why, "icmpDriver ignored an ICMP message that answers no probe: type {} code {}", type,
          p.ICMP4.code());
    }
    case LayerKind::kICMPv6: {
      const uint8_t type = p.ICMP6.type();
      if (type == layers::kICMPv6TimeExceeded || type == layers::kICMPv6DestinationUnreachable) {
        return classifyQuotedProbe(p, why);
      }
      if (type == layers::kICMPv6EchoReply) {
        const layers::Bytes body = p.ICMP6.payload();
        if (body.size() < 4) {
          return common::NotOurs(why, "icmpDriver ignored an echo reply with a {}-byte body",
                                 body.size());
        }
        return classifyEchoReply(p, pair->SrcAddr, layers::Load16(body, 0), layers::Load16(body, 2),
                                 why);
      }
      return common::NotOurs(
          why, "icmpDriver ignored an ICMPv6 message that answers no probe: type {} code {}", type,
          p.ICMP6.code());
    }
    default:
      return common::NotOurs(why, "icmpDriver ignored a frame that is not ICMP");
  }
}

std::optional<CodecReply<uint8_t>> icmpCodec::classifyEchoReply(const packets::FrameParser& p,
                                                                const IPAddr& from, uint16_t id,
                                                                uint16_t seq,
                                                                std::string* why) const {
  // A host answers an echo request from the address it was sent to, so a reply from
  // anywhere else answers someone else's request: another process's run, whose echo
  // identifiers may meet ours, would otherwise end this path at its own target.
  if (!sameAddress(from, params_.Target)) {
    return common::NotOurs(
        why, "icmpDriver ignored echo reply from another address: expected={}, actual={}",
        params_.Target, from);
  }
  if (id != echoID_) {
    return common::NotOurs(
        why, "icmpDriver ignored an echo reply: mismatched echo ID: expected={}, actual={}",
        echoID_, id);
  }
  return CodecReply<uint8_t>{
      .ProbeKey = static_cast<uint8_t>(seq),
      .From = from,
      .IsDest = true,
      .Detail = common::DirectDetail(p, /*icmp=*/true, id, seq),
  };
}

std::optional<CodecReply<uint8_t>> icmpCodec::classifyQuotedProbe(const packets::FrameParser& p,
                                                                  std::string* why) const {
  auto info = p.GetICMPInfo();
  if (!info) return common::NotOurs(why, "icmpDriver failed to get ICMP info: {}", info.error());
  const uint8_t protocol = p.GetTransportLayer() == LayerKind::kICMPv6 ? 58 : 1;
  if (!common::QuotesProtocol("icmpDriver", *info, protocol, why)) return std::nullopt;
  if (info->QuotedPair.DstAddr != params_.Target) {
    return common::NotOurs(
        why, "icmpDriver ignored ICMP packet which had another destination: expected={}, actual={}",
        params_.Target, info->QuotedPair.DstAddr);
  }
  if (info->QuotedPair.SrcAddr != localAddr_.Addr()) {
    return common::NotOurs(
        why, "icmpDriver ignored packet which had another source: expected={}, actual={}",
        localAddr_.Addr(), info->QuotedPair.SrcAddr);
  }

  echoRequest echo;
  if (p.GetTransportLayer() == LayerKind::kICMPv4) {
    layers::ICMPv4 quoted;
    if (auto ok = quoted.Decode(info->QuotedPayload); !ok) {
      return common::NotOurs(why, "icmpDriver failed to get echo request: {}", ok.error());
    }
    if (quoted.type() != layers::kICMPv4EchoRequest && quoted.type() != layers::kICMPv4EchoReply) {
      return common::NotOurs(
          why,
          "icmpDriver failed to get echo request: quoted ICMP message of type {} is not "
          "an echo",
          quoted.type());
    }
    echo = echoRequest{quoted.id(), quoted.seq()};
  } else {
    auto e = extractEchoRequest(info->QuotedPayload);
    if (!e) return common::NotOurs(why, "icmpDriver failed to get echo request: {}", e.error());
    echo = *e;
  }
  if (echo.ID != echoID_) {
    return common::NotOurs(
        why,
        "icmpDriver ignored an ICMP error quoting a mismatched echo ID: expected={}, "
        "actual={}",
        echoID_, echo.ID);
  }

  // A router's unreachable (administratively prohibited, say) is that hop's answer, as its
  // time exceeded is; only an unreachable from the target itself is the destination's.
  const bool unreachable = info->Type == (p.GetTransportLayer() == LayerKind::kICMPv6
                                              ? layers::kICMPv6DestinationUnreachable
                                              : layers::kICMPv4DestinationUnreachable);
  const IPAddr from = info->OuterPair.SrcAddr;
  return CodecReply<uint8_t>{
      .ProbeKey = static_cast<uint8_t>(echo.Seq),
      .From = from,
      .IsDest = unreachable && sameAddress(from, params_.Target),
      .Detail = common::ICMPErrorDetail(p, *info, 0, 0, echo.ID, echo.Seq),
  };
}

std::string icmpCodec::Unmatched(const CodecReply<uint8_t>& reply) const {
  return fmt::format("icmpDriver found no probe sent for TTL {}", reply.ProbeKey);
}

icmpDriver::icmpDriver(const Params& params, AddrPort localAddr,
                       std::shared_ptr<packets::Sink> sink, std::shared_ptr<packets::Source> source,
                       uint16_t echoID)
    : CodecDriver(
          common::EngineConfig{
              .Name = "icmpDriver",
              .Info = {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kICMP},
              .WriteTo = AddrPort(params.Target, kWritePort),
              .BufferSize = kReceiveBufferLen,
              .CloseOrder = packets::ProbeIO::CloseOrder::kSourceFirst,
              // A TTL once stored is never sent again, even when its write failed.
              .DuplicateText = "icmpDriver asked to send probe for TTL {} but it was already sent",
              .WriteFailedText = "icmpDriver failed to WriteToIP: {}",
          },
          std::move(sink), std::move(source), params, std::move(localAddr), echoID) {}

std::unique_ptr<icmpDriver> newICMPDriver(const Params& params, AddrPort localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source) {
  return std::make_unique<icmpDriver>(params, std::move(localAddr), std::move(sink),
                                      std::move(source), nextEchoID());
}

}  // namespace trelvik::icmp
