/*
 * Builds the configuration of a traceroute run and encodes its SYN probes. NewTCPv4 copies the
 * caller's settings and reserves the encoder buffer; srcIP and srcPort must be filled in
 * afterwards, because createRawTCPSynBuffer reads both from the object. Each call converts the
 * stored address bytes, lets the destination's family choose the IP header and encodes into the
 * one shared buffer.
 */
#include "tcp/tcpv4.h"

#include <fmt/format.h>

#include "layers/tcp.h"
#include "tcp/utils.h"

namespace trelvik::tcp {
namespace {

// The address of address bytes, IPv4-mapped ones as IPv4.
Result<IPAddr> ipOf(std::span<const uint8_t> b, std::string_view which) {
  auto ip = IPAddr::FromSlice(b);
  if (!ip) {
    return Fail(
        errors::New(fmt::format("invalid {} IP {} for an IP header", which, ipBytesText(b))));
  }
  return ip->Unmap();
}

}  // namespace

TCPv4 NewTCPv4(std::span<const uint8_t> target, uint16_t destPort, uint8_t minTTL, uint8_t maxTTL,
               Duration delay, Duration timeout, bool paris, bool useWindowsDriver) {
  TCPv4 t;
  // Copied, so the caller's bytes need not outlive this call. Their length is not checked until a
  // probe is encoded.
  t.Target.assign(target.begin(), target.end());
  t.DestPort = destPort;
  t.MinTTL = minTTL;
  t.MaxTTL = maxTTL;
  t.Delay = delay;
  t.Timeout = timeout;
  t.ParisTracerouteMode = paris;
  t.UseWindowsDriver = useWindowsDriver;
  if (paris) {
    t.basePacketID = kParisPacketID;
  } else {
    t.baseSeqNumber = randomUint32();
  }
  // Only lack of memory fails here; encoding would then grow the buffer itself.
  (void)t.buffer_.Reserve(kSynProbeSizeV6);
  return t;
}

Result<void> TCPv4::Close() { return {}; }

Result<layers::Bytes> TCPv4::createRawTCPSynBuffer(uint16_t packetID, uint32_t seqNum,
                                                   uint8_t ttl) {
  // Encoding replaces the contents anyway; clearing keeps the storage for reuse.
  if (buffer_.size() != 0) buffer_.Clear();

  auto serializeError = [](const Error& cause) {
    return Fail(errors::Wrapf(cause, "failed to serialize packet: {}", cause));
  };
  // A srcIP that is still empty fails here, before the buffer is written.
  auto src = ipOf(srcIP, "source");
  if (!src) return serializeError(src.error());
  auto dst = ipOf(Target, "destination");
  if (!dst) return serializeError(dst.error());
  // Compared after unmapping, so a mapped source and a 4-byte target count as one family. The
  // branch below tests only dst and relies on this when it calls src->As4().
  if (src->Is4() != dst->Is4()) {
    return serializeError(errors::New(fmt::format("source {} and destination {} differ in family",
                                                  src->String(), dst->String())));
  }

  layers::TCPFields tcp;
  tcp.src_port = srcPort;
  tcp.dst_port = DestPort;
  tcp.seq = seqNum;
  tcp.ack = 0;
  tcp.flags = layers::kTCPSyn;
  tcp.window = 1024;
  tcp.urgent = 0;

  Result<layers::Encoded> encoded;
  if (dst->Is4()) {
    layers::IPv4Fields ip;
    ip.tos = 0;
    ip.id = packetID;
    ip.flags = 0;
    ip.frag_offset = 0;
    ip.ttl = ttl;
    ip.src = src->As4();
    ip.dst = dst->As4();
    encoded = layers::EncodeTCP(buffer_, ip, tcp, {});
  } else {
    // IPv6 has no identification: the probe is told by its sequence number alone.
    encoded = layers::EncodeTCP(
        buffer_, layers::IPv6Fields{.hop_limit = ttl, .src = src->As16(), .dst = dst->As16()}, tcp,
        {});
  }
  if (!encoded) return serializeError(encoded.error());
  return encoded->packet;
}

}  // namespace trelvik::tcp
