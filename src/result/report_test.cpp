#include "result/report.h"

#include <gtest/gtest.h>

#include "result/analysis.h"
#include "result/text.h"

namespace trelvik::result {
namespace {

HopPtr hop(int ttl, std::string_view addr = {}, double rtt = 0, bool dest = false,
           uint8_t quotedTTL = 0) {
  auto h = std::make_shared<TracerouteHop>();
  h->TTL = ttl;
  if (!addr.empty()) h->IPAddress = *IPAddr::Parse(addr);
  h->RTT = rtt;
  h->IsDest = dest;
  h->QuotedTTL = quotedTTL;
  return h;
}

TracerouteRun runOf(std::vector<HopPtr> hops) {
  TracerouteRun r;
  r.Destination.IPAddress = *IPAddr::Parse("198.18.5.2");
  r.Destination.Port = 443;
  r.Hops = std::move(hops);
  return r;
}

// Four runs to a target four hops away: TTL 2 silent once, TTL 3 load-balanced over two
// routers, and the last run's TTL-4 probe lost, so that run met the target at TTL 5 (its
// answer quotes the probe with 2 TTL left: 4 hops). The request's port (33434) is not the
// one probed (443).
Results document() {
  Results r;
  r.Protocol = "udp";
  r.Destination.Hostname = "target.trv.test";
  r.Destination.Port = 33434;
  std::vector<TracerouteRun> runs;
  runs.push_back(runOf({hop(1, "198.18.1.2", 1.0), hop(2, "198.18.2.2", 2.0),
                        hop(3, "198.18.3.2", 3.0), hop(4, "198.18.5.2", 4.0, true, 1)}));
  runs.push_back(runOf({hop(1, "198.18.1.2", 1.5), hop(2), hop(3, "198.18.3.9", 3.5),
                        hop(4, "198.18.5.2", 4.5, true, 1)}));
  runs.push_back(runOf({hop(1, "198.18.1.2", 1.25), hop(2, "198.18.2.2", 2.5),
                        hop(3, "198.18.3.2", 3.25), hop(4, "198.18.5.2", 4.25, true, 1)}));
  runs.push_back(runOf({hop(1, "198.18.1.2", 2.0), hop(2, "198.18.2.2", 2.25),
                        hop(3, "198.18.3.9", 3.75), hop(4), hop(5, "198.18.5.2", 5.0, true, 2)}));
  (*runs[0].Hops)[0]->ReverseDns = {"r1.trv.test"};
  (*runs[3].Hops)[2]->ReverseDns = {"r3b.trv.test"};
  r.Traceroute.Runs = std::move(runs);
  r.E2eProbe.RTTs = std::vector<double>{4.0, 0, 4.5, 5.0};
  r.Normalize();
  return r;
}

// TTL 1: 1, 1.5, 1.25, 2: avg 1.4375, sample stdev sqrt(0.546875/3) = 0.427, jitter
// (0.5 + 0.25 + 0.75) / 3 = 0.5. TTL 4: the lost probe of the late run counts as sent.
constexpr char kGolden[] =
    "report to target.trv.test (198.18.5.2), udp port 443, 4 runs, destination at hop 4\n"
    "TTL  Host                       Loss%  Snt   Last    Avg   Best   Wrst  StDev  Jitter\n"
    "  1  r1.trv.test (198.18.1.2)    0.0%    4  2.000  1.438  1.000  2.000  0.427   0.500\n"
    "  2  198.18.2.2                 25.0%    4  2.250  2.250  2.000  2.500  0.250   0.375\n"
    "  3  198.18.3.2                  0.0%    4  3.750  3.375  3.000  3.750  0.323   0.417\n"
    "     r3b.trv.test (198.18.3.9)\n"
    "     2 addresses: 198.18.3.2 (runs 1, 3), 198.18.3.9 (runs 2, 4)\n"
    "  4  198.18.5.2                 25.0%    4  4.250  4.250  4.000  4.500  0.250   0.375\n"
    "e2e  198.18.5.2                 25.0%    4  5.000  4.500  4.000  5.000  0.500   0.500\n";

TEST(ToReport, Golden) { EXPECT_EQ(ToReport(document(), {}), kGolden); }

// Asked for, an address's extensions follow it in the Host column, from the first of its
// answers at that TTL that carried a structure.
TEST(ToReport, ExtensionsAfterTheAddressWhenAsked) {
  Results r = document();
  auto& runs = *r.Traceroute.Runs;
  (*runs[2].Hops)[2]->Extensions = {.Present = true, .MPLS = {{16005, 0, true, 1}}};
  (*runs[3].Hops)[2]->Extensions = {.Present = true, .ChecksumValid = false};
  EXPECT_EQ(ToReport(r, {}), kGolden);
  EXPECT_EQ(
      ToReport(r, {.ICMPExtensions = true}),
      "report to target.trv.test (198.18.5.2), udp port 443, 4 runs, destination at hop 4\n"
      "TTL  Host                                                  Loss%  Snt   Last    Avg   Best"
      "   Wrst  StDev  Jitter\n"
      "  1  r1.trv.test (198.18.1.2)                               0.0%    4  2.000  1.438  1.000"
      "  2.000  0.427   0.500\n"
      "  2  198.18.2.2                                            25.0%    4  2.250  2.250  2.000"
      "  2.500  0.250   0.375\n"
      "  3  198.18.3.2 [MPLS 16005/0/1/1]                          0.0%    4  3.750  3.375  3.000"
      "  3.750  0.323   0.417\n"
      "     r3b.trv.test (198.18.3.9) [extensions: bad checksum]\n"
      "     2 addresses: 198.18.3.2 (runs 1, 3), 198.18.3.9 (runs 2, 4)\n"
      "  4  198.18.5.2                                            25.0%    4  4.250  4.250  4.000"
      "  4.500  0.250   0.375\n"
      "e2e  198.18.5.2                                            25.0%    4  5.000  4.500  4.000"
      "  5.000  0.500   0.500\n");
}

// An AS shows whenever found, from the first answer of the address that had one.
TEST(ToReport, ASNAfterTheAddress) {
  Results r = document();
  (*(*r.Traceroute.Runs)[1].Hops)[0]->AS = ASInfo{64501, "TRV-R1"};
  const std::string report = ToReport(r, {});
  EXPECT_NE(report.find("\n  1  r1.trv.test (198.18.1.2) [AS64501]   0.0%    4  2.000"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n  2  198.18.2.2                          25.0%"), std::string::npos)
      << report;
}

TEST(ToReport, FindingsFollowTheTableWhenAsked) {
  const std::string plain = ToReport(document(), {});
  const std::string withFindings = ToReport(document(), {.Analysis = true});
  ASSERT_TRUE(withFindings.starts_with(plain));
  EXPECT_EQ(withFindings.substr(plain.size()), FormatFindings(Analyze(document())));
  EXPECT_NE(withFindings.find("the destination is 4 hops away"), std::string::npos);
}

// A hundred runs: the Snt column widens and every row stays aligned under the header.
TEST(ToReport, AHundredRunsLineUp) {
  Results r;
  r.Protocol = "icmp";
  r.Destination.Hostname = "198.18.5.2";
  std::vector<TracerouteRun> runs;
  for (int i = 0; i < 100; ++i) {
    runs.push_back(runOf({hop(1, "198.18.1.2", 0.125 + i), hop(2, "198.18.5.2", 1000.5, true)}));
  }
  r.Traceroute.Runs = std::move(runs);
  const std::string out = ToReport(r, {});
  EXPECT_NE(out.find(", icmp, 100 runs, destination at hop 2\n"), std::string::npos);
  EXPECT_NE(out.find("  0.0%  100    99.125    49.625     0.125    99.125  29.011   1.000\n"),
            std::string::npos)
      << out;
  // Right-aligned columns end where the header's do.
  std::vector<std::string> lines;
  for (size_t at = out.find('\n') + 1; at < out.size(); at = out.find('\n', at) + 1) {
    lines.push_back(out.substr(at, out.find('\n', at) - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), lines[0].size());
  EXPECT_EQ(lines[2].size(), lines[0].size());
}

// Runs that finished in another order than they started in: the split names them by the
// order they started in, in the words of the text form.
TEST(ToReport, SplitNamesTheRunsAsTheTextFormDoes) {
  Results r = document();
  auto& runs = *r.Traceroute.Runs;
  for (size_t i = 0; i < runs.size(); ++i) runs[i].Index = static_cast<int>(runs.size() - 1 - i);
  const std::string split = "2 addresses: 198.18.3.9 (runs 1, 3), 198.18.3.2 (runs 2, 4)";
  const std::string report = ToReport(r, {});
  EXPECT_NE(report.find("\n     r3b.trv.test (198.18.3.9)\n     " + split + "\n  4  "),
            std::string::npos)
      << report;
  EXPECT_NE(ToText(r, {}).find("   " + split + "\n"), std::string::npos) << ToText(r, {});
}

// Nobody met the destination: rows stop one silent TTL after the last answer.
TEST(ToReport, UnreachedStopsAfterTheLastAnswer) {
  Results r;
  r.Protocol = "udp";
  r.Destination.Hostname = "198.18.9.9";
  r.Destination.Port = 33434;
  TracerouteRun run =
      runOf({hop(1, "198.18.1.2", 1.0), hop(2, "198.18.2.2", 2.0), hop(3), hop(4), hop(5)});
  run.Destination.IPAddress = *IPAddr::Parse("198.18.9.9");
  r.Traceroute.Runs = std::vector<TracerouteRun>{run};
  const std::string out = ToReport(r, {});
  EXPECT_NE(out.find("destination not reached\n"), std::string::npos);
  EXPECT_NE(out.find("\n  3  ???         100.0%    1      -      -      -      -      -       -\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n  4  "), std::string::npos) << out;
}

}  // namespace
}  // namespace trelvik::result
