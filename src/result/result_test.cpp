/*
 * Pins the exact JSON text of a results document, and the values that normalising and private-hop
 * removal put into it. Small builders make hops and runs, and goldenDocument assembles them,
 * normalises, removes private hops and then fixes the random identifiers so that whole strings can
 * be compared. The extension and AS tests start from that same document and show that optional
 * data only adds members to the golden text. The remaining tests build their own inputs for hop
 * counts, end-to-end statistics, destination lookup, identifiers and the multipath graph.
 */
#include "result/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace trelvik::result {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// With only a TTL this makes a silent hop: the address stays unset and the RTT 0. Reachable is
// left false here, because Normalize is what fills it in.
HopPtr hop(int ttl, std::string_view addr = {}, double rtt = 0, bool dest = false) {
  auto h = std::make_shared<TracerouteHop>();
  h->TTL = ttl;
  if (!addr.empty()) h->IPAddress = ip(addr);
  h->RTT = rtt;
  h->IsDest = dest;
  return h;
}

// An empty vector gives a run whose hop list is present but empty, which is not the same as a
// default TracerouteRun, where Hops is nullopt.
TracerouteRun runOf(std::vector<HopPtr> hops) {
  TracerouteRun r;
  r.Hops = std::move(hops);
  return r;
}

// The document of the golden test: two runs with answered, silent and private hops, and
// four end-to-end probes of which one was lost.
Results goldenDocument() {
  Results r;
  r.Protocol = "udp";
  r.Source.PublicIP = "203.0.113.7";
  r.Destination.Hostname = "target.lab";
  r.Destination.Port = 33434;

  // This run covers the hop kinds the JSON has to tell apart: a private address that is later
  // blanked, a silent hop, a named router and the destination.
  TracerouteRun v4 = runOf({hop(1, "192.168.1.1", 1.5), hop(2), hop(3, "198.18.3.1", 3.25),
                            hop(4, "198.18.5.2", 4.125, true)});
  v4.Source = {ip("198.18.0.2"), 40000};
  // The IPv4-mapped form is deliberate input: the golden text expects it written as plain
  // 198.18.5.2.
  v4.Destination = {ip("::ffff:198.18.5.2"), 33434, {"target.lab"}};
  (*v4.Hops)[2]->ReverseDns = {"r3.lab"};

  // The address is spelled out in full here and expected back shortened, as 2001:db8:1::1. The two
  // silent hops after it do not count, so this run's hop count is 1.
  TracerouteRun v6 = runOf({hop(1, "2001:db8:1:0:0:0:0:1", 0.5), hop(2), hop(3)});
  v6.Source = {ip("2001:db8:1::2"), 40001};
  v6.Destination = {ip("2001:db8:5::2"), 33434, {}};

  r.Traceroute.Runs = std::vector<TracerouteRun>{v4, v6};
  r.E2eProbe.RTTs = std::vector<double>{10, 0, 30, 20};
  // The order matters for what the numbers describe: statistics are taken from the hops as probed,
  // and RemovePrivateHops then blanks TTL 1 of the first run without recomputing them.
  r.Normalize();
  r.RemovePrivateHops();
  // Normalize fills in the identifiers, and fresh ones are random, so the fixed values are
  // assigned after it; assigned text is what makes a byte-for-byte comparison possible.
  r.TestRunID = "TESTRUNID";
  (*r.Traceroute.Runs)[0].RunID = "RUN-A";
  (*r.Traceroute.Runs)[1].RunID = "RUN_B";
  return r;
}

