#include "icmp/icmp_packet.h"

#include <fmt/format.h>

#include <array>

#include "layers/decoder.h"
#include "layers/icmp.h"

namespace trelvik::icmp {

Result<probeFieldsV4> generatePacketV4(const IPAddr& src, const IPAddr& dst, uint8_t ttl,
                                       uint16_t echoID) {
  // Unmapping first lets an IPv4-mapped address through; other addresses must be refused before
  // As4 is called on them.
  for (const IPAddr* a : {&src, &dst}) {
    if (!a->Unmap().Is4()) {
      return Fail(errors::New(fmt::format("address {} is not an IPv4 address", a->String())));
    }
  }
  probeFieldsV4 f;
  f.IP.tos = 0;
  f.IP.id = echoID;
  f.IP.flags = 0;  // no don't-fragment: the probe is far below any MTU
  f.IP.frag_offset = 0;
  f.IP.ttl = ttl;
  f.IP.src = src.As4();
  f.IP.dst = dst.As4();
  // With identifier 7 and TTL 3, the IP identification and the echo identifier are both 7 and the
  // sequence number is 3.
  f.ICMP = layers::ICMPFields{layers::kICMPv4EchoRequest, 0, echoID, ttl};
  return f;
}

Result<probeFieldsV6> generatePacketV6(const IPAddr& src, const IPAddr& dst, uint8_t ttl,
                                       uint16_t echoID) {
  // An IPv4 address passes this check, and As16 then gives its mapped form.
  for (const IPAddr* a : {&src, &dst}) {
    if (!a->IsValid()) return Fail(errors::New("address is unset"));
  }
  probeFieldsV6 f;
  f.IP.traffic_class = 0;
  f.IP.flow_label = 0;
  f.IP.hop_limit = ttl;
  f.IP.src = src.As16();
  f.IP.dst = dst.As16();
  f.ICMP = layers::ICMPFields{layers::kICMPv6EchoRequest, 0, echoID, ttl};
  return f;
}

Result<layers::Bytes> icmpPacketGen::generate(layers::Buffer& buf, uint8_t ttl, uint16_t echoID,
                                              bool isIPv6, bool steadyChecksum) const {
  // The one data byte repeats the TTL, so a quote cut after the header still names it.
  // The checksum's sum over the sequence number (the TTL) and the steady form's data word
  // (0xffff - TTL) is 0xffff whatever the TTL, and the rest of the sum (type, code,
  // identifier; for ICMPv6 the pseudo-header) is the run's own.
  const std::array<uint8_t, 1> byte{ttl};
  const std::array<uint8_t, 2> word{0xff, static_cast<uint8_t>(0xff - ttl)};
  const layers::Bytes data = steadyChecksum ? layers::Bytes(word) : layers::Bytes(byte);
  if (isIPv6) {
    auto f = generatePacketV6(localAddr_, target_, ttl, echoID);
    if (!f) return Fail(errors::Wrapf(f.error(), "failed to generate IPv6 packet: {}", f.error()));
    auto enc = layers::EncodeICMPv6(buf, f->IP, f->ICMP, data);
    if (!enc) {
      return Fail(errors::Wrapf(enc.error(), "failed to serialize IPv6 packet: {}", enc.error()));
    }
    return enc->packet;
  }
  auto f = generatePacketV4(localAddr_, target_, ttl, echoID);
  if (!f) return Fail(errors::Wrapf(f.error(), "failed to generate IPv4 packet: {}", f.error()));
  auto enc = layers::EncodeICMPv4(buf, f->IP, f->ICMP, data);
  if (!enc) {
    return Fail(errors::Wrapf(enc.error(), "failed to serialize IPv4 packet: {}", enc.error()));
  }
  return enc->packet;
}

Result<echoRequest> extractEchoRequest(layers::Bytes quotedPayload) {
  auto fail = [](const Error& cause) {
    return Fail(errors::Wrapf(cause, "icmpDriver failed to decode ICMPv6 info payload: {}", cause));
  };
  layers::ICMPv6 msg;
  if (auto ok = msg.Decode(quotedPayload); !ok) return fail(ok.error());
  // Replies are let through as well as requests, since both share the same body layout.
  if (msg.type() != layers::kICMPv6EchoRequest && msg.type() != layers::kICMPv6EchoReply) {
    // Only echo bodies are known: anything after another message's header is undecodable,
    // and a bare header names no probe either.
    if (!msg.payload().empty()) return fail(layers::NewUnsupportedLayerError(msg.NextLayerKind()));
    return fail(errors::New(fmt::format("ICMPv6 message of type {} is not an echo", msg.type())));
  }
  layers::ICMPv6Echo echo;
  if (auto ok = echo.Decode(msg.payload()); !ok) return fail(ok.error());
  return echoRequest{echo.id(), echo.seq()};
}

}  // namespace trelvik::icmp
