#include "driver/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvik::driver {
namespace {

std::vector<uint8_t> fromHex(std::string hex) {
  std::erase_if(hex, [](char c) { return c == ' ' || c == '\n'; });
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// TCP from 192.0.2.1 port 443 to local 198.51.100.7 port 50000, written out field by
// field as the driver reads it.
const std::string kTcpExampleHex =
    // FilterVersion, Size, FilterLayer, Af
    "170000007c5a0000 a000000000000000 0100000000000000 0200000000000000"
    // LocalAddress: Af, V4 c6336407, padding, V6 zero, mask 0xFFFFFFFF
    "0200000000000000 c6336407 00000000 00000000000000000000000000000000 ffffffff00000000"
    // RemoteAddress: Af, V4 c0000201, padding, V6 zero, mask
    "0200000000000000 c0000201 00000000 00000000000000000000000000000000 ffffffff00000000"
    // LocalPort 50000, RemotePort 443, Protocol 6, Direction, InterfaceIndex, Discard
    "50c3000000000000 bb01000000000000 0600000000000000 0000000000000000"
    "0000000000000000 0000000000000000";

FilterDefinition tcpExample() {
  FilterDefinition f;
  f.Af = kAfInet;
  f.LocalAddress = {.Af = kAfInet, .V4_address = {0xc6, 0x33, 0x64, 0x07}, .Mask = kMaskV4};
  f.RemoteAddress = {.Af = kAfInet, .V4_address = {0xc0, 0x00, 0x02, 0x01}, .Mask = kMaskV4};
  f.LocalPort = 50000;
  f.RemotePort = 443;
  f.Protocol = 6;
  return f;
}

TEST(FilterDefinition, EncodesTheTcpExampleByteForByte) {
  const auto want = fromHex(kTcpExampleHex);
  ASSERT_EQ(want.size(), FilterDefinition::kSize);
  const auto got = tcpExample().Encode();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
}

TEST(FilterDefinition, DecodeInvertsEncode) {
  FilterDefinition f = tcpExample();
  f.Af = kAfInet6;
  f.LocalAddress = {.Af = kAfInet6, .Mask = kMaskV6};
  for (size_t i = 0; i < 16; ++i) f.LocalAddress.V6_address[i] = static_cast<uint8_t>(0x20 + i);
  f.Direction = 0x0102030405060708ull;
  f.InterfaceIndex = 9;
  f.Discard = 1;
  const auto bytes = f.Encode();
  EXPECT_EQ(FilterDefinition::Decode(bytes), f);
  // The IPv6 address sits at offset 32 + 16 in network order; the mask is all ones.
  EXPECT_EQ(bytes[48], 0x20);
  EXPECT_EQ(bytes[63], 0x2f);
  for (size_t i = 64; i < 72; ++i) EXPECT_EQ(bytes[i], 0xff) << i;
  // Discard is the last field.
  EXPECT_EQ(bytes[152], 1);
}

TEST(FilterDefinition, DefaultRecordIsTheBaseRecord) {
  const auto bytes = FilterDefinition{}.Encode();
  const auto want = fromHex("170000007c5a0000 a000000000000000 0100000000000000");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));
  for (size_t i = want.size(); i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(FilterAddress, EncodesFortyBytesWithoutGaps) {
  FilterAddress a{.Af = kAfInet, .V4_address = {1, 2, 3, 4}, .Mask = kMaskV4};
  const auto got = a.Encode();
  const auto want = fromHex(
      "0200000000000000 01020304 00000000 00000000000000000000000000000000 ffffffff00000000");
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
}

}  // namespace
}  // namespace trelvik::driver