// The derived numbers follow from the input. Hop counts 4 and 1 average 2.5. The answered probes
// 10, 30 and 20 average 20, their successive differences 20 and 10 give jitter 15, and one loss in
// four is 0.25. A hop without an answer has an empty address string, and an empty reverse_dns list
// is left out altogether.
constexpr char kGoldenIndented[] = R"({
  "test_run_id": "TESTRUNID",
  "protocol": "udp",
  "source": {
    "public_ip": "203.0.113.7"
  },
  "destination": {
    "hostname": "target.lab",
    "port": 33434
  },
  "traceroute": {
    "runs": [
      {
        "run_id": "RUN-A",
        "source": {
          "ip_address": "198.18.0.2",
          "port": 40000
        },
        "destination": {
          "ip_address": "198.18.5.2",
          "port": 33434,
          "reverse_dns": [
            "target.lab"
          ]
        },
        "hops": [
          {
            "ttl": 1,
            "ip_address": "",
            "rtt": 0,
            "reachable": false
          },
          {
            "ttl": 2,
            "ip_address": "",
            "rtt": 0,
            "reachable": false
          },
          {
            "ttl": 3,
            "ip_address": "198.18.3.1",
            "rtt": 3.25,
            "reachable": true,
            "reverse_dns": [
              "r3.lab"
            ]
          },
          {
            "ttl": 4,
            "ip_address": "198.18.5.2",
            "rtt": 4.125,
            "reachable": true
          }
        ]
      },
      {
        "run_id": "RUN_B",
        "source": {
          "ip_address": "2001:db8:1::2",
          "port": 40001
        },
        "destination": {
          "ip_address": "2001:db8:5::2",
          "port": 33434
        },
        "hops": [
          {
            "ttl": 1,
            "ip_address": "2001:db8:1::1",
            "rtt": 0.5,
            "reachable": true
          },
          {
            "ttl": 2,
            "ip_address": "",
            "rtt": 0,
            "reachable": false
          },
          {
            "ttl": 3,
            "ip_address": "",
            "rtt": 0,
            "reachable": false
          }
        ]
      }
    ],
    "hop_count": {
      "avg": 2.5,
      "min": 1,
      "max": 4
    }
  },
  "e2e_probe": {
    "rtts": [
      10,
      0,
      30,
      20
    ],
    "packets_sent": 4,
    "packets_received": 3,
    "packet_loss_percentage": 0.25,
    "jitter": 15,
    "rtt": {
      "avg": 20,
      "min": 10,
      "max": 30
    }
  }
})";

// Same members in the same order without whitespace; whole-valued doubles appear as 10, not 10.0.
// Other tests reuse this text as their baseline, so a change to goldenDocument must be carried
// into both golden strings.
constexpr char kGoldenCompact[] =
    R"({"test_run_id":"TESTRUNID","protocol":"udp","source":{"public_ip":"203.0.113.7"},)"
    R"("destination":{"hostname":"target.lab","port":33434},"traceroute":{"runs":[)"
    R"({"run_id":"RUN-A","source":{"ip_address":"198.18.0.2","port":40000},)"
    R"("destination":{"ip_address":"198.18.5.2","port":33434,"reverse_dns":["target.lab"]},)"
    R"("hops":[{"ttl":1,"ip_address":"","rtt":0,"reachable":false},)"
    R"({"ttl":2,"ip_address":"","rtt":0,"reachable":false},)"
    R"({"ttl":3,"ip_address":"198.18.3.1","rtt":3.25,"reachable":true,"reverse_dns":["r3.lab"]},)"
    R"({"ttl":4,"ip_address":"198.18.5.2","rtt":4.125,"reachable":true}]},)"
    R"({"run_id":"RUN_B","source":{"ip_address":"2001:db8:1::2","port":40001},)"
    R"("destination":{"ip_address":"2001:db8:5::2","port":33434},)"
    R"("hops":[{"ttl":1,"ip_address":"2001:db8:1::1","rtt":0.5,"reachable":true},)"
    R"({"ttl":2,"ip_address":"","rtt":0,"reachable":false},)"
    R"({"ttl":3,"ip_address":"","rtt":0,"reachable":false}]}],)"
    R"("hop_count":{"avg":2.5,"min":1,"max":4}},)"
    R"("e2e_probe":{"rtts":[10,0,30,20],"packets_sent":4,"packets_received":3,)"
    R"("packet_loss_percentage":0.25,"jitter":15,"rtt":{"avg":20,"min":10,"max":30}}})";

