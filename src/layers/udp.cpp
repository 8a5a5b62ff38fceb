#include "layers/udp.h"

#include <algorithm>

namespace trelvik::layers {

Result<void> UDP::Decode(Bytes data) {
  if (data.size() < kUDPHeaderLen) {
    return Fail(errors::New(
        fmt::format("UDP header too short: {} bytes, need {}", data.size(), kUDPHeaderLen)));
  }
  src_port = Load16(data, 0);
  dst_port = Load16(data, 2);
  length = Load16(data, 4);
  checksum = Load16(data, 6);
  if (length != 0 && length < kUDPHeaderLen) {
    return Fail(errors::New(fmt::format("invalid UDP length {}, below {}", length, kUDPHeaderLen)));
  }
  const std::size_t total = length == 0 ? data.size() : length;
  truncated = total > data.size();
  header = data.first(kUDPHeaderLen);
  payload = data.subspan(kUDPHeaderLen, std::min(total, data.size()) - kUDPHeaderLen);
  return {};
}

LayerKind UDP::NextLayerKind() const { return KindForPorts(src_port, dst_port, false); }

}  // namespace trelvik::layers
