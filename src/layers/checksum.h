// The Internet checksum (RFC 1071) and the pseudo-header sums that TCP, UDP and ICMPv6
// checksums start from. Pure functions, thread-safe, no allocation.
#pragma once

#include <cstdint>

#include "layers/bytes.h"

namespace trelvik::layers {

// One's-complement sum of `data` as big-endian 16-bit words (an odd last byte is padded
// with zero), added to `sum`. Not folded: partial sums can be chained.
std::uint64_t SumWords(Bytes data, std::uint64_t sum = 0);

// Folds a sum to 16 bits and complements it: the value stored in a checksum field.
std::uint16_t FoldChecksum(std::uint64_t sum);

// The checksum of `data` with the checksum field counted as it is in `data`; over a
// message whose field is already filled in, a correct checksum gives 0.
inline std::uint16_t Checksum(Bytes data, std::uint64_t initial = 0) {
  return FoldChecksum(SumWords(data, initial));
}

// Pseudo-header sums: source, destination, protocol (next header) and the transport
// length (header plus payload).
std::uint64_t PseudoHeaderSum(const Addr4& src, const Addr4& dst, std::uint8_t protocol,
                              std::uint32_t length);
std::uint64_t PseudoHeaderSum(const Addr6& src, const Addr6& dst, std::uint8_t next_header,
                              std::uint32_t length);

}  // namespace trelvik::layers