// The string comparisons are what pin member order and number formatting. The final parsed
// comparison ignores member order and only shows that both layouts carry the same data.
TEST(ResultsJSON, GoldenDocumentBothLayouts) {
  Results r = goldenDocument();
  auto indented = ToJSON(r, true);
  ASSERT_TRUE(indented.has_value()) << indented.error().Message();
  EXPECT_EQ(*indented, kGoldenIndented);
  auto compact = ToJSON(r, false);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, kGoldenCompact);
  EXPECT_EQ(nlohmann::json::parse(*compact), nlohmann::json::parse(*indented));
}

// What a Linux router and an MPLS router say, decoded: used by the extension tests.
ICMPExtensions interfaceExtensions() {
  ICMPExtensions e;
  e.Present = true;
  // Every optional field is set in this object, while the next one has just a role and an address,
  // so the pair shows that unset fields are omitted from the JSON rather than written as null.
  e.Interfaces.push_back({.Role = InterfaceRole::kIncoming,
                          .IfIndex = 3,
                          .Address = ip("198.18.3.2"),
                          .Name = "trv-l3b",
                          .MTU = 1500});
  e.Interfaces.push_back({.Role = InterfaceRole::kNextHop,
                          .IfIndex = std::nullopt,
                          .Address = ip("2001:db8:4::2"),
                          .Name = std::nullopt,
                          .MTU = std::nullopt});
  return e;
}

ICMPExtensions mplsExtensions() {
  ICMPExtensions e;
  e.Present = true;
  // Top of the stack first, so only the second entry has the bottom-of-stack flag. Its TTL of 255
  // is the largest the field can hold.
  e.MPLS = {{16005, 0, false, 1}, {24001, 5, true, 255}};
  e.Other = {{.Class = 9, .Type = 3, .Length = 12}};
  return e;
}

// Decoded extensions change nothing in the document unless asked for; asked for, every
// hop whose answer carried a structure gets one member after its fixed ones, and only
// those hops.
TEST(ResultsJSON, ICMPExtensionsOnlyWhenAsked) {
  Results r = goldenDocument();
  (*(*r.Traceroute.Runs)[0].Hops)[2]->Extensions = interfaceExtensions();
  (*(*r.Traceroute.Runs)[0].Hops)[3]->Extensions = mplsExtensions();
  // A structure that arrived with a failed checksum is still Present, so its hop must get the
  // member, with checksum_valid false and empty lists.
  ICMPExtensions bad;
  bad.Present = true;
  bad.ChecksumValid = false;
  (*(*r.Traceroute.Runs)[1].Hops)[0]->Extensions = bad;

  // The extensions are already set on three hops at this point, so equality with the untouched
  // golden texts shows that the data alone does not alter the output, through either overload of
  // ToJSON.
  EXPECT_EQ(*ToJSON(r, false), kGoldenCompact);
  EXPECT_EQ(*ToJSON(r, true), kGoldenIndented);
  EXPECT_EQ(*ToJSON(r, JSONOptions{.Indent = false}), kGoldenCompact);

  auto asked = ToJSON(r, JSONOptions{.Indent = false, .ICMPExtensions = true});
  ASSERT_TRUE(asked.has_value());
  const nlohmann::json doc = nlohmann::json::parse(*asked);
  const auto& v4 = doc["traceroute"]["runs"][0]["hops"];
  const auto& v6 = doc["traceroute"]["runs"][1]["hops"];
  // The index, name and MTU missing from the next_hop object were unset in the input, whereas
  // empty lists such as mpls are still written as [].
  EXPECT_EQ(v4[2]["icmp_extensions"], nlohmann::json::parse(R"({"checksum_valid":true,"mpls":[],
      "interfaces":[{"role":"incoming","ifindex":3,"ip_address":"198.18.3.2","name":"trv-l3b",
      "mtu":1500},{"role":"next_hop","ip_address":"2001:db8:4::2"}],"other_objects":[]})"));
  EXPECT_EQ(v4[3]["icmp_extensions"], nlohmann::json::parse(R"({"checksum_valid":true,"mpls":[
      {"label":16005,"traffic_class":0,"bottom_of_stack":false,"ttl":1},
      {"label":24001,"traffic_class":5,"bottom_of_stack":true,"ttl":255}],"interfaces":[],
      "other_objects":[{"class":9,"type":3,"length":12}]})"));
  EXPECT_EQ(v6[0]["icmp_extensions"], nlohmann::json::parse(R"({"checksum_valid":false,
      "mpls":[],"interfaces":[],"other_objects":[]})"));
  // The private hop was blanked out and the silent ones said nothing.
  for (const auto& h : {v4[0], v4[1], v6[1], v6[2]}) EXPECT_FALSE(h.contains("icmp_extensions"));
  // Everything else is as without the option: the key removed, the documents agree.
  nlohmann::json stripped = doc;
  // Erasing a key that a hop does not have is harmless in nlohmann::json, so no check is needed
  // for hops without the member.
  for (auto& run : stripped["traceroute"]["runs"]) {
    for (auto& h : run["hops"]) h.erase("icmp_extensions");
  }
  // Parsed objects compare without regard to member order, which is why the position of the new
  // member is checked separately on the raw text.
  EXPECT_EQ(stripped, nlohmann::json::parse(kGoldenCompact));
  // The member comes last in its hop.
  EXPECT_NE(asked->find(R"("reverse_dns":["r3.lab"],"icmp_extensions":{)"), std::string::npos);
}

