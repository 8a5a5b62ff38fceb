#include "result/analysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace trelvik::result {
namespace {

constexpr int kRuns = 10;
constexpr int kDistance = 5;  // four routers, then the target

// Ten runs over four routers to a target five hops away, every probe answered as a Linux
// lab answers: replies start at TTL 64 and come back the way they went, the target's port
// unreachable quotes the probe with 1 TTL left, every error quotes our source unchanged;
// ten end-to-end probes, all answered. `tweak(run, hops, e2e)` makes the situation.
using Tweak = std::function<void(int, std::vector<HopPtr>&, std::vector<double>&)>;

HopPtr answer(int ttl) {
  auto h = std::make_shared<TracerouteHop>();
  h->TTL = ttl;
  h->IPAddress =
      *IPAddr::Parse(ttl == kDistance ? "198.18.5.2" : fmt::format("198.18.{}.2", ttl).c_str());
  h->RTT = 0.5 * ttl;
  h->IsDest = ttl == kDistance;
  h->ICMP = true;
  h->ICMPType = ttl == kDistance ? 3 : 11;
  h->ICMPCode = ttl == kDistance ? 3 : 0;
  h->ReplyTTL = static_cast<uint8_t>(64 - ttl + 1);
  h->QuotedTTL = 1;
  h->QuotedSrcAddr = *IPAddr::Parse("198.18.0.1");
  h->QuotedSrcPort = 40000;
  return h;
}

HopPtr silent(int ttl) {
  auto h = std::make_shared<TracerouteHop>();
  h->TTL = ttl;
  return h;
}

Results path(const Tweak& tweak) {
  Results r;
  r.Protocol = "udp";
  r.Destination.Hostname = "target.trv.test";
  r.Destination.Port = 33434;
  std::vector<TracerouteRun> runs;
  std::vector<double> e2e(kRuns, 2.5);
  for (int i = 0; i < kRuns; ++i) {
    TracerouteRun run;
    run.Source = {.IPAddress = *IPAddr::Parse("198.18.0.1"), .Port = 40000};
    run.Destination.IPAddress = *IPAddr::Parse("198.18.5.2");
    run.Destination.Port = 33434;
    std::vector<HopPtr> hops;
    for (int ttl = 1; ttl <= kDistance; ++ttl) hops.push_back(answer(ttl));
    tweak(i, hops, e2e);
    run.Hops = std::move(hops);
    runs.push_back(std::move(run));
  }
  r.Traceroute.Runs = std::move(runs);
  r.E2eProbe.RTTs = std::move(e2e);
  r.Normalize();
  return r;
}

// The probe of `run` at `ttl` went unanswered; at the target's TTL the run then ends in
// silence up to TTL 7, as a run does whose later probes were lost too.
void lose(std::vector<HopPtr>& hops, int ttl) {
  hops[ttl - 1] = silent(ttl);
  if (ttl == kDistance) {
    hops.push_back(silent(6));
    hops.push_back(silent(7));
  }
}

struct Case {
  const char* Name;
  Tweak Make;
  std::set<std::pair<FindingKind, int>> Want;  // kind and TTL of each finding
  std::vector<std::string> Rests;              // what the findings' text must cite
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"clean path", [](int, auto&, auto&) {}, {}, {}},
      // A lossy last link: the target's answers and the end-to-end probes both lose.
      {"loss at one router",
       [](int run, auto& hops, auto& e2e) {
         if (run == 2 || run == 6) lose(hops, kDistance);
         if (run == 3 || run == 8) e2e[run] = 0;
       },
       {{FindingKind::kPathLoss, 5}},
       {"loss from hop 5 (198.18.5.2) on: 2/10 lost", "end to end 2/10 lost"}},
      {"loss from a router on",
       [](int run, auto& hops, auto& e2e) {
         if (run == 1 || run == 4) lose(hops, 3);
         if (run == 2 || run == 7) lose(hops, 4);
         if (run == 3 || run == 8) lose(hops, kDistance);
         if (run == 0 || run == 5) e2e[run] = 0;
       },
       {{FindingKind::kPathLoss, 3}},
       {"loss from hop 3 (198.18.3.2) on: 2/10 lost",
        "TTL 4 2/10 lost, TTL 5 2/10 lost, end to end 2/10 lost"}},
      {"ICMP rate limiting at one router",
       [](int run, auto& hops, auto&) {
         if (run % 2 == 1) lose(hops, 3);
       },
       {{FindingKind::kAnswerLimit, 3}},
       {"hop 3 (198.18.3.2) left 5/10 probes unanswered while TTL 4 0/10 lost"}},
      {"NAT at one router",
       [](int, auto& hops, auto&) {
         for (size_t k = 2; k < hops.size(); ++k) {
           hops[k]->QuotedSrcAddr = *IPAddr::Parse("203.0.113.9");
           hops[k]->QuotedSrcPort = 51000;
         }
       },
       {{FindingKind::kNAT, 3}},
       {"a NAT between hop 2 and hop 3: 30/30 answers from TTL 3 on quote the probe from "
        "203.0.113.9:51000, sent from 198.18.0.1:40000; 20 answers before TTL 3"}},
      // The TTL-5 probe of one run is lost; its TTL-6 probe meets the target with 2 TTL left.
      {"a lost probe at the target's TTL",
       [](int run, auto& hops, auto&) {
         if (run != 4) return;
         hops[kDistance - 1] = silent(kDistance);
         HopPtr late = answer(kDistance);
         late->TTL = 6;
         late->QuotedTTL = 2;
         hops.push_back(late);
       },
       {{FindingKind::kTrueDistance, 5}},
       {"the destination is 5 hops away (the quoted TTL of 10 of 10 destination answers)",
        "run 5 met it at TTL 6 (its TTL-5 probe unanswered)"}},
      // Hops 4 and 5 answer over a return path 8 hops long.
      {"asymmetric return",
       [](int, auto& hops, auto&) {
         hops[3]->ReplyTTL = 57;
         hops[4]->ReplyTTL = 57;
       },
       {{FindingKind::kAsymmetricReturn, 4}},
       {"hop 4 (198.18.4.2) answers with reply TTL 57 in 10/10 answers, 8 hops back from an "
        "initial TTL of 64, against 4 forward",
        "hop 5 (198.18.5.2)"}},
  };
  return kCases;
}

