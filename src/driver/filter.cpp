/*
 * Turns filter records into their wire bytes and back. Each integer goes through putLE64 or
 * getLE64 at a fixed offset, while addresses are copied byte by byte and so stay in network order.
 * EncodeTo and Decode spell out the same offsets separately, so a change to one has to be made in
 * the other as well.
 */
#include "driver/filter.h"

#include <algorithm>

namespace trelvik::driver {
namespace {

// Lowest byte first: port 50000 is 0xC350 and becomes 50 c3 followed by six zero bytes.
void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  // The cast comes before the shift because a byte would otherwise be promoted to int, too narrow
  // for shifts up to 56.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

FilterAddress decodeAddress(const uint8_t* p) {
  FilterAddress a;
  a.Af = getLE64(p);
  std::copy_n(p + 8, 4, a.V4_address.begin());
  std::copy_n(p + 12, 4, a.V4_padding.begin());
  std::copy_n(p + 16, 16, a.V6_address.begin());
  a.Mask = getLE64(p + 32);
  return a;
}

}  // namespace

void FilterAddress::EncodeTo(std::span<uint8_t, kSize> out) const {
  uint8_t* p = out.data();
  putLE64(p, Af);
  std::copy(V4_address.begin(), V4_address.end(), p + 8);
  std::copy(V4_padding.begin(), V4_padding.end(), p + 12);
  std::copy(V6_address.begin(), V6_address.end(), p + 16);
  putLE64(p + 32, Mask);
}

std::array<uint8_t, FilterAddress::kSize> FilterAddress::Encode() const {
  std::array<uint8_t, kSize> out{};
  EncodeTo(out);
  return out;
}

// The four leading integers fill bytes 0 to 31, the addresses start at 32 and 32 + 40 = 72, and
// six integers from 112 end at 160.
void FilterDefinition::EncodeTo(std::span<uint8_t, kSize> out) const {
  uint8_t* p = out.data();
  putLE64(p + 0, FilterVersion);
  putLE64(p + 8, Size);
  putLE64(p + 16, FilterLayer);
  putLE64(p + 24, Af);
  LocalAddress.EncodeTo(std::span<uint8_t, FilterAddress::kSize>(p + 32, FilterAddress::kSize));
  RemoteAddress.EncodeTo(std::span<uint8_t, FilterAddress::kSize>(p + 72, FilterAddress::kSize));
  putLE64(p + 112, LocalPort);
  putLE64(p + 120, RemotePort);
  putLE64(p + 128, Protocol);
  putLE64(p + 136, Direction);
  putLE64(p + 144, InterfaceIndex);
  putLE64(p + 152, Discard);
}

std::array<uint8_t, FilterDefinition::kSize> FilterDefinition::Encode() const {
  std::array<uint8_t, kSize> out{};
  EncodeTo(out);
  return out;
}

// Version and Size are taken over as found, without a check.
FilterDefinition FilterDefinition::Decode(std::span<const uint8_t, kSize> in) {
  const uint8_t* p = in.data();
  FilterDefinition f;
  f.FilterVersion = getLE64(p + 0);
  f.Size = getLE64(p + 8);
  f.FilterLayer = getLE64(p + 16);
  f.Af = getLE64(p + 24);
  f.LocalAddress = decodeAddress(p + 32);
  f.RemoteAddress = decodeAddress(p + 72);
  f.LocalPort = getLE64(p + 112);
  f.RemotePort = getLE64(p + 120);
  f.Protocol = getLE64(p + 128);
  f.Direction = getLE64(p + 136);
  f.InterfaceIndex = getLE64(p + 144);
  f.Discard = getLE64(p + 152);
  return f;
}

}  // namespace trelvik::driver
