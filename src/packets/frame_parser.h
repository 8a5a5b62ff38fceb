// FrameParser decodes one captured IP frame (no link-layer header) at a time into fixed,
// reusable layer records, classifies it, and extracts the packet an ICMP error quotes. The
// parser owns its records and decoders; the records point into the caller's frame and are
// valid until the next Parse or until that buffer changes. Not thread-safe: each driver
// owns one parser and uses it from the thread that reads frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/ip.h"
#include "layers/bytes.h"
#include "layers/decoder.h"
#include "layers/icmp.h"
#include "layers/ip.h"
#include "layers/kind.h"
#include "layers/tcp.h"

namespace trelvik::packets {

// Source and destination of one IP packet; either may be unset.
struct IPPair {
  IPAddr SrcAddr;
  IPAddr DstAddr;

  // The pair with source and destination swapped.
  IPPair Flipped() const { return IPPair{DstAddr, SrcAddr}; }

  friend bool operator==(const IPPair&, const IPPair&) = default;
};

// What an ICMP error tells about the packet it quotes. Owns its bytes: it stays valid
// after the parser moves on to the next frame.
struct ICMPInfo {
  IPPair OuterPair;  // who sent the ICMP message, and to whom
  // Quoted IPv4: its identification. Quoted IPv6: its payload length when its next header
  // is UDP, else 0.
  std::uint16_t QuotedPacketID = 0;
  IPPair QuotedPair;  // source and destination as the quoted packet carried them
  // The quoted packet's bytes after its IP header, cut at the length it claims.
  std::vector<std::uint8_t> QuotedPayload;

  friend bool operator==(const ICMPInfo&, const ICMPInfo&) = default;
};

// ICMPInfo with the rest of what the message says.
struct ICMPErrorInfo : ICMPInfo {
  // The ICMP message's type and code.
  std::uint8_t Type = 0;
  std::uint8_t Code = 0;
  // The TTL (hop limit) the quoted packet had left when the sender quoted it, and its
  // IP protocol (next header).
  std::uint8_t QuotedTTL = 0;
  std::uint8_t QuotedProtocol = 0;
  // The RFC 4884 extension structure after the quoted datagram (version/checksum header
  // and its objects, as received); empty when the message has none.
  std::vector<std::uint8_t> Extensions;
};

// The RFC 4884 extension structure of an ICMP error body: `body` is what follows the
// 8-byte ICMPv4 header (or the 4-byte ICMPv6 header, whose first body bytes are the
// length and unused field), `lengthUnit` 4 for ICMPv4 and 8 for ICMPv6. A non-zero length
// field places it after the quoted datagram it delimits, which must then be at least
// kExtensionQuoteMin bytes; with a zero field an ICMPv4 body may still hold one right after
// kExtensionQuoteMin bytes of quote (senders from before RFC 4884), taken only when its
// checksum holds. Empty otherwise, and when what lies there is not a version-2 header.
// Views `body`; allocates nothing.
inline constexpr std::size_t kExtensionQuoteMin = 128;
layers::Bytes ICMPExtensions(layers::Bytes body, std::uint8_t lengthField, std::size_t lengthUnit);

// The one shared, immutable, retryable error Parse returns for a frame whose transport
// protocol no traceroute uses (UDP, SCTP, fragments, ...). Compare with errors::Is.
const Error& ErrIgnoredLayerType();

class FrameParser {
 public:
  FrameParser();
  // The decoders point at the records below, so the parser stays where it was built.
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // Decodes `frame` into the records. Outcomes: success for TCP over IPv4 or IPv6,
  // ICMPv4 over IPv4 and ICMPv6 over IPv6; ErrIgnoredLayerType for any other protocol
  // after the IP header; a BadPacketError (retryable) for an unknown IP version, an IP
  // header with nothing after it, or a header that runs past the end of a frame the
  // capture cut short (the IP header claims more bytes than the frame holds); a
  // non-retryable error for an empty frame or a malformed or short header. Allocates
  // nothing unless it fails with a message of its own.
  Result<void> Parse(layers::Bytes frame);

  // The first and the second decoded kind; kUnknown for both when fewer than two layers
  // were decoded.
  layers::LayerKind GetIPLayer() const;
  layers::LayerKind GetTransportLayer() const;

  // ICMPv4 type 11 code 0, or ICMPv6 type 3 code 0.
  bool IsTTLExceeded() const;
  // ICMPv4 type 3 or ICMPv6 type 1, any code.
  bool IsDestinationUnreachable() const;

  // The frame's source and destination. IPv4-mapped IPv6 addresses stay IPv6.
  Result<IPPair> GetIPPair() const;
  // The TTL (IPv4) or hop limit (IPv6) the frame arrived with; 0 without an IP layer.
  std::uint8_t ReplyTTL() const;
  // The outer pair and the quoted packet of an ICMPv4 or ICMPv6 message, whatever its
  // type (callers test IsTTLExceeded or IsDestinationUnreachable first), with the
  // message's type and code and its extension structure. Allocates the copies of the
  // quoted payload and of the extensions.
  Result<ICMPErrorInfo> GetICMPInfo() const;

  // The records of the last Parse; meaningful only after it succeeded. TCP and Payload
  // serve both IP versions.
  layers::IPv4 IP4;
  layers::IPv6 IP6;
  layers::TCP TCP;
  layers::ICMPv4 ICMP4;
  layers::ICMPv6 ICMP6;
  layers::Payload Payload;
  // The kinds decoded from the last frame, IP layer first.
  layers::LayerList Layers;

 private:
  // The common frames (TCP, or the ICMP of the frame's IP version, after a well-formed
  // IP header) decoded straight through the inline record decoders. True when it
  // succeeded with the records and Layers exactly as the layered decoders leave them;
  // false for anything else, which Parse then hands to the layered decoders for the
  // outcome and its error. Without kLearn, a TCP header counts as common only when it
  // has no options or the option layout the TCP record remembers.
  template <bool kLearn>
  bool parseCommon(layers::Bytes frame);
  Result<void> parseUncommon(layers::Bytes frame);
  // The kind the decoded transport record announces after itself.
  layers::LayerKind nextAfterTransport(layers::LayerKind transport) const;
  Result<void> parseLayered(layers::Bytes frame);
  Result<const layers::LayeredDecoder*> getParser(layers::Bytes frame) const;
  Result<void> checkLayers() const;
  // The IP layer was decoded and claims more bytes than the frame holds.
  bool cutByCapture() const;

  // Declared after the records they point into.
  const layers::LayeredDecoder parserv4_;
  const layers::LayeredDecoder parserv6_;
};

// A parser with both decoders set up.
std::unique_ptr<FrameParser> NewFrameParser();

// The fields at the start of a TCP header, as the quoted bytes of an ICMP error hold them.
struct TCPFirstBytes {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint32_t Seq = 0;
};
// Reads the first 8 bytes; fails when fewer are given.
Result<TCPFirstBytes> ParseTCPFirstBytes(layers::Bytes b);

// The 8 bytes of a UDP header.
struct UDPFirstBytes {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint16_t Length = 0;
  std::uint16_t Checksum = 0;
};
// Reads the first 8 bytes; fails when fewer are given.
Result<UDPFirstBytes> ParseUDPFirstBytes(layers::Bytes b);

}  // namespace trelvik::packets