// A hop whose AS was found says so after its fixed members, its name only when known;
// every other hop is as ever.
TEST(ResultsJSON, ASNOfTheHopsThatHaveOne) {
  Results r = goldenDocument();
  (*(*r.Traceroute.Runs)[0].Hops)[2]->AS = ASInfo{64503, "TRV-R3"};
  (*(*r.Traceroute.Runs)[1].Hops)[0]->AS = ASInfo{64501, ""};
  auto json = ToJSON(r, false);
  ASSERT_TRUE(json.has_value());
  std::string want = kGoldenCompact;
  // Builds the expected text by splicing members into the compact golden string after the first
  // occurrence of an anchor, so each anchor must identify a single hop. A failed ASSERT here
  // leaves only the lambda; the test goes on and then also fails at the final comparison.
  const auto insert = [&want](std::string_view after, std::string_view what) {
    const size_t at = want.find(after);
    ASSERT_NE(at, std::string::npos) << after;
    want.insert(at + after.size(), what);
  };
  insert(R"("reverse_dns":["r3.lab"])", R"(,"asn":64503,"as_name":"TRV-R3")");
  // The AS name is empty for this hop, so as_name is left out instead of being written as an empty
  // string.
  insert(R"("ip_address":"2001:db8:1::1","rtt":0.5,"reachable":true)", R"(,"asn":64501)");
  EXPECT_EQ(*json, want);
}

// An absent list is written as null and a present but empty one as [], and the two must stay
// distinct. Normalize must also cope with absent lists, leaving each statistic at 0.
TEST(ResultsJSON, EmptyDocumentHasNullListsAndZeros) {
  Results r;
  r.Normalize();
  r.TestRunID = "X";
  EXPECT_EQ(*ToJSON(r, false),
            R"({"test_run_id":"X","protocol":"","source":{"public_ip":""},)"
            R"("destination":{"hostname":"","port":0},"traceroute":{"runs":null,)"
            R"("hop_count":{"avg":0,"min":0,"max":0}},"e2e_probe":{"rtts":null,)"
            R"("packets_sent":0,"packets_received":0,"packet_loss_percentage":0,"jitter":0,)"
            R"("rtt":{"avg":0,"min":0,"max":0}}})");
  r.Traceroute.Runs.emplace();
  r.E2eProbe.RTTs.emplace();
  auto j = nlohmann::json::parse(*ToJSON(r, true));
  EXPECT_TRUE(j["traceroute"]["runs"].is_array());
  EXPECT_TRUE(j["e2e_probe"]["rtts"].is_array());
  // In the indented layout an empty array stays on one line.
  EXPECT_NE(ToJSON(r, true)->find(R"("runs": [],)"), std::string::npos);
}

