/*
 * Builds complete IPv4 and IPv6 packets carrying UDP, TCP or ICMP in a reusable buffer. Each
 * Encode function works out the transport length and passes a callback to encodeV4 or encodeV6,
 * which checks the fields, sizes the buffer, writes the network header and then lets the callback
 * fill in the transport part, starting its checksum from the pseudo-header sum. The writers rely
 * on the buffer having been zeroed: padding, unset fields and the checksum field itself must be
 * zero while the sum is taken. TCPOptionBuilder collects options in fixed storage and reports
 * overflow only in Finish.
 */
#include "layers/encode.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "layers/checksum.h"
#include "layers/ip.h"
#include "layers/tcp.h"
#include "layers/udp.h"

namespace trelvik::layers {
namespace {

constexpr std::uint8_t kProtoICMPv4 = 1;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
constexpr std::uint8_t kProtoICMPv6 = 58;
// The largest value of a 16-bit length field. IPv4 applies it to the whole packet, IPv6 only to
// what follows its header.
constexpr std::size_t kMaxLength = 0xffff;

// Rounds up to a multiple of 4, since both header lengths are counted in 32-bit words: 0 stays 0,
// 5 becomes 8 and 19 becomes 20.
std::size_t padTo4(std::size_t n) { return (n + 3) / 4 * 4; }

Result<std::size_t> ipv4HeaderLen(const IPv4Fields& f) {
  if (f.flags > 0x7) {
    return Fail(errors::New(fmt::format("IPv4 flags {:#x} do not fit in 3 bits", f.flags)));
  }
  if (f.frag_offset > 0x1fff) {
    return Fail(
        errors::New(fmt::format("IPv4 fragment offset {} does not fit in 13 bits", f.frag_offset)));
  }
  // The limit applies to the padded size: 37 bytes become 40 and pass, 41 become 44 and fail. With
  // 40 the header is 60 bytes, or 15 words, the most the 4-bit IHL can express.
  const std::size_t options = padTo4(f.options.size());
  if (options > 40) {
    return Fail(errors::New(fmt::format("IPv4 options too long: {} bytes, at most 40", options)));
  }
  return kIPv4MinHeaderLen + options;
}

// `out` is exactly the header; the packet is `total` bytes. Padding is already zero.
void writeIPv4(MutableBytes out, const IPv4Fields& f, std::uint8_t protocol, std::size_t total) {
  // Version 4 in the high half and the header length in words in the low half: 20 bytes give 0x45,
  // 60 give 0x4f.
  out[0] = static_cast<std::uint8_t>(0x40 | (out.size() / 4));
  out[1] = f.tos;
  Store16(out, 2, static_cast<std::uint16_t>(total));
  Store16(out, 4, f.id);
  // The flags take the top 3 bits and the offset the lower 13, so flags 2 with offset 0 give
  // 0x4000. The range checks in ipv4HeaderLen keep one from spilling into the other.
  Store16(out, 6, static_cast<std::uint16_t>((f.flags << 13) | f.frag_offset));
  out[8] = f.ttl;
  out[9] = protocol;
  std::copy(f.src.begin(), f.src.end(), out.begin() + 12);
  std::copy(f.dst.begin(), f.dst.end(), out.begin() + 16);
  std::copy(f.options.begin(), f.options.end(), out.begin() + kIPv4MinHeaderLen);
  // Has to come last: it covers every header byte, options included, with its own field still
  // zero.
  Store16(out, 10, Checksum(out));
}

void writeIPv6(MutableBytes out, const IPv6Fields& f, std::uint8_t next_header,
               std::size_t payload_len) {
  // Traffic class 0x12 with flow label 0x345 gives 0x61200345. A label wider than 20 bits would
  // run into the traffic class, which is why encodeV6 rejects it first.
  Store32(out, 0, (6u << 28) | (std::uint32_t{f.traffic_class} << 20) | f.flow_label);
  Store16(out, 4, static_cast<std::uint16_t>(payload_len));
  out[6] = next_header;
  out[7] = f.hop_limit;
  std::copy(f.src.begin(), f.src.end(), out.begin() + 8);
  std::copy(f.dst.begin(), f.dst.end(), out.begin() + 24);
}

// Writes the network header for a transport message of `transport_len` bytes, then has
// `write` fill in the transport bytes given the pseudo-header sum (0 when `pseudo` is
// off) and return the checksum it stored.
template <typename Write>
Result<Encoded> encodeV4(Buffer& buf, const IPv4Fields& ip, std::uint8_t protocol,
                         std::size_t transport_len, bool pseudo, Write write) {
  // Every check comes before Resize, so a rejected packet leaves the buffer's earlier contents in
  // place.
  Result<std::size_t> header_len = ipv4HeaderLen(ip);
  if (!header_len) return Fail(header_len.error());
  const std::size_t total = *header_len + transport_len;
  if (total > kMaxLength) {
    return Fail(errors::New(fmt::format(
        "packet too large: {} bytes, an IPv4 packet holds at most {}", total, kMaxLength)));
  }
  Result<MutableBytes> out = buf.Resize(total);
  if (!out) return Fail(out.error());
  writeIPv4(out->first(*header_len), ip, protocol, total);
  const std::uint64_t sum =
      pseudo ? PseudoHeaderSum(ip.src, ip.dst, protocol, static_cast<std::uint32_t>(transport_len))
             : 0;
  const std::uint16_t checksum = write(out->subspan(*header_len), sum);
  return Encoded{buf.View(), checksum};
}

template <typename Write>
Result<Encoded> encodeV6(Buffer& buf, const IPv6Fields& ip, std::uint8_t next_header,
                         std::size_t transport_len, Write write) {
  if (ip.flow_label > 0xfffff) {
    return Fail(
        errors::New(fmt::format("IPv6 flow label {:#x} does not fit in 20 bits", ip.flow_label)));
  }
  // Only the payload counts against the limit, so the whole packet may reach 40 + 65535 = 65575
  // bytes.
  if (transport_len > kMaxLength) {
    return Fail(errors::New(fmt::format("packet too large: IPv6 payload of {} bytes, at most {}",
                                        transport_len, kMaxLength)));
  }
  Result<MutableBytes> out = buf.Resize(kIPv6HeaderLen + transport_len);
  if (!out) return Fail(out.error());
  writeIPv6(out->first(kIPv6HeaderLen), ip, next_header, transport_len);
  // Unlike encodeV4 there is no switch here, because ICMPv6 checksums cover the pseudo-header just
  // as TCP and UDP do.
  const std::uint64_t sum =
      PseudoHeaderSum(ip.src, ip.dst, next_header, static_cast<std::uint32_t>(transport_len));
  const std::uint16_t checksum = write(out->subspan(kIPv6HeaderLen), sum);
  return Encoded{buf.View(), checksum};
}

std::uint16_t writeUDP(MutableBytes out, const UDPFields& f, Bytes payload, std::uint64_t pseudo) {
  Store16(out, 0, f.src_port);
  Store16(out, 2, f.dst_port);
  // `out` is exactly header plus payload, which is what the UDP length field counts.
  Store16(out, 4, static_cast<std::uint16_t>(out.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kUDPHeaderLen);
  std::uint16_t checksum = Checksum(out, pseudo);
  // Zero would mean "no checksum"; its one's-complement twin says the same sum.
  if (checksum == 0) checksum = 0xffff;
  Store16(out, 6, checksum);
  return checksum;
}

Result<std::size_t> tcpHeaderLen(const TCPFields& f) {
  const std::size_t options = padTo4(f.options.size());
  if (options > kTCPMaxOptionsLen) {
    return Fail(errors::New(
        fmt::format("TCP options too long: {} bytes, at most {}", options, kTCPMaxOptionsLen)));
  }
  // Nine flag bits fit: the low eight fill byte 13 and the ninth shares byte 12 with the data
  // offset.
  if (f.flags > 0x1ff) {
    return Fail(errors::New(fmt::format("TCP flags {:#x} do not fit in 9 bits", f.flags)));
  }
  return kTCPMinHeaderLen + options;
}

std::uint16_t writeTCP(MutableBytes out, const TCPFields& f, std::size_t header_len, Bytes payload,
                       std::uint64_t pseudo) {
  Store16(out, 0, f.src_port);
  Store16(out, 2, f.dst_port);
  Store32(out, 4, f.seq);
  Store32(out, 8, f.ack);
  // A 40-byte header with flags 0x102 gives 0xa1 here, 10 words and the ninth flag bit, and 0x02
  // in the next byte.
  out[12] = static_cast<std::uint8_t>(((header_len / 4) << 4) | (f.flags >> 8));
  out[13] = static_cast<std::uint8_t>(f.flags);
  Store16(out, 14, f.window);
  Store16(out, 18, f.urgent);
  auto options_end = std::copy(f.options.begin(), f.options.end(), out.begin() + 20);
  // The gap up to the padded length is filled with no-ops instead of being left zero as in IPv4;
  // 19 option bytes get one.
  std::fill(options_end, out.begin() + static_cast<std::ptrdiff_t>(header_len), kTCPOptNop);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header_len));
  // A result of 0 is stored as it is, since only UDP gives that value a special meaning.
  const std::uint16_t checksum = Checksum(out, pseudo);
  Store16(out, 16, checksum);
  return checksum;
}

// ICMPv4 and ICMPv6 share the first 8 bytes' layout.
std::uint16_t writeICMP(MutableBytes out, const ICMPFields& f, Bytes payload,
                        std::uint64_t pseudo) {
  out[0] = f.type;
  out[1] = f.code;
  Store16(out, 4, f.id);
  Store16(out, 6, f.seq);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  // `pseudo` is 0 for ICMPv4, so the same code then covers the message alone.
  const std::uint16_t checksum = Checksum(out, pseudo);
  Store16(out, 2, checksum);
  return checksum;
}

}  // namespace

