// Encoding of probe packets: an IPv4 or IPv6 header followed by UDP, TCP (with options)
// or ICMP, written into a caller-owned, reusable Buffer with every length and checksum
// filled in. The encoded packet is a view of the buffer, valid until the buffer is next
// written or destroyed. A buffer that already has room allocates nothing. A Buffer and
// a TCPOptionBuilder are used by one thread at a time; the functions keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"
#include "layers/bytes.h"

namespace trelvik::layers {

class Buffer {
 public:
  Buffer() = default;

  // Makes room for packets of up to `capacity` bytes, so that encoding them later
  // needs no allocation. Fails only when memory cannot be had.
  Result<void> Reserve(std::size_t capacity);
  // Makes the contents `size` zero bytes and returns them for writing; grows the
  // storage only when it is too small. Fails only when memory cannot be had.
  Result<MutableBytes> Resize(std::size_t size);
  // Forgets the contents and keeps the storage.
  void Clear() { bytes_.clear(); }

  Bytes View() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Header fields chosen by the caller; lengths, protocol numbers and checksums are the
// encoder's.
struct IPv4Fields {
  std::uint8_t tos = 0;
  std::uint16_t id = 0;
  std::uint8_t flags = 0;         // kIPv4* bits (3 bits)
  std::uint16_t frag_offset = 0;  // 8-byte units (13 bits)
  std::uint8_t ttl = 64;
  Addr4 src{};
  Addr4 dst{};
  Bytes options{};  // padded with zero bytes (end of options) to a multiple of 4; <= 40
};

struct IPv6Fields {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint8_t hop_limit = 64;
  Addr6 src{};
  Addr6 dst{};
};

struct UDPFields {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

struct TCPFields {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t flags = 0;  // kTCP* bits
  std::uint16_t window = 0;
  std::uint16_t urgent = 0;
  // Encoded options (see TCPOptionBuilder), padded with NOPs to a multiple of 4; <= 40.
  Bytes options{};
};

// ICMPv4 and ICMPv6 alike: type, code and the 4 bytes after the checksum (echo
// identifier and sequence number; zero or the MTU in error messages).
struct ICMPFields {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
};

struct SACKBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// Builds the option bytes of one TCP header in a fixed 40-byte array, in call order.
// Options that do not fit are counted but not written; Finish then reports the size
// they would have needed. The view from Finish lives as long as the builder.
class TCPOptionBuilder {
 public:
  TCPOptionBuilder& MSS(std::uint16_t mss);
  TCPOptionBuilder& WindowScale(std::uint8_t shift);
  TCPOptionBuilder& SACKPermitted();
  TCPOptionBuilder& SACK(std::span<const SACKBlock> blocks);
  TCPOptionBuilder& Timestamps(std::uint32_t value, std::uint32_t echo_reply);
  TCPOptionBuilder& NOP();
  TCPOptionBuilder& EndList();
  // Any option: kind, length (2 + data size), data.
  TCPOptionBuilder& Raw(std::uint8_t kind, Bytes data);

  Result<Bytes> Finish() const;

 private:
  void put(Bytes b);
  std::array<std::uint8_t, 40> bytes_{};
  std::size_t size_ = 0;    // bytes written
  std::size_t wanted_ = 0;  // bytes asked for
};

struct Encoded {
  Bytes packet{};                        // the whole packet, a view of the buffer
  std::uint16_t transport_checksum = 0;  // the UDP, TCP or ICMP checksum written
};

// Each function writes IP header, transport header and `payload` into `buf`, replacing
// its contents; `payload` and any options must not point into `buf`. Fails on fields out of range
// (flags, offsets, flow label), options too long, a packet too large for its length fields, or lack
// of memory; the buffer's contents are then unspecified. UDP checksums of 0 are sent as 0xffff.
Result<Encoded> EncodeUDP(Buffer& buf, const IPv4Fields& ip, const UDPFields& udp, Bytes payload);
Result<Encoded> EncodeUDP(Buffer& buf, const IPv6Fields& ip, const UDPFields& udp, Bytes payload);
Result<Encoded> EncodeTCP(Buffer& buf, const IPv4Fields& ip, const TCPFields& tcp, Bytes payload);
Result<Encoded> EncodeTCP(Buffer& buf, const IPv6Fields& ip, const TCPFields& tcp, Bytes payload);
// ICMPv4 checksum over the message alone; ICMPv6 over the IPv6 pseudo-header too.
Result<Encoded> EncodeICMPv4(Buffer& buf, const IPv4Fields& ip, const ICMPFields& icmp,
                             Bytes payload);
Result<Encoded> EncodeICMPv6(Buffer& buf, const IPv6Fields& ip, const ICMPFields& icmp,
                             Bytes payload);

}  // namespace trelvik::layers
