// Reverse lookups through the lab's resolver (dnsmasq in the target namespace, named
// in the client namespace's resolv.conf), which serves PTR records for the lab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cache/cache.h"
#include "cache/testing.h"
#include "reversedns/reversedns.h"

namespace trelvik::reversedns {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(ReverseDnsLab, NamesOfLabAddressesWithTrailingDot) {
  if (env("TRV_LAB_TARGET4").empty()) GTEST_SKIP() << "not inside the lab (TRV_LAB_TARGET4 unset)";
  cache::testing::Clear();
  struct Case {
    std::string addr, want;
  } cases[] = {
      {env("TRV_LAB_TARGET4"), "target.trv.test."},
      {env("TRV_LAB_TARGET6"), "target.trv.test."},
      {env("TRV_LAB_HOP2_4"), "r2.trv.test."},
  };
  for (const auto& c : cases) {
    auto names = GetReverseDnsForIP(*IPAddr::Parse(c.addr));
    ASSERT_TRUE(names.has_value()) << c.addr << ": " << names.error().Message();
    EXPECT_THAT(*names, ::testing::ElementsAre(c.want)) << c.addr;
  }
  // An address the resolver has no name for fails and leaves no names.
  auto none = GetReverseDnsForIPs({*IPAddr::Parse("198.18.200.200")});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace trelvik::reversedns
