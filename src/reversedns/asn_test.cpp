/*
 * Checks AS lookup in three layers: the pure functions that classify addresses, build query names
 * and parse records; the enrichment of a results document against an in-memory zone; and the
 * c-ares path against a server that never replies. The latter two replace the process-wide
 * operation behind LookupTXT() and clear the process-wide cache, so each has to put the saved
 * operation back before the objects its replacement captured go away. Query counts, not just the
 * resulting AS values, show what was cached, shared or never asked.
 */
#include "reversedns/asn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "base/fd.h"
#include "cache/testing.h"
#include "reversedns/silent_server_testing.h"

namespace trelvik::reversedns {
namespace {

using Clock = std::chrono::steady_clock;

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

TEST(ASN, OnlyAddressesWithAPublicOriginAreLookedUp) {
  const std::pair<std::string_view, bool> cases[] = {
      {"198.18.2.2", true},
      {"2001:db8:2::2", true},
      {"192.0.2.1", true},
      {"8.8.8.8", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd12::1", false},
      {"fc00::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:198.18.1.2", true},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(HasPublicOrigin(ip(addr)), want);
  }
  EXPECT_FALSE(HasPublicOrigin(IPAddr()));
}

TEST(ASN, QueryNamesAndRecords) {
  EXPECT_EQ(OriginQueryName(ip("198.18.2.2"), "asn.cymru.com"), "2.2.18.198.origin.asn.cymru.com");
  EXPECT_EQ(OriginQueryName(ip("::ffff:198.18.2.2"), "asn.trv.test"),
            "2.2.18.198.origin.asn.trv.test");
  // The "::" has to be expanded before reversing: all 32 nibbles appear, so the final group 0002
  // comes out first as 2.0.0.0.
  EXPECT_EQ(OriginQueryName(ip("2001:db8:2::2"), "asn.trv.test"),
            "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.trv.test");

  // The limits are those of uint32_t: 4200000000 is above the signed 32-bit maximum but still
  // fits, while 99999999999 does not and must give nothing rather than a wrapped number. A leading
  // quote is tolerated, other leading text is not.
  const std::pair<std::string_view, std::optional<uint32_t>> origins[] = {
      {"64502 | 198.18.2.0/24 | ZZ | lab | 2027-01-01", 64502},
      {"23028 23029 | 216.90.108.0/24 | US | arin | 1998-09-25", 23028},
      {"4200000000|198.18.0.0/15", 4200000000u},
      {"\"64500 | 198.18.0.0/15\"", 64500},
      {"", std::nullopt},
      {"AS64500 | 198.18.0.0/15", std::nullopt},
      {"645x0 | 198.18.0.0/15", std::nullopt},
      {"99999999999 | 198.18.0.0/15", std::nullopt},
  };
  for (const auto& [record, want] : origins) {
    SCOPED_TRACE(record);
    EXPECT_EQ(ParseOriginRecord(record), want);
  }
  EXPECT_EQ(ParseASNameRecord("64502 | ZZ | lab | 2027-01-01 | TRV-LAB-R2 - lab router 2, ZZ"),
            "TRV-LAB-R2 - lab router 2, ZZ");
  // With no separator there is no name field, so the number itself must not be returned as the
  // name.
  EXPECT_EQ(ParseASNameRecord("64502"), "");
}

// A DNS zone as the lookup sees it: the records of the names it holds, "not found" for the
// others; every query counted.
class ASNLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::testing::Clear();
    saved_ = LookupTXT();
    // Enrichment runs its lookups at once, so this can be entered from several threads; the lock
    // covers the counter update. The count is taken before the name is searched for, so failed
    // queries count too.
    LookupTXT() = [this](const ContextPtr&,
                         const std::string& name) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      ++queries_[name];
      auto it = zone_.find(name);
      if (it == zone_.end()) return Fail(errors::New("lookup " + name + ": Domain name not found"));
      return it->second;
    };
  }
  void TearDown() override {
    // The replacement captures this fixture, so it must be gone before the fixture is destroyed.
    LookupTXT() = saved_;
    cache::testing::Clear();
  }
  int queries(const std::string& name) {
    std::lock_guard lock(mu_);
    // A name never asked gets a zero entry here, which leaves the sum in allQueries() unchanged.
    return queries_[name];
  }
  int allQueries() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [name, count] : queries_) n += count;
    return n;
  }

  std::map<std::string, std::vector<std::string>> zone_ = {
      {"2.1.18.198.origin.z.test", {"64501 | 198.18.1.0/24 | ZZ | lab | 2027-01-01"}},
      {"2.2.18.198.origin.z.test", {"64502 | 198.18.2.0/24 | ZZ | lab | 2027-01-01"}},
      // An origin whose AS has no name record.
      {"2.3.18.198.origin.z.test", {"64503 | 198.18.3.0/24 | ZZ | lab | 2027-01-01"}},
      {"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.origin6.z.test",
       {"64501 | 2001:db8:1::/48 | ZZ | lab | 2027-01-01"}},
      {"AS64501.z.test", {"64501 | ZZ | lab | 2027-01-01 | TRV-R1"}},
      {"AS64502.z.test", {"64502 | ZZ | lab | 2027-01-01 | TRV-R2"}},
      // Not an origin record.
      {"2.5.18.198.origin.z.test", {"v=spf1 -all"}},
  };
  TXTLookupFunc saved_;
  std::mutex mu_;
  std::map<std::string, int> queries_;
};