// JSON has no notation for NaN, so ToJSON has to report an error. Normalize is not called, which
// leaves the NaN in the RTT list as the only cause.
TEST(ResultsJSON, NonFiniteRTTIsAnError) {
  Results r;
  r.E2eProbe.RTTs = std::vector<double>{NAN};
  EXPECT_FALSE(ToJSON(r, false).has_value());
}

// A run counts up to its last answered hop, or its full length when nothing answered: flags
// 1,0,1,0,0 give 3, and five silent hops give 5.
TEST(Normalize, HopCounts) {
  struct Case {
    std::vector<std::vector<bool>> runs;  // answered flags per hop
    // The average divides by the number of runs, including those without hops: an empty run and a
    // run of two give (0 + 2) / 2 = 1.
    double avg;
    int min, max;
  } cases[] = {
      {{{true, false, true, false, false}}, 3, 3, 3},
      {{{false, false, false, false, false}}, 5, 5, 5},
      {{{true, true, true}, {true, true, true, true, true}}, 4, 3, 5},
      {{{true, true, true}, {true, true, true}, {true, true, true, true}},
       3.3333333333333335,
       3,
       4},
      // A run without hops counts as the minimum only after a run with hops.
      {{{}, {true, true}}, 1, 2, 2},
      {{{true, true}, {}}, 1, 0, 2},
  };
  for (const auto& c : cases) {
    Results r;
    r.Traceroute.Runs.emplace();
    for (const auto& flags : c.runs) {
      std::vector<HopPtr> hops;
      for (size_t i = 0; i < flags.size(); ++i) {
        // Answered hops can all share one address, since these cases vary only in which positions
        // answered.
        hops.push_back(flags[i] ? hop(static_cast<int>(i) + 1, "198.18.1.1", 1)
                                : hop(static_cast<int>(i) + 1));
      }
      r.Traceroute.Runs->push_back(runOf(hops));
    }
    r.Normalize();
    // The comparison is exact, so the table holds 10 / 3 as the double 3.3333333333333335.
    EXPECT_EQ(r.Traceroute.HopCount.Avg, c.avg);
    EXPECT_EQ(r.Traceroute.HopCount.Min, c.min);
    EXPECT_EQ(r.Traceroute.HopCount.Max, c.max);
  }
}

// A 0 marks a lost probe: it counts as sent but stays out of the average, minimum and jitter. For
// 5, 0, 7 the average is 6, the minimum 5 and the jitter |7 - 5| = 2, taken across the gap. With
// fewer than two answers the jitter is 0.
TEST(Normalize, EndToEndStatistics) {
  struct Case {
    std::vector<double> rtts;
    int sent, received;
    float loss;
    double avg, min, max, jitter;
  } cases[] = {
      {{10, 0, 30, 20}, 4, 3, 0.25f, 20, 10, 30, 15},
      {{0, 0}, 2, 0, 1.0f, 0, 0, 0, 0},
      {{5, 0, 7}, 3, 2, 1.0f / 3.0f, 6, 5, 7, 2},
      {{12.5}, 1, 1, 0, 12.5, 12.5, 12.5, 0},
  };
  for (const auto& c : cases) {
    Results r;
    r.E2eProbe.RTTs = c.rtts;
    r.Normalize();
    const auto& e = r.E2eProbe;
    EXPECT_EQ(e.PacketsSent, c.sent);
    EXPECT_EQ(e.PacketsReceived, c.received);
    EXPECT_EQ(e.PacketLossPercentage, c.loss);
    EXPECT_EQ(e.RTT.Avg, c.avg);
    EXPECT_EQ(e.RTT.Min, c.min);
    EXPECT_EQ(e.RTT.Max, c.max);
    EXPECT_EQ(e.Jitter, c.jitter);
  }
  // The loss is a float and must be written with float precision: one third appears as 0.33333334,
  // not as the longer digits of the same value widened to double.
  Results third;
  third.E2eProbe.RTTs = std::vector<double>{1, 0, 2};
  third.Normalize();
  EXPECT_NE(ToJSON(third, false)->find(R"("packet_loss_percentage":0.33333334,)"),
            std::string::npos);
}