// Turns the vector's two exceptions, out of memory and a size beyond its maximum, into an error
// result. A capacity the buffer already has changes nothing.
Result<void> Buffer::Reserve(std::size_t capacity) {
  try {
    bytes_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return Fail(errors::New(fmt::format("cannot reserve {} bytes for a packet", capacity)));
  } catch (const std::length_error&) {
    return Fail(errors::New(fmt::format("cannot reserve {} bytes for a packet", capacity)));
  }
  return {};
}

Result<MutableBytes> Buffer::Resize(std::size_t size) {
  if (Result<void> ok = Reserve(size); !ok) return Fail(ok.error());
  // Zeroes every byte, not just newly added ones, so an old packet's checksum or padding can't
  // enter the new sums. If Reserve had to grow the storage, views handed out earlier no longer
  // point at it.
  bytes_.assign(size, 0);  // within capacity: no allocation
  return MutableBytes(bytes_);
}

TCPOptionBuilder& TCPOptionBuilder::MSS(std::uint16_t mss) {
  // The length byte counts the kind and length bytes too, hence 4 for a 2-byte value. An MSS of
  // 1460 is written as 0x05, 0xb4.
  const std::uint8_t b[] = {kTCPOptMSS, 4, static_cast<std::uint8_t>(mss >> 8),
                            static_cast<std::uint8_t>(mss)};
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::WindowScale(std::uint8_t shift) {
  const std::uint8_t b[] = {kTCPOptWindowScale, 3, shift};
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::SACKPermitted() {
  const std::uint8_t b[] = {kTCPOptSACKPermitted, 2};
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::SACK(std::span<const SACKBlock> blocks) {
  // At most 4 blocks fit in 40 bytes; more only make Finish fail.
  std::array<std::uint8_t, 8> edge{};
  // Four blocks take 2 + 32 = 34 bytes, while five would take 42. The cast wraps from 32 blocks
  // on, but by then the total is far past the limit and Finish fails.
  const std::uint8_t head[] = {kTCPOptSACK, static_cast<std::uint8_t>(2 + 8 * blocks.size())};
  put(head);
  for (const SACKBlock& b : blocks) {
    Store32(edge, 0, b.left);
    Store32(edge, 4, b.right);
    put(edge);
  }
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::Timestamps(std::uint32_t value, std::uint32_t echo_reply) {
  std::array<std::uint8_t, 10> b{kTCPOptTimestamps, 10};
  Store32(b, 2, value);
  Store32(b, 6, echo_reply);
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::NOP() {
  const std::uint8_t b[] = {kTCPOptNop};
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::EndList() {
  const std::uint8_t b[] = {kTCPOptEndList};
  put(b);
  return *this;
}

TCPOptionBuilder& TCPOptionBuilder::Raw(std::uint8_t kind, Bytes data) {
  // Empty data gives a bare option of length 2. Data too long for the length byte is also too long
  // for the storage, so Finish rejects it.
  const std::uint8_t head[] = {kind, static_cast<std::uint8_t>(2 + data.size())};
  put(head);
  put(data);
  return *this;
}

// Counts the bytes even when they don't fit. `wanted_` never goes down, so after one overflow all
// later calls are dropped as well, and a short option can't slip in behind a missing one.
void TCPOptionBuilder::put(Bytes b) {
  wanted_ += b.size();
  if (wanted_ > bytes_.size()) return;
  std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += b.size();
}

Result<Bytes> TCPOptionBuilder::Finish() const {
  if (wanted_ > bytes_.size()) {
    return Fail(errors::New(
        fmt::format("TCP options need {} bytes, at most {} fit", wanted_, bytes_.size())));
  }
  // The view points into this builder, so it is valid only while the builder lives, and adding
  // options later does not lengthen it.
  return Bytes(bytes_.data(), size_);
}

Result<Encoded> EncodeUDP(Buffer& buf, const IPv4Fields& ip, const UDPFields& udp, Bytes payload) {
  return encodeV4(
      buf, ip, kProtoUDP, kUDPHeaderLen + payload.size(), true,
      [&](MutableBytes out, std::uint64_t sum) { return writeUDP(out, udp, payload, sum); });
}

Result<Encoded> EncodeUDP(Buffer& buf, const IPv6Fields& ip, const UDPFields& udp, Bytes payload) {
  return encodeV6(
      buf, ip, kProtoUDP, kUDPHeaderLen + payload.size(),
      [&](MutableBytes out, std::uint64_t sum) { return writeUDP(out, udp, payload, sum); });
}

Result<Encoded> EncodeTCP(Buffer& buf, const IPv4Fields& ip, const TCPFields& tcp, Bytes payload) {
  // Worked out first because the transport length depends on the padded options. The callback
  // captures it by reference, which is fine since encodeV4 runs the callback before returning.
  Result<std::size_t> header_len = tcpHeaderLen(tcp);
  if (!header_len) return Fail(header_len.error());
  return encodeV4(buf, ip, kProtoTCP, *header_len + payload.size(), true,
                  [&](MutableBytes out, std::uint64_t sum) {
                    return writeTCP(out, tcp, *header_len, payload, sum);
                  });
}

Result<Encoded> EncodeTCP(Buffer& buf, const IPv6Fields& ip, const TCPFields& tcp, Bytes payload) {
  Result<std::size_t> header_len = tcpHeaderLen(tcp);
  if (!header_len) return Fail(header_len.error());
  return encodeV6(buf, ip, kProtoTCP, *header_len + payload.size(),
                  [&](MutableBytes out, std::uint64_t sum) {
                    return writeTCP(out, tcp, *header_len, payload, sum);
                  });
}

Result<Encoded> EncodeICMPv4(Buffer& buf, const IPv4Fields& ip, const ICMPFields& icmp,
                             Bytes payload) {
  // Passes false because an ICMPv4 checksum does not include a pseudo-header.
  return encodeV4(
      buf, ip, kProtoICMPv4, 8 + payload.size(), false,
      [&](MutableBytes out, std::uint64_t sum) { return writeICMP(out, icmp, payload, sum); });
}

Result<Encoded> EncodeICMPv6(Buffer& buf, const IPv6Fields& ip, const ICMPFields& icmp,
                             Bytes payload) {
  return encodeV6(
      buf, ip, kProtoICMPv6, 8 + payload.size(),
      [&](MutableBytes out, std::uint64_t sum) { return writeICMP(out, icmp, payload, sum); });
}

}  // namespace trelvik::layers
