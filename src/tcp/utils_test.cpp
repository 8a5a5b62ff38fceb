#include "tcp/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace trelvik::tcp {
namespace {

// Binds a fresh IPv4 TCP socket to the port; returns errno (0 on success).
int bindIPv4(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

TEST(RandomUint32, SpreadsOverAllBitsAndDiffersBetweenThreads) {
  // 4096 draws into 16 buckets by the top 4 bits, and the low bit: expected 256 per
  // bucket (sd 15.5) and 2048 per low-bit value (sd 32). A generator of fewer bits or a
  // skewed one misses these bounds by far more than 7 standard deviations.
  std::array<int, 16> top{};
  int odd = 0;
  for (int i = 0; i < 4096; ++i) {
    const uint32_t v = randomUint32();
    ++top[v >> 28];
    odd += static_cast<int>(v & 1);
  }
  for (int count : top) {
    EXPECT_GT(count, 150);
    EXPECT_LT(count, 370);
  }
  EXPECT_GT(odd, 1820);
  EXPECT_LT(odd, 2276);

  // Each thread has its own generator, seeded separately: first draws differ.
  std::vector<uint32_t> firsts(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < firsts.size(); ++i) {
      threads.emplace_back([&firsts, i] { firsts[i] = randomUint32(); });
    }
  }
  EXPECT_EQ(std::set<uint32_t>(firsts.begin(), firsts.end()).size(), firsts.size());
}

TEST(ReserveLocalPort, HoldsThePortUntilTheListenerCloses) {
  auto r = reserveLocalPort();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->port, 0);
  EXPECT_EQ(bindIPv4(r->port), EADDRINUSE);
  r->listener.Close();
  EXPECT_EQ(bindIPv4(r->port), 0);

  auto other = reserveLocalPort();
  ASSERT_TRUE(other);
  EXPECT_NE(other->port, r->port);
}

TEST(IPBytesText, WritesEachLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* want;
  };
  const Case cases[] = {
      {{}, "<nil>"},
      {{198, 18, 5, 2}, "198.18.5.2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 5, 2}, "198.18.5.2"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{1, 2, 0xab}, "?0102ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipBytesText(c.bytes), c.want);
}

}  // namespace
}  // namespace trelvik::tcp