TEST(RemovePrivateHops, OnlyPrivateRangesAreReplaced) {
  struct Case {
    const char* addr;
    bool removed;
  } cases[] = {
      {"192.168.1.1", true},    {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.254", true}, {"::ffff:10.0.0.1", true}, {"fd12::1", true},
      {"100.64.0.1", false},    {"127.0.0.1", false},      {"169.254.1.1", false},
      {"172.32.0.1", false},    {"fe80::1", false},        {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    Results r;
    // The hop is also marked as the destination, so the cases show that a private destination hop
    // is blanked like any other. TTL 7 is non-default, so its survival can be observed.
    TracerouteRun run = runOf({hop(7, c.addr, 2.5, true)});
    run.Destination.IPAddress = ip(c.addr);
    (*run.Hops)[0]->ReverseDns = {"name"};
    r.Traceroute.Runs = std::vector<TracerouteRun>{run};
    // Normalize has to come first: it sets Reachable, which the kept hops are expected to have,
    // and the hop count whose survival is checked below.
    r.Normalize();
    r.RemovePrivateHops();
    const auto& got = (*r.Traceroute.Runs)[0];
    const HopPtr& h = (*got.Hops)[0];
    EXPECT_EQ(h->TTL, 7) << c.addr;
    EXPECT_EQ(h->IPAddress.IsValid(), !c.removed) << c.addr;
    EXPECT_EQ(h->Reachable, !c.removed) << c.addr;
    EXPECT_EQ(h->RTT, c.removed ? 0 : 2.5) << c.addr;
    EXPECT_EQ(h->ReverseDns.empty(), c.removed) << c.addr;
    EXPECT_EQ(got.Destination.IPAddress, ip(c.addr)) << c.addr;  // never changed
    // The count is 1 although the hop's TTL is 7, because it goes by position in the list and not
    // by TTL.
    EXPECT_EQ(r.Traceroute.HopCount.Max, 1) << c.addr;           // not recomputed
  }
}

TEST(GetDestinationHop, FirstDestinationInListOrder) {
  TracerouteRun run = runOf(
      {hop(1, "198.18.1.1", 1), hop(2, "198.18.5.2", 2, true), hop(3, "198.18.5.2", 3, true)});
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(run.GetDestinationHop(), nullptr);
  EXPECT_EQ(run.GetDestinationHop()->TTL, 2);
  EXPECT_EQ(runOf({hop(1)}).GetDestinationHop(), nullptr);
  // A default run has no hop list at all, so the lookup must handle nullopt as well as a list
  // without a destination.
  EXPECT_EQ(TracerouteRun{}.GetDestinationHop(), nullptr);
}

// A UUID is 16 bytes, or 128 bits; at six bits a digit that takes 22 digits once padding is
// dropped.
TEST(Base64UUID, ShapeVersionAndUniqueness) {
  std::regex shape("[A-Za-z0-9_-]{22}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newBase64UUID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // Turns a base64 digit back into its six-bit value, the index in the URL-safe alphabet. The
    // regex check above guarantees that the character is found.
    auto val = [](char c) {
      std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      return static_cast<int>(a.find(c));
    };
    // Digit 8 holds the top six bits of byte 6 (version nibble 4); the low two bits of
    // digit 10 are the top two bits of byte 8 (variant 10).
    int byte6high = val(id[8]) >> 2;
    // Digit n covers bits 6n to 6n+5. Byte 6 starts at bit 48, exactly at digit 8, so a digit Q
    // (16) gives 16 >> 2 = 4. Byte 8 starts at bit 64, inside digit 10 (bits 60 to 65), so its
    // first two bits are that digit's lowest two.
    int byte8top = val(id[10]) & 0x3;
    EXPECT_EQ(byte6high, 4) << id;
    EXPECT_EQ(byte8top, 2) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no two identifiers were equal.
  EXPECT_EQ(seen.size(), 200u);
  Results a, b;
  a.Normalize();
  b.Normalize();
  EXPECT_NE(a.TestRunID, b.TestRunID);
}

}  // namespace
}  // namespace trelvik::result

namespace trelvik::result {
namespace {

// The multipath graph is the document's last member, only when there is one: a silent
// node's address is null and so are the links and branches that name it.
TEST(ResultsJSON, MultipathMemberLastWithNullForSilentNodes) {
  Results r;
  // Unlike the run and RTT lists, which become null when absent, an unset graph leaves no member
  // behind.
  EXPECT_EQ(ToJSON(r, false)->find("multipath"), std::string::npos);
  multipath::Graph g;
  // The middle node has no address, which is what makes it silent, and the last uses the
  // IPv4-mapped form, expected back as 10.9.9.9.
  g.Nodes = {
      {.TTL = 1,
       .Addr = *IPAddr::Parse("10.0.0.1"),
       .RTT = {.Sent = 4, .Received = 4, .Min = 0.5, .Avg = 1, .Max = 1.5}},
      {.TTL = 2, .RTT = {.Sent = 2}},
      {.TTL = 3,
       .Addr = *IPAddr::Parse("::ffff:10.9.9.9"),
       .IsDest = true,
       .RTT = {.Sent = 1, .Received = 1, .Min = 3, .Avg = 3, .Max = 3}},
  };
  g.Links = {{.From = 0, .To = 1, .Flows = {0, 3}, .Sent = 2},
             {.From = 1, .To = 2, .Flows = {3}, .Sent = 1, .Received = 1}};
  // Node 1 is the silent one, so the branch is written with ttl 2 and a null address.
  g.Branches = {{.Node = 1, .Kind = multipath::Balancing::kPerPacket, .NextHops = 2}};
  g.ProbesSent = 7;
  g.Reached = true;
  r.Multipath = g;
  auto json = ToJSON(r, false);
  ASSERT_TRUE(json);
  const std::string want =
      R"(,"multipath":{"probes_sent":7,"budget_exhausted":false,"reached":true,"nodes":[)"
      R"({"ttl":1,"ip_address":"10.0.0.1","is_dest":false,"sent":4,"received":4,)"
      R"("rtt":{"min":0.5,"avg":1,"max":1.5}},)"
      R"({"ttl":2,"ip_address":null,"is_dest":false,"sent":2,"received":0,)"
      R"("rtt":{"min":0,"avg":0,"max":0}},)"
      R"({"ttl":3,"ip_address":"10.9.9.9","is_dest":true,"sent":1,"received":1,)"
      R"("rtt":{"min":3,"avg":3,"max":3}}],)"
      R"("links":[{"ttl":1,"from":"10.0.0.1","to":null,"flows":[0,3],"sent":2,"received":0},)"
      R"({"ttl":2,"from":null,"to":"10.9.9.9","flows":[3],"sent":1,"received":1}],)"
      R"("branches":[{"ttl":2,"ip_address":null,"balancing":"per-packet","next_hops":2}]}})";
  // The expected text includes the brace that closes the document, so matching the end of the
  // output proves that nothing follows the graph.
  EXPECT_TRUE(json->ends_with(want)) << *json;
  EXPECT_NE(json->find(R"("e2e_probe":)"), std::string::npos);
  EXPECT_LT(json->find(R"("e2e_probe":)"), json->find(R"("multipath":)"));
}

}  // namespace
}  // namespace trelvik::result
