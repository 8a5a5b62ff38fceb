/*
 * Decodes IPv4 and IPv6 headers and words the reason when one is rejected. Decode tries the inline
 * TryDecode first and repeats the checks here only after it fails, so a good header never pays for
 * a message. DecodeQuoted enters the same checks directly with the version test off. A failure
 * clears the record, and a success stores the header position and payload bounds through `set`.
 */
#include "layers/ip.h"

#include <algorithm>
#include <string>
#include <utility>

namespace trelvik::layers {

Result<void> IPv4::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  return decode(data, true);
}

Result<void> IPv4::DecodeQuoted(Bytes data) { return decode(data, false); }

Result<void> IPv4::decode(Bytes data, bool check_version) {
  // Clears before building the error, so a reused record cannot go on showing the previous packet
  // or what a failed attempt left.
  auto fail = [this](std::string message) -> Result<void> {
    clear();
    return Fail(errors::New(std::move(message)));
  };
  if (data.size() < kIPv4MinHeaderLen) {
    return fail(
        fmt::format("IPv4 header too short: {} bytes, need {}", data.size(), kIPv4MinHeaderLen));
  }
  if (const int version = data[0] >> 4; check_version && version != 4) {
    return fail(fmt::format("invalid IPv4 version {}", version));
  }
  // A zero total length is what segmentation offload leaves in captured packets.
  const std::size_t length = Load16(data, 2);
  const std::size_t total = length == 0 ? data.size() : length;
  if (total < kIPv4MinHeaderLen) {
    return fail(fmt::format("invalid IPv4 total length {}, below {}", total, kIPv4MinHeaderLen));
  }
  const int ihl = data[0] & 0x0f;
  if (ihl < 5) return fail(fmt::format("invalid IPv4 header length: IHL {} is below 5", ihl));
  const std::size_t header_len = std::size_t(ihl) * 4;
  // Tested before the bytes available, which decides the message when both limits are exceeded: 60
  // header bytes against a total of 36 and 28 given bytes report the total length.
  if (header_len > total) {
    return fail(
        fmt::format("invalid IPv4 header length: {} header bytes exceed the total length {}",
                    header_len, total));
  }
  if (header_len > data.size()) {
    return fail(fmt::format("IPv4 header truncated: {} header bytes but only {} available",
                            header_len, data.size()));
  }
  set(data.data(), header_len, std::min(total, data.size()), total > data.size());
  return {};
}

// The fragment test comes first because a later fragment carries the same protocol number, but its
// payload does not start with a transport header.
LayerKind IPv4::NextLayerKind() const {
  if (IsFragment()) return LayerKind::kFragment;
  return KindForIPProtocol(protocol());
}

Result<void> IPv6::Decode(Bytes data) {
  if (TryDecode(data)) return {};
  return decode(data, true);
}

Result<void> IPv6::DecodeQuoted(Bytes data) { return decode(data, false); }

Result<void> IPv6::decode(Bytes data, bool check_version) {
  if (data.size() < kIPv6HeaderLen) {
    clear();
    return Fail(errors::New(
        fmt::format("IPv6 header too short: {} bytes, need {}", data.size(), kIPv6HeaderLen)));
  }
  if (const int version = data[0] >> 4; check_version && version != 6) {
    clear();
    return Fail(errors::New(fmt::format("invalid IPv6 version {}", version)));
  }
  set(data);
  return {};
}

LayerKind IPv6::NextLayerKind() const { return KindForIPProtocol(next_header()); }

}  // namespace trelvik::layers
