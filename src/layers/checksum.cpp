/*
 * Adds up bytes as 16-bit words in a 64-bit accumulator, which lets a pseudo-header sum run on
 * into the message sum and leaves all carries to one final fold.
 */
#include "layers/checksum.h"

namespace trelvik::layers {

std::uint64_t SumWords(Bytes data, std::uint64_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Load16(data, i);
  if (i < data.size()) sum += std::uint64_t{data[i]} << 8;
  return sum;
}

// One pass can carry again: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
std::uint16_t FoldChecksum(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint64_t PseudoHeaderSum(const Addr4& src, const Addr4& dst, std::uint8_t protocol,
                              std::uint32_t length) {
  std::uint64_t sum = SumWords(src, 0);
  sum = SumWords(dst, sum);
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

std::uint64_t PseudoHeaderSum(const Addr6& src, const Addr6& dst, std::uint8_t next_header,
                              std::uint32_t length) {
  std::uint64_t sum = SumWords(src, 0);
  sum = SumWords(dst, sum);
  return sum + next_header + (length >> 16) + (length & 0xffff);
}

}  // namespace trelvik::layers