TEST(Analyze, EachSituationGivesItsFindingAndNoOther) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Name);
    const std::vector<Finding> got = Analyze(path(c.Make));
    std::set<std::pair<FindingKind, int>> kinds;
    std::string text;
    for (const Finding& f : got) {
      kinds.insert({f.Kind, f.TTL});
      text += f.Text + "\n";
    }
    EXPECT_EQ(kinds, c.Want) << text;
    EXPECT_EQ(got.size(), c.Want.size()) << text;
    for (const std::string& r : c.Rests) EXPECT_NE(text.find(r), std::string::npos) << text;
  }
}

TEST(DestinationDistance, FromTheQuotedTTLNotTheTTLAtWhichARunMetIt) {
  // Every run met the target one TTL late (its answers quote 2 TTL left): still 5 hops.
  Results late = path([](int, auto& hops, auto&) {
    hops[kDistance - 1] = silent(kDistance);
    HopPtr h = answer(kDistance);
    h->TTL = 6;
    h->QuotedTTL = 2;
    hops.push_back(h);
  });
  EXPECT_EQ(DestinationDistance(late), 5);
  // Without quotes (echo replies), the lowest TTL any run met it at.
  Results echo = path([](int run, auto& hops, auto&) {
    for (HopPtr& h : hops) h->QuotedTTL = 0;
    if (run == 0) {
      hops[kDistance - 1] = silent(kDistance);
      HopPtr h = answer(kDistance);
      h->TTL = 6;
      h->QuotedTTL = 0;
      hops.push_back(h);
    }
  });
  EXPECT_EQ(DestinationDistance(echo), 5);
  Results none;
  EXPECT_EQ(DestinationDistance(none), std::nullopt);
}

TEST(FindingsJSON, AddsOneMemberAndLeavesTheDocumentAsItWas) {
  const Results r = path([](int run, auto& hops, auto&) {
    if (run % 2 == 1) lose(hops, 3);
  });
  const std::vector<Finding> findings = Analyze(r);
  ASSERT_EQ(findings.size(), 1u);
  for (bool indent : {false, true}) {
    auto plain = ToJSON(r, indent);
    auto with = ToJSONWithAnalysis(r, indent, findings);
    ASSERT_TRUE(plain && with);
    const std::string body = plain->substr(0, plain->size() - (indent ? 2 : 1));
    ASSERT_TRUE(with->starts_with(body)) << *with;
    const std::string want =
        indent ? ",\n  \"analysis\": [\n    {\n      \"kind\": \"answer_limit\",\n      "
                 "\"ttl\": 3,\n      \"text\": \"" +
                     findings[0].Text + "\"\n    }\n  ]\n}"
               : ",\"analysis\":[{\"kind\":\"answer_limit\",\"ttl\":3,\"text\":\"" +
                     findings[0].Text + "\"}]}";
    EXPECT_EQ(with->substr(body.size()), want);
  }
  auto empty = ToJSONWithAnalysis(r, false, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ends_with(",\"analysis\":[]}"));
}

TEST(FormatFindings, OneLinePerFindingUnderAHeading) {
  EXPECT_EQ(FormatFindings({}), "");
  EXPECT_EQ(FormatFindings({{.Kind = FindingKind::kNAT, .TTL = 3, .Text = "a NAT"},
                            {.Kind = FindingKind::kAnswerLimit, .TTL = 4, .Text = "limits"}}),
            "analysis:\n  hop 3: a NAT\n  hop 4: limits\n");
}

}  // namespace
}  // namespace trelvik::result
