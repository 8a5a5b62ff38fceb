/*
 * Decodes ICMP records with a size check, and on short input clears the record and reports the
 * size found and needed.
 */
#include "layers/icmp.h"

namespace trelvik::layers {

// TryDecode leaves the record untouched when it fails, so the reset here is what removes the
// previous message's fields.
Result<void> ICMPv4::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  *this = ICMPv4{};
  return Fail(errors::New(
      fmt::format("ICMPv4 message too short: {} bytes, need {}", data.size(), kICMPv4HeaderLen)));
}

Result<void> ICMPv6::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  *this = ICMPv6{};
  return Fail(errors::New(
      fmt::format("ICMPv6 message too short: {} bytes, need {}", data.size(), kICMPv6HeaderLen)));
}

Result<void> ICMPv6Echo::Decode(Bytes body) {
  if (body.size() < 4) {
    *this = ICMPv6Echo{};
    return Fail(
        errors::New(fmt::format("ICMPv6 echo body too short: {} bytes, need 4", body.size())));
  }
  h_ = body.data();
  data_ = body.subspan(4);
  return {};
}

}  // namespace trelvik::layers
