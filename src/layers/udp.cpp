/*
 * Checks a UDP header and points the record at it, resetting the record on failure so that no
 * earlier header shows through.
 */
#include "layers/udp.h"

#include <algorithm>

namespace trelvik::layers {

Result<void> UDP::Decode(Bytes data) {
  if (data.size() < kUDPHeaderLen) {
    *this = UDP{};
    return Fail(errors::New(
        fmt::format("UDP header too short: {} bytes, need {}", data.size(), kUDPHeaderLen)));
  }
  const std::size_t length = Load16(data, 4);
  if (length != 0 && length < kUDPHeaderLen) {
    *this = UDP{};
    return Fail(errors::New(fmt::format("invalid UDP length {}, below {}", length, kUDPHeaderLen)));
  }
  // Given 20 bytes, a length of 12 leaves 4 payload bytes; a length of 30 leaves 12 and sets
  // truncated_.
  const std::size_t total = length == 0 ? data.size() : length;
  h_ = data.data();
  truncated_ = total > data.size();
  payload_ = data.subspan(kUDPHeaderLen, std::min(total, data.size()) - kUDPHeaderLen);
  return {};
}

LayerKind UDP::NextLayerKind() const { return KindForPorts(src_port(), dst_port(), false); }

}  // namespace trelvik::layers
