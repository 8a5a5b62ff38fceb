#include "packets/frame_parser.h"

#include <fmt/format.h>

#include <utility>

#include "layers/icmp_extensions.h"
#include "packets/receive_errors.h"

namespace trelvik::packets {
namespace {

using layers::Bytes;
using layers::LayerKind;

// The two fixed sets the layers of a parsed frame must belong to.
constexpr bool isIPKind(LayerKind kind) {
  switch (kind) {
    case LayerKind::kIPv4:
    case LayerKind::kIPv6:
      return true;
    default:
      return false;
  }
}

constexpr bool isTransportKind(LayerKind kind) {
  switch (kind) {
    case LayerKind::kTCP:
    case LayerKind::kUDP:
    case LayerKind::kICMPv4:
    case LayerKind::kICMPv6:
      return true;
    default:
      return false;
  }
}

// The record's fixed-size addresses always convert: 4 bytes give IPv4 (what
// common::UnmappedAddrFromSlice gives for them), 16 bytes give IPv6 kept as it is, so an
// IPv4-mapped source stays an IPv6 address.
IPPair pairOf(const layers::Addr4& src, const layers::Addr4& dst) {
  return IPPair{IPAddr::From4(src), IPAddr::From4(dst)};
}
IPPair pairOf(const layers::Addr6& src, const layers::Addr6& dst) {
  return IPPair{IPAddr::From16(src), IPAddr::From16(dst)};
}

Error innerDecodeError(const Error& cause) {
  return errors::Wrapf(cause, "GetICMPInfo failed to decode inner packet: {}", cause);
}

// An ICMPv6 error body starts with 4 unused (or MTU) bytes; the quoted IPv6 packet follows.
Result<Bytes> extractEmbeddedIPv6(Bytes payload) {
  if (payload.size() < 5 || (payload[4] >> 4) != 6) {
    return Fail(errors::New("cannot locate IPv6 header in payload"));
  }
  return payload.subspan(4);
}

// Built at start-up so that the first ignored frame allocates nothing either.
[[maybe_unused]] const Error& kIgnoredLayerTypeAtStartup = ErrIgnoredLayerType();

}  // namespace

const Error& ErrIgnoredLayerType() {
  static const Error err = ReceiveProbeNoPktError::New(
      errors::New("FrameParser saw an a layer type not used by traceroute (e.g. SCTP) and "
                  "decided to ignore it"));
  return err;
}

FrameParser::FrameParser()
    : parserv4_(IP4, TCP, ICMP4, Payload), parserv6_(IP6, TCP, ICMP6, Payload) {}

std::unique_ptr<FrameParser> NewFrameParser() { return std::make_unique<FrameParser>(); }

Result<const layers::LayeredDecoder*> FrameParser::getParser(Bytes frame) const {
  if (frame.empty()) return Fail(errors::New("getParser: buffer was empty"));
  const int version = frame[0] >> 4;
  if (version == 4) return &parserv4_;
  if (version == 6) return &parserv6_;
  return Fail(BadPacketError::New(errors::New(fmt::format("unexpected IP version {}", version))));
}

[[gnu::always_inline]] inline LayerKind FrameParser::nextAfterTransport(LayerKind transport) const {
  switch (transport) {
    case LayerKind::kTCP:
      return TCP.NextLayerKind();
    case LayerKind::kICMPv4:
      return ICMP4.NextLayerKind();
    default:
      return ICMP6.NextLayerKind();
  }
}

template <bool kLearn>
[[gnu::always_inline]] inline bool FrameParser::parseCommon(Bytes frame) {
  if (frame.empty()) return false;
  Bytes rest;
  LayerKind ip;
  LayerKind transport;
  switch (frame[0] >> 4) {
    case 4:
      if (!IP4.TryDecode(frame) || IP4.IsFragment()) return false;
      ip = LayerKind::kIPv4;
      rest = IP4.payload();
      if (IP4.protocol() == 6) {
        transport = LayerKind::kTCP;
      } else if (IP4.protocol() == 1) {
        transport = LayerKind::kICMPv4;
      } else {
        return false;
      }
      break;
    case 6:
      if (!IP6.TryDecode(frame)) return false;
      ip = LayerKind::kIPv6;
      rest = IP6.payload();
      if (IP6.next_header() == 6) {
        transport = LayerKind::kTCP;
      } else if (IP6.next_header() == 58) {
        transport = LayerKind::kICMPv6;
      } else {
        return false;
      }
      break;
    default:
      return false;
  }
  if (rest.empty()) return false;

  switch (transport) {
    case LayerKind::kTCP:
      if (!(kLearn ? TCP.TryDecode(rest) : TCP.TryDecodeKnownLayout(rest))) return false;
      rest = TCP.payload();
      break;
    case LayerKind::kICMPv4:
      if (!ICMP4.TryDecode(rest)) return false;
      rest = ICMP4.payload();
      break;
    default:
      if (!ICMP6.TryDecode(rest)) return false;
      rest = ICMP6.payload();
      break;
  }
  Layers.Clear();
  Layers.Append(ip);
  Layers.Append(transport);
  // Only the payload step follows a transport header; any other kind after it ends the
  // walk there, which Parse accepts.
  if (!rest.empty() && nextAfterTransport(transport) == LayerKind::kPayload) {
    Payload.data = rest;
    Layers.Append(LayerKind::kPayload);
  }
  return true;
}

Result<void> FrameParser::Parse(Bytes frame) {
  if (parseCommon<false>(frame)) return {};
  return parseUncommon(frame);
}

// A TCP header whose option layout differs from the last one's is checked here, out of
// the path of the usual frames; anything else goes to the layered decoders.
[[gnu::noinline]] Result<void> FrameParser::parseUncommon(Bytes frame) {
  if (parseCommon<true>(frame)) return {};
  return parseLayered(frame);
}

// Every frame the common path does not take, with the outcome and error of the decoders.
[[gnu::noinline]] Result<void> FrameParser::parseLayered(Bytes frame) {
  Result<const layers::LayeredDecoder*> parser = getParser(frame);
  if (!parser) return Fail(std::move(parser).error());

  Result<layers::Outcome> outcome = (*parser)->Decode(frame, Layers);
  if (!outcome) {
    Error err = errors::Wrapf(outcome.error(), "parse: {}", outcome.error());
    // A header that runs past the end of a capture cut short (the IP header claims more
    // bytes than were captured, as with a capture that keeps only the first bytes of
    // each packet) is not malformed: the packet is skipped, the run goes on.
    if (cutByCapture()) return Fail(BadPacketError::New(std::move(err)));
    return Fail(std::move(err));
  }
  // A kind without a step right after the IP header is a protocol we do not trace with;
  // one after the transport header (TLS, an ICMPv6 echo body) does not matter.
  if (!outcome->Complete() && Layers.size() < 2) return Fail(ErrIgnoredLayerType());

  if (Result<void> ok = checkLayers(); !ok) {
    return Fail(BadPacketError::New(std::move(ok).error()));
  }
  return {};
}

bool FrameParser::cutByCapture() const {
  switch (Layers.At(0)) {
    case LayerKind::kIPv4:
      return IP4.truncated();
    case LayerKind::kIPv6:
      return IP6.truncated();
    default:
      return false;
  }
}

Result<void> FrameParser::checkLayers() const {
  if (const LayerKind ip = GetIPLayer(); !isIPKind(ip)) {
    return Fail(errors::New(fmt::format("CheckLayers: first layer {} is not IP", ip)));
  }
  if (const LayerKind transport = GetTransportLayer(); !isTransportKind(transport)) {
    return Fail(
        errors::New(fmt::format("CheckLayers: second layer {} is not transport", transport)));
  }
  return {};
}

LayerKind FrameParser::GetIPLayer() const {
  return Layers.size() < 2 ? LayerKind::kUnknown : Layers.At(0);
}

LayerKind FrameParser::GetTransportLayer() const {
  return Layers.size() < 2 ? LayerKind::kUnknown : Layers.At(1);
}

bool FrameParser::IsTTLExceeded() const {
  switch (GetTransportLayer()) {
    case LayerKind::kICMPv4:
      return ICMP4.type() == layers::kICMPv4TimeExceeded && ICMP4.code() == 0;
    case LayerKind::kICMPv6:
      return ICMP6.type() == layers::kICMPv6TimeExceeded && ICMP6.code() == 0;
    default:
      return false;
  }
}

bool FrameParser::IsDestinationUnreachable() const {
  switch (GetTransportLayer()) {
    case LayerKind::kICMPv4:
      return ICMP4.type() == layers::kICMPv4DestinationUnreachable;
    case LayerKind::kICMPv6:
      return ICMP6.type() == layers::kICMPv6DestinationUnreachable;
    default:
      return false;
  }
}

std::uint8_t FrameParser::ReplyTTL() const {
  switch (GetIPLayer()) {
    case LayerKind::kIPv4:
      return IP4.ttl();
    case LayerKind::kIPv6:
      return IP6.hop_limit();
    default:
      return 0;
  }
}

Bytes ICMPExtensions(Bytes body, std::uint8_t lengthField, std::size_t lengthUnit) {
  // The length field counts the original datagram in units, zero-padded to at least
  // kExtensionQuoteMin bytes whenever a structure follows it; a shorter one is a sender's
  // mistake whose trailing bytes are still part of the quote.
  if (lengthField != 0) {
    const std::size_t quoted = std::size_t(lengthField) * lengthUnit;
    if (quoted < kExtensionQuoteMin || body.size() < quoted + layers::kExtensionHeaderLen) {
      return {};
    }
    const Bytes ext = body.subspan(quoted);
    if ((ext[0] >> 4) != layers::kExtensionVersion) return {};
    return ext;
  }
  // Zero: no structure, or an ICMPv4 sender from before RFC 4884 (MPLS routers) that put
  // one right after a quote of exactly kExtensionQuoteMin bytes without saying so. Such a
  // structure is taken only with a checksum that holds, which a quoted payload of ours
  // does not fake by chance.
  if (lengthUnit != 4 || body.size() < kExtensionQuoteMin + layers::kExtensionHeaderLen) {
    return {};
  }
  const Bytes ext = body.subspan(kExtensionQuoteMin);
  layers::ExtensionStructure structure;
  if (!structure.Decode(ext) || structure.checksum() != layers::ExtensionChecksum::kValid) {
    return {};
  }
  return ext;
}

Result<IPPair> FrameParser::GetIPPair() const {
  switch (const LayerKind ip = GetIPLayer()) {
    case LayerKind::kIPv4:
      return pairOf(IP4.src(), IP4.dst());
    case LayerKind::kIPv6:
      return pairOf(IP6.src(), IP6.dst());
    default:
      return Fail(errors::New(fmt::format("GetIPPair: unexpected IP layer type {}", ip)));
  }
}

Result<ICMPErrorInfo> FrameParser::GetICMPInfo() const {
  Result<IPPair> outer = GetIPPair();
  if (!outer) return Fail(std::move(outer).error());

  ICMPErrorInfo info;
  info.OuterPair = *std::move(outer);
  Bytes quotedPayload;
  Bytes extensions;
  switch (const LayerKind transport = GetTransportLayer()) {
    case LayerKind::kICMPv4: {
      layers::IPv4 quoted;
      if (Result<void> ok = quoted.DecodeQuoted(ICMP4.payload()); !ok) {
        return Fail(innerDecodeError(ok.error()));
      }
      info.QuotedPacketID = quoted.id();
      info.QuotedPair = pairOf(quoted.src(), quoted.dst());
      info.QuotedTTL = quoted.ttl();
      info.QuotedProtocol = quoted.protocol();
      info.Type = ICMP4.type();
      info.Code = ICMP4.code();
      quotedPayload = quoted.payload();
      // Only these carry the RFC 4884 length field (a redirect's gateway sits there).
      if (info.Type == 3 || info.Type == 11 || info.Type == 12) {
        extensions = ICMPExtensions(ICMP4.payload(), ICMP4.header()[5], 4);
      }
      break;
    }
    case LayerKind::kICMPv6: {
      Result<Bytes> embedded = extractEmbeddedIPv6(ICMP6.payload());
      if (!embedded) return Fail(innerDecodeError(embedded.error()));
      layers::IPv6 quoted;
      if (Result<void> ok = quoted.DecodeQuoted(*embedded); !ok) {
        return Fail(innerDecodeError(ok.error()));
      }
      // The payload length identifies a UDP probe of ours; other protocols carry none.
      info.QuotedPacketID = quoted.next_header() == 17 ? quoted.payload_length() : 0;
      info.QuotedPair = pairOf(quoted.src(), quoted.dst());
      info.QuotedTTL = quoted.hop_limit();
      info.QuotedProtocol = quoted.next_header();
      info.Type = ICMP6.type();
      info.Code = ICMP6.code();
      quotedPayload = quoted.payload();
      // The body's first byte is the length field; the quote starts after 4 bytes.
      const Bytes body = ICMP6.payload();
      if (info.Type == layers::kICMPv6DestinationUnreachable ||
          info.Type == layers::kICMPv6TimeExceeded) {
        extensions = ICMPExtensions(body.subspan(4), body[0], 8);
      }
      break;
    }
    default:
      return Fail(errors::New(fmt::format("GetICMPInfo: unexpected layer type {}", transport)));
  }
  info.QuotedPayload.assign(quotedPayload.begin(), quotedPayload.end());
  info.Extensions.assign(extensions.begin(), extensions.end());
  return info;
}

Result<TCPFirstBytes> ParseTCPFirstBytes(Bytes b) {
  if (b.size() < 8) {
    return Fail(
        errors::New(fmt::format("ParseTCPFirstBytes: buffer too short ({} bytes)", b.size())));
  }
  return TCPFirstBytes{layers::Load16(b, 0), layers::Load16(b, 2), layers::Load32(b, 4)};
}

Result<UDPFirstBytes> ParseUDPFirstBytes(Bytes b) {
  if (b.size() < 8) {
    return Fail(
        errors::New(fmt::format("ParseUDPFirstBytes: buffer too short ({} bytes)", b.size())));
  }
  return UDPFirstBytes{layers::Load16(b, 0), layers::Load16(b, 2), layers::Load16(b, 4),
                       layers::Load16(b, 6)};
}

}  // namespace trelvik::packets
