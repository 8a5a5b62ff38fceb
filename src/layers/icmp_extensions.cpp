/*
 * Checks an extension structure's header, then steps through its objects, which the free functions
 * below interpret by class and C-Type. Decode leaves a cursor on the first object and each Next
 * moves it by that object's stated length. A bad checksum does not make Decode fail, so callers
 * look at checksum() before they read objects.
 */
#include "layers/icmp_extensions.h"

#include "layers/checksum.h"

namespace trelvik::layers {

bool ExtensionStructure::Decode(Bytes ext) {
  // Reset before the header test, so after a failed Decode the walk is empty and nothing remains
  // from an earlier structure.
  objects_ = {};
  rest_ = {};
  truncated_ = false;
  checksum_ = ExtensionChecksum::kAbsent;
  if (ext.size() < kExtensionHeaderLen || (ext[0] >> 4) != kExtensionVersion) return false;
  // Summed with the field in place, a correct checksum folds to zero.
  if (Load16(ext, 2) != 0) {
    checksum_ = Checksum(ext) == 0 ? ExtensionChecksum::kValid : ExtensionChecksum::kInvalid;
  }
  objects_ = ext.subspan(kExtensionHeaderLen);
  rest_ = objects_;
  return true;
}

bool ExtensionStructure::Next(ExtensionObject& out) {
  if (rest_.empty()) return false;
  if (rest_.size() < kExtensionObjectHeaderLen) {
    truncated_ = true;
    rest_ = {};
    return false;
  }
  const std::uint16_t length = Load16(rest_, 0);
  // The length includes the 4-byte header: 4 means an empty payload, while less would wrap the
  // subtraction below, and 0 would never advance the walk.
  if (length < kExtensionObjectHeaderLen || length > rest_.size()) {
    truncated_ = true;
    rest_ = {};
    return false;
  }
  out.length = length;
  out.classNum = rest_[2];
  out.cType = rest_[3];
  out.payload = rest_.subspan(kExtensionObjectHeaderLen, length - kExtensionObjectHeaderLen);
  rest_ = rest_.subspan(length);
  return true;
}

std::size_t MPLSEntryCount(const ExtensionObject& object) {
  if (object.classNum != kExtensionClassMPLS || object.cType != 1) return 0;
  if (object.payload.size() % 4 != 0) return 0;
  return object.payload.size() / 4;
}

MPLSEntry MPLSEntryAt(const ExtensionObject& object, std::size_t i) {
  // For example, 0x00010b40 gives label 16, traffic class 5, bottom of stack set and TTL 64.
  const std::uint32_t word = Load32(object.payload, 4 * i);
  return MPLSEntry{.label = word >> 12,
                   .trafficClass = static_cast<std::uint8_t>((word >> 9) & 0x7),
                   .bottomOfStack = ((word >> 8) & 0x1) != 0,
                   .ttl = static_cast<std::uint8_t>(word & 0xff)};
}

bool DecodeInterfaceInfo(const ExtensionObject& object, InterfaceInfo& out) {
  if (object.classNum != kExtensionClassInterfaceInfo) return false;
  // C-Type: role (2 bits), 2 reserved bits, then ifIndex, IP address, name and MTU flags;
  // the sub-objects follow in that order.
  const std::uint8_t ctype = object.cType;
  out = InterfaceInfo{};
  // C-Type 0x8b, for example, is role 2 with ifIndex, name and MTU but no address.
  out.role = static_cast<InterfaceRole>(ctype >> 6);
  Bytes rest = object.payload;
  if ((ctype & 0x08) != 0) {
    if (rest.size() < 4) return false;
    out.hasIfIndex = true;
    out.ifIndex = Load32(rest, 0);
    rest = rest.subspan(4);
  }
  if ((ctype & 0x04) != 0) {
    if (rest.size() < 4) return false;
    const std::uint16_t afi = Load16(rest, 0);
    // Zero marks an unknown family, whose size cannot be known, so parsing stops.
    const std::size_t len = afi == 1 ? 4 : afi == 2 ? 16 : 0;
    if (len == 0 || rest.size() < 4 + len) return false;
    out.address = rest.subspan(4, len);
    rest = rest.subspan(4 + len);
  }
  if ((ctype & 0x02) != 0) {
    if (rest.empty()) return false;
    const std::size_t len = rest[0];
    // The length byte counts itself: 8 leaves 7 text bytes, and "eth0" plus three zeros is trimmed
    // to 4 characters.
    if (len < 4 || len > 64 || len % 4 != 0 || rest.size() < len) return false;
    Bytes text = rest.subspan(1, len - 1);
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    out.hasName = true;
    out.name = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
    rest = rest.subspan(len);
  }
  if ((ctype & 0x01) != 0) {
    if (rest.size() < 4) return false;
    out.hasMTU = true;
    out.mtu = Load32(rest, 0);
    rest = rest.subspan(4);
  }
  return rest.empty();
}

}  // namespace trelvik::layers
