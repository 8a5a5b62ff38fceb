// Test helper: turns a captured frame into a variant that differs in one field, with its
// checksum made right again, so that only that field can explain how a test classifies
// it. For tests only.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "layers/checksum.h"
#include "layers/testdata.h"

namespace trelvik::layers::testing {

// `hex`, an ICMPv4 error after a 20-byte IP header, with the quoted packet's protocol byte
// set to `protocol` and the ICMP checksum made right again: only the protocol says the
// quote is not one of our probes.
inline std::string QuotingProtocol(std::string_view hex, std::uint8_t protocol) {
  std::vector<std::uint8_t> f = testdata::FromHex(hex);
  f[20 + 8 + 9] = protocol;
  f[22] = f[23] = 0;
  const std::uint16_t sum = Checksum(Bytes(f).subspan(20));
  f[22] = static_cast<std::uint8_t>(sum >> 8);
  f[23] = static_cast<std::uint8_t>(sum);
  std::string out;
  for (std::uint8_t b : f) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace trelvik::layers::testing
