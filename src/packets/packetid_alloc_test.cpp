#include "packets/packetid_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "packets/packetid_alloc_testing.h"

namespace trelvik::packets {
namespace {

TEST(AllocPacketID, ConsecutiveBlocks) {
  testing::ResetPacketID();
  EXPECT_EQ(AllocPacketID(30), 0);
  EXPECT_EQ(AllocPacketID(30), 30);
  EXPECT_EQ(AllocPacketID(0), 60);
}

TEST(AllocPacketID, WrapsModulo65536AndAt32Bits) {
  testing::ResetPacketID(65530);
  EXPECT_EQ(AllocPacketID(10), 65530);
  EXPECT_EQ(AllocPacketID(1), 4);  // 65540 mod 65536
  testing::ResetPacketID(0xFFFFFFFE);
  EXPECT_EQ(AllocPacketID(5), 0xFFFE);
  EXPECT_EQ(AllocPacketID(1), 3);  // the 32-bit counter wrapped to 3
}

TEST(AllocPacketID, ConcurrentBlocksAreDisjoint) {
  testing::ResetPacketID();
  constexpr int kThreads = 4, kPer = 100;
  std::vector<std::vector<uint16_t>> got(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&got, t] {
        for (int i = 0; i < kPer; ++i) got[static_cast<size_t>(t)].push_back(AllocPacketID(30));
      });
    }
  }
  std::vector<uint16_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i * 30);
}

}  // namespace
}  // namespace trelvik::packets
