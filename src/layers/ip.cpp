#include "layers/ip.h"

#include <algorithm>

namespace trelvik::layers {

Result<void> IPv4::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  return decode(data, true);
}

Result<void> IPv4::DecodeQuoted(Bytes data) { return decode(data, false); }

Result<void> IPv4::decode(Bytes data, bool check_version) {
  if (data.size() < kIPv4MinHeaderLen) {
    return Fail(errors::New(
        fmt::format("IPv4 header too short: {} bytes, need {}", data.size(), kIPv4MinHeaderLen)));
  }
  version = data[0] >> 4;
  if (check_version && version != 4) {
    return Fail(errors::New(fmt::format("invalid IPv4 version {}", version)));
  }
  ihl = data[0] & 0x0f;
  tos = data[1];
  length = Load16(data, 2);
  id = Load16(data, 4);
  flags = data[6] >> 5;
  frag_offset = Load16(data, 6) & 0x1fff;
  ttl = data[8];
  protocol = data[9];
  checksum = Load16(data, 10);
  std::copy_n(data.begin() + 12, 4, src.begin());
  std::copy_n(data.begin() + 16, 4, dst.begin());

  // A zero total length is what segmentation offload leaves in captured packets.
  const std::size_t total = length == 0 ? data.size() : length;
  if (total < kIPv4MinHeaderLen) {
    return Fail(errors::New(
        fmt::format("invalid IPv4 total length {}, below {}", total, kIPv4MinHeaderLen)));
  }
  if (ihl < 5) {
    return Fail(errors::New(fmt::format("invalid IPv4 header length: IHL {} is below 5", ihl)));
  }
  const std::size_t header_len = std::size_t{ihl} * 4;
  if (header_len > total) {
    return Fail(errors::New(
        fmt::format("invalid IPv4 header length: {} header bytes exceed the total length {}",
                    header_len, total)));
  }
  if (header_len > data.size()) {
    return Fail(errors::New(fmt::format(
        "IPv4 header truncated: {} header bytes but only {} available", header_len, data.size())));
  }
  truncated = total > data.size();
  const std::size_t end = std::min(total, data.size());
  header = data.first(header_len);
  options = data.subspan(kIPv4MinHeaderLen, header_len - kIPv4MinHeaderLen);
  payload = data.subspan(header_len, end - header_len);
  return {};
}

LayerKind IPv4::NextLayerKind() const {
  if (IsFragment()) return LayerKind::kFragment;
  return KindForIPProtocol(protocol);
}

Result<void> IPv6::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  return decode(data, true);
}

Result<void> IPv6::DecodeQuoted(Bytes data) { return decode(data, false); }

Result<void> IPv6::decode(Bytes data, bool check_version) {
  if (data.size() < kIPv6HeaderLen) {
    return Fail(errors::New(
        fmt::format("IPv6 header too short: {} bytes, need {}", data.size(), kIPv6HeaderLen)));
  }
  version = data[0] >> 4;
  if (check_version && version != 6) {
    return Fail(errors::New(fmt::format("invalid IPv6 version {}", version)));
  }
  traffic_class = static_cast<std::uint8_t>((Load16(data, 0) >> 4) & 0xff);
  flow_label = Load32(data, 0) & 0xfffff;
  payload_length = Load16(data, 4);
  next_header = data[6];
  hop_limit = data[7];
  std::copy_n(data.begin() + 8, 16, src.begin());
  std::copy_n(data.begin() + 24, 16, dst.begin());
  const std::size_t available = data.size() - kIPv6HeaderLen;
  truncated = payload_length > available;
  header = data.first(kIPv6HeaderLen);
  payload = data.subspan(kIPv6HeaderLen, std::min<std::size_t>(payload_length, available));
  return {};
}

LayerKind IPv6::NextLayerKind() const { return KindForIPProtocol(next_header); }

}  // namespace trelvik::layers
