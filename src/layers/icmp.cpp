#include "layers/icmp.h"

namespace trelvik::layers {

Result<void> ICMPv4::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  if (data.size() < kICMPv4HeaderLen) {
    return Fail(errors::New(
        fmt::format("ICMPv4 message too short: {} bytes, need {}", data.size(), kICMPv4HeaderLen)));
  }
  type = data[0];
  code = data[1];
  checksum = Load16(data, 2);
  id = Load16(data, 4);
  seq = Load16(data, 6);
  header = data.first(kICMPv4HeaderLen);
  payload = data.subspan(kICMPv4HeaderLen);
  return {};
}

Result<void> ICMPv6::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  if (data.size() < kICMPv6HeaderLen) {
    return Fail(errors::New(
        fmt::format("ICMPv6 message too short: {} bytes, need {}", data.size(), kICMPv6HeaderLen)));
  }
  type = data[0];
  code = data[1];
  checksum = Load16(data, 2);
  header = data.first(kICMPv6HeaderLen);
  payload = data.subspan(kICMPv6HeaderLen);
  return {};
}

Result<void> ICMPv6Echo::Decode(Bytes body) {
  if (body.size() < 4) {
    return Fail(
        errors::New(fmt::format("ICMPv6 echo body too short: {} bytes, need 4", body.size())));
  }
  id = Load16(body, 0);
  seq = Load16(body, 2);
  data = body.subspan(4);
  return {};
}

}  // namespace trelvik::layers