result::HopPtr hop(int ttl, std::string_view addr) {
  auto h = std::make_shared<result::TracerouteHop>();
  h->TTL = ttl;
  // An empty text leaves the address unset, as for a hop that did not answer.
  if (!addr.empty()) h->IPAddress = ip(addr);
  return h;
}

TEST_F(ASNLookup, HopsGetTheirOriginOnceEachAndFailuresLeaveNone) {
  result::Results r;
  result::TracerouteRun v4, v6;
  // Hops 2 and 7 are the same address once unmapped, so they must share one query and both receive
  // its answer.
  v4.Hops = std::vector<result::HopPtr>{
      hop(1, "192.168.1.1"),      hop(2, "198.18.2.2"), hop(3, ""),
      hop(4, "198.18.3.2"),       hop(5, "198.18.4.2"), hop(6, "198.18.5.2"),
      hop(7, "::ffff:198.18.2.2")};
  v6.Hops = std::vector<result::HopPtr>{hop(1, "2001:db8:1::2"), hop(2, "fe80::1")};
  r.Traceroute.Runs = std::vector<result::TracerouteRun>{v4, v6};
  EnrichWithASN(r, "z.test");

  // Both indexes count from zero, so as(0, 1) is the hop with TTL 2 in the IPv4 run.
  auto as = [&](size_t run, size_t k) { return (*(*r.Traceroute.Runs)[run].Hops)[k]->AS; };
  using result::ASInfo;
  EXPECT_EQ(as(0, 0), std::nullopt);  // private: never asked
  EXPECT_EQ(as(0, 1), (ASInfo{64502, "TRV-R2"}));
  EXPECT_EQ(as(0, 2), std::nullopt);         // no answer at this TTL
  EXPECT_EQ(as(0, 3), (ASInfo{64503, ""}));  // the AS has no name record
  EXPECT_EQ(as(0, 4), std::nullopt);         // not in the zone
  EXPECT_EQ(as(0, 5), std::nullopt);         // not an origin record
  EXPECT_EQ(as(0, 6), (ASInfo{64502, "TRV-R2"}));
  EXPECT_EQ(as(1, 0), (ASInfo{64501, "TRV-R1"}));
  EXPECT_EQ(as(1, 1), std::nullopt);  // link-local: never asked
  // 198.18.2.2 asked once for both of its hops; nothing asked for the private addresses.
  EXPECT_EQ(queries("2.2.18.198.origin.z.test"), 1);
  EXPECT_EQ(queries("1.1.168.192.origin.z.test"), 0);
  const int asked = allQueries();
  EXPECT_EQ(asked, 5 + 3);  // 5 public addresses, names of 64501, 64502, 64503

  // Found ones come from the cache; failed ones are asked again.
  EnrichWithASN(r, "z.test");
  EXPECT_EQ(queries("2.2.18.198.origin.z.test"), 1);
  EXPECT_EQ(queries("AS64502.z.test"), 1);
  EXPECT_EQ(queries("2.4.18.198.origin.z.test"), 2);
  EXPECT_EQ(queries("AS64503.z.test"), 2);
  // Another zone is another question.
  EXPECT_FALSE(LookupASN(ip("198.18.2.2"), "other.test").has_value());
  EXPECT_FALSE(LookupASN(ip("10.0.0.1"), "z.test").has_value());
}

using silentServer = reversedns::testing::SilentServer;

// Through c-ares: a server that never answers costs each lookup its deadline, all at once,
// and leaves every hop without an AS.
TEST(ASNCares, ASilentServerCostsTheDeadlineOnce) {
  // A cached answer would let a lookup finish without reaching the silent server and spoil the
  // timing.
  cache::testing::Clear();
  silentServer dns;
  TXTLookupFunc saved = LookupTXT();
  LookupTXT() = [&dns](const ContextPtr& ctx, const std::string& name) {
    return LookupTXTVia(ctx, name, dns.Servers());
  };
  result::Results r;
  result::TracerouteRun run;
  run.Hops = std::vector<result::HopPtr>{hop(1, "198.18.1.2"), hop(2, "198.18.2.2"),
                                         hop(3, "2001:db8:3::2")};
  r.Traceroute.Runs = std::vector<result::TracerouteRun>{run};
  const auto start = Clock::now();
  EnrichWithASN(r, "asn.trv.test");
  const auto took = Clock::now() - start;
  // The replacement refers to the local server, so it is removed before the checks and before that
  // server is destroyed.
  LookupTXT() = saved;
  for (const auto& h : *(*r.Traceroute.Runs)[0].Hops) EXPECT_EQ(h->AS, std::nullopt);
  // Each lookup is limited to 5 seconds, so three in turn would take about 15; finishing under 7
  // shows they overlapped. The lower bound allows 100 ms of slack and shows the lookups really
  // waited instead of failing early.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

}  // namespace
}  // namespace trelvik::reversedns
