// AS numbers through the lab's resolver (dnsmasq in the target namespace), which serves
// TXT records for the lab's addresses under TRV_LAB_ASN_ZONE: the node behind hop k is AS
// 64500+k. A whole request asking for them, over every hop of both families; nothing asked
// for an address without a public origin.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "cache/testing.h"
#include "reversedns/asn.h"
#include "testsupport/lab.h"
#include "traceroute/traceroute.h"

namespace trelvik::reversedns {
namespace {

TEST(ASNLab, EveryLabHopHasItsASAndPrivateAddressesAreNotAsked) {
  auto env = testsupport::ReadLabVars();
  if (std::string why = testsupport::LabUnusableReason(env); !why.empty()) GTEST_SKIP() << why;
  if (env["TRV_LAB_ASN_ZONE"].empty()) GTEST_SKIP() << "the lab serves no AS records";
  const int hops = std::stoi(env["TRV_LAB_HOPS"]);
  cache::testing::Clear();
  // The real lookup, counted.
  std::atomic<int> queries{0};
  TXTLookupFunc saved = LookupTXT();
  LookupTXT() = [&queries](const ContextPtr& ctx, const std::string& name) {
    ++queries;
    return lookupTXTCares(ctx, name);
  };
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    traceroute::TracerouteParams p;
    p.Hostname = env[v6 ? "TRV_LAB_TARGET6" : "TRV_LAB_TARGET4"];
    p.Protocol = "udp";
    p.WantV6 = v6;
    p.MinTTL = 1;
    p.MaxTTL = 8;
    p.Delay = 10;
    p.Timeout = std::chrono::milliseconds(700);
    p.TracerouteQueries = 1;
    p.E2eQueries = 0;
    p.ASN = true;
    p.ASNZone = env["TRV_LAB_ASN_ZONE"];
    auto doc = traceroute::NewTraceroute()->RunTraceroute(Background(), p);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const auto& run = doc->Traceroute.Runs->front();
    ASSERT_EQ(static_cast<int>(run.Hops->size()), hops);
    for (int k = 1; k <= hops; ++k) {
      const result::TracerouteHop& h = *(*run.Hops)[k - 1];
      const std::string node = k == hops ? "TARGET" : fmt::format("R{}", k);
      EXPECT_EQ(h.AS, (result::ASInfo{static_cast<uint32_t>(64500 + k), "TRV-LAB-" + node}))
          << "hop " << k;
    }
  }
  // An origin query per address of both families; a name query per AS, whose name the
  // second family found in the cache.
  const int asked = 2 * hops + hops;
  EXPECT_EQ(queries.load(), asked);
  // An RFC 1918 address is never asked; an address outside the zone's records finds none.
  EXPECT_FALSE(LookupASN(*IPAddr::Parse("192.168.7.1"), env["TRV_LAB_ASN_ZONE"]).has_value());
  EXPECT_EQ(queries.load(), asked);
  EXPECT_FALSE(LookupASN(*IPAddr::Parse("198.18.200.200"), env["TRV_LAB_ASN_ZONE"]).has_value());
  EXPECT_EQ(queries.load(), asked + 1);
  LookupTXT() = saved;
  cache::testing::Clear();
}

}  // namespace
}  // namespace trelvik::reversedns
