// Planning a probe into a scrape deadline: the header's grammar, the worst-case estimate of
// each way of running, what gets shortened first, and that every plan that can fit does.
#include "metrics/scrape_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trelvik::metrics {
namespace {

using std::chrono::milliseconds;
using traceroute::TracerouteParams;

TEST(ScrapePlan, ParsesTheHeader) {
  struct Case {
    std::string text;
    std::optional<Duration> want;
  };
  const std::vector<Case> cases = {
      {"10", 10s},
      {" 9.5\t", 9500ms},
      {"0.25", 250ms},
      {"14.999", 14999ms},
      {"100000", 24h},  // capped at a day
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"0.0", std::nullopt},
      {"0.0000000001", std::nullopt},  // below a nanosecond
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"10s", std::nullopt},
      {"1e1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseScrapeTimeout(c.text), c.want) << '"' << c.text << '"';
}

TEST(ScrapePlan, MarginIsATenthAndAtLeastHalfASecond) {
  EXPECT_EQ(ScrapeMargin(10s), 1s);
  EXPECT_EQ(ScrapeMargin(60s), 6s);
  EXPECT_EQ(ScrapeMargin(2s), 500ms);
}

// The server's /traceroute defaults.
TracerouteParams defaults(std::string protocol, std::string method = "syn") {
  TracerouteParams p;
  p.Hostname = "198.18.0.9";
  p.Protocol = std::move(protocol);
  p.TCPMethod = std::move(method);
  p.MinTTL = 1;
  p.MaxTTL = 30;
  p.Delay = 50;
  p.Timeout = 3000ms;
  p.TracerouteQueries = 3;
  p.E2eQueries = 50;
  return p;
}

TEST(ScrapePlan, EstimatesTheWorstCaseOfEachSchedule) {
  struct Case {
    std::string name;
    TracerouteParams params;
    Duration want;
  };
  auto with = [](TracerouteParams p, auto change) {
    change(p);
    return p;
  };
  auto noE2e = [](TracerouteParams& p) { p.E2eQueries = 0; };
  const std::vector<Case> cases = {
      // Runs: 3 s + 30 x 50 ms + 100 ms; probes: 49 x 1 s apart, the last 3.15 s long.
      {"udp defaults", defaults("udp"), 52150ms},
      {"udp runs only", with(defaults("udp"), noE2e), 4600ms},
      {"icmp runs only", with(defaults("icmp"), noE2e), 4600ms},
      // One TTL after the other: 30 x (3 s + 100 ms).
      {"tcp syn runs only", with(defaults("tcp", "syn"), noE2e), 93s},
      {"tcp empty method is syn", with(defaults("tcp", ""), noE2e), 93s},
      {"tcp syn_socket runs only", with(defaults("tcp", "syn_socket"), noE2e), 93s},
      // Handshake + 3 s + 30 x 10 ms + 100 ms.
      {"tcp sack runs only", with(defaults("tcp", "sack"), noE2e), 6400ms},
      {"tcp prefer_sack runs only", with(defaults("tcp", "prefer_sack"), noE2e), 96s},
      // Probes only, spaced 30 x 3 s / 50 = 1.8 s, capped at 1 s; the probe of a sack method
      // is a SYN at one TTL: 3.1 s.
      {"tcp sack probes only",
       with(defaults("tcp", "sack"), [](auto& p) { p.TracerouteQueries = 0; }), 52100ms},
      // 10 probes at 30 x 100 ms / 10 = 300 ms apart.
      {"close probes",
       with(defaults("udp"),
            [](auto& p) {
              p.TracerouteQueries = 0;
              p.Timeout = 100ms;
              p.E2eQueries = 10;
            }),
       9 * 300ms + 250ms},
      // Serial pacing longer than the wait: the delay counts per TTL.
      {"tcp delay beyond timeout",
       with(defaults("tcp"),
            [](auto& p) {
              p.E2eQueries = 0;
              p.Timeout = 100ms;
              p.Delay = 400;
            }),
       30 * 400ms},
      // Reverse DNS follows the runs; the public IP lookup runs beside them.
      {"reverse dns",
       with(defaults("udp"),
            [&](auto& p) {
              noE2e(p);
              p.ReverseDns = true;
            }),
       9600ms},
      {"public ip outlasts",
       with(defaults("udp"),
            [&](auto& p) {
              noE2e(p);
              p.Timeout = 500ms;
              p.Delay = 0;
              p.CollectSourcePublicIP = true;
            }),
       2s},
      // The drivers keep the low 8 bits of the TTLs: 257 is 1, a single TTL.
      {"narrowed ttl",
       with(defaults("tcp"),
            [&](auto& p) {
              noE2e(p);
              p.MaxTTL = 257;
            }),
       3100ms},
      {"max below min",
       with(defaults("udp"),
            [&](auto& p) {
              noE2e(p);
              p.MinTTL = 5;
              p.MaxTTL = 4;
            }),
       0s},
      {"unknown protocol", with(defaults("sctp"), noE2e), 0s},
      {"saturated timeout", with(defaults("tcp"), [&](auto& p) { p.Timeout = Duration::max(); }),
       Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateDuration(c.params), c.want) << c.name;
  }
}

TEST(ScrapePlan, ShortensInOrderUntilItFits) {
  struct Case {
    std::string name;
    TracerouteParams params;
    std::optional<std::string> header;
    bool shortened;
    Duration timeout;
    int delay;
    int e2e;
    bool reverseDns;
    bool publicIP;
    Duration estimate;
  };
  auto with = [](TracerouteParams p, auto change) {
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      // Without a readable header, the plan is for Prometheus's default 10 s.
      {"no header", defaults("udp"), std::nullopt, true, 3000ms, 50, 6, false, false, 8150ms},
      {"unreadable header", defaults("udp"), "ten", true, 3000ms, 50, 6, false, false, 8150ms},
      {"already fits", with(defaults("udp"), [](auto& p) { p.E2eQueries = 5; }), "10", false,
       3000ms, 50, 5, false, false, 7150ms},
      // The runs fit 9 s; only the probes' spread does not: 6 of them, 1 s apart.
      {"udp defaults in 10 s", defaults("udp"), "10", true, 3000ms, 50, 6, false, false, 8150ms},
      // 30 TTLs one after the other: 300 ms each, so a 200 ms wait (below the 250 ms floor,
      // which alone does not fit); the delay stays since the wait covers it.
      {"tcp syn in 10 s", defaults("tcp"), "10", true, 200ms, 50, 50, false, false, 9s},
      // Timeout to its floor, then the delay: 250 ms + 30 x 38 ms + 100 ms <= 1.5 s; the
      // probes' 1 s spacing leaves room for two.
      {"udp in 2 s", defaults("udp"), "2", true, 250ms, 38, 2, false, false, 1490ms},
      // Reverse DNS's 5 s do not fit half of 9 s.
      {"reverse dns dropped", with(defaults("udp"), [](auto& p) { p.ReverseDns = true; }), "10",
       true, 3000ms, 50, 6, false, false, 8150ms},
      // With 27 s it stays, and the probes get 22 s: 19 of them.
      {"reverse dns kept", with(defaults("udp"), [](auto& p) { p.ReverseDns = true; }), "30", true,
       3000ms, 50, 19, true, false, 26150ms},
      {"public ip dropped",
       with(defaults("udp"),
            [](auto& p) {
              p.CollectSourcePublicIP = true;
              p.E2eQueries = 1;
            }),
       "2", true, 250ms, 38, 1, false, false, 1490ms},
      // Nothing can fit 0 s: everything at its least, and the estimate says what remains.
      {"hopeless", defaults("udp"), "0.1", true, 1ms, 0, 1, false, false, 101ms},
  };
  for (const auto& c : cases) {
    const ScrapePlan plan = PlanForScrapeHeader(
        c.params, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(plan.Shortened, c.shortened) << c.name;
    EXPECT_EQ(plan.Params.Timeout, c.timeout) << c.name;
    EXPECT_EQ(plan.Params.Delay, c.delay) << c.name;
    EXPECT_EQ(plan.Params.E2eQueries, c.e2e) << c.name;
    EXPECT_EQ(plan.Params.ReverseDns, c.reverseDns) << c.name;
    EXPECT_EQ(plan.Params.CollectSourcePublicIP, c.publicIP) << c.name;
    EXPECT_EQ(plan.Estimate, c.estimate) << c.name;
    // What is never touched.
    EXPECT_EQ(plan.Params.MaxTTL, c.params.MaxTTL) << c.name;
    EXPECT_EQ(plan.Params.TracerouteQueries, c.params.TracerouteQueries) << c.name;
    EXPECT_EQ(plan.Params.Protocol, c.params.Protocol) << c.name;
  }
}

// Over a grid of requests and deadlines: a plan only ever lowers values, says so when it
// did, and fits its budget whenever the least plan of that request fits it.
TEST(ScrapePlan, EveryPlanThatCanFitDoes) {
  int checked = 0;
  for (const auto& [protocol, method] :
       std::vector<std::pair<std::string, std::string>>{{"udp", ""},
                                                        {"icmp", ""},
                                                        {"tcp", "syn"},
                                                        {"tcp", "syn_socket"},
                                                        {"tcp", "sack"},
                                                        {"tcp", "prefer_sack"}}) {
    for (int maxTTL : {1, 8, 30, 64}) {
      for (auto timeout : {100ms, 1000ms, 3000ms, 10000ms}) {
        for (int e2e : {0, 1, 10, 200}) {
          for (double scrape : {0.5, 1.0, 4.0, 10.0, 15.0, 60.0}) {
            TracerouteParams p = defaults(protocol, method);
            p.MaxTTL = maxTTL;
            p.Timeout = timeout;
            p.E2eQueries = e2e;
            p.ReverseDns = scrape >= 15;
            p.ASN = scrape >= 10;
            const ScrapePlan plan = PlanForScrapeTimeout(
                p, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(scrape)));
            const auto& q = plan.Params;
            const std::string name =
                fmt::format("{} {} ttl {} timeout {} e2e {} scrape {}", protocol, method, maxTTL,
                            FormatDuration(timeout), e2e, scrape);
            EXPECT_LE(q.Timeout, p.Timeout) << name;
            EXPECT_LE(q.Delay, p.Delay) << name;
            EXPECT_LE(q.E2eQueries, p.E2eQueries) << name;
            EXPECT_EQ(q.E2eQueries == 0, e2e == 0) << name;
            EXPECT_EQ(plan.Shortened, q.Timeout != p.Timeout || q.Delay != p.Delay ||
                                          q.E2eQueries != p.E2eQueries ||
                                          q.ReverseDns != p.ReverseDns || q.ASN != p.ASN)
                << name;
            TracerouteParams least = p;
            least.Timeout = 1ms;
            least.Delay = 0;
            least.E2eQueries = std::min(e2e, 1);
            least.ReverseDns = false;
            least.ASN = false;
            if (EstimateDuration(least) <= plan.Budget) {
              EXPECT_LE(plan.Estimate, plan.Budget) << name;
              ++checked;
            }
            if (EstimateDuration(p) <= plan.Budget) {
              EXPECT_FALSE(plan.Shortened) << name;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// The AS lookups (an origin and then a name query, 10 s) go first, then reverse DNS: each
// stays only while it takes at most half of what is left.
TEST(ScrapePlan, ASNLookupsGoFirst) {
  TracerouteParams p = defaults("udp");
  p.ASN = p.ReverseDns = true;
  TracerouteParams without = p;
  without.ASN = false;
  EXPECT_EQ(EstimateDuration(p) - EstimateDuration(without), 10s);
  struct Case {
    std::string_view header;
    bool asn, reverseDns;
  } cases[] = {
      {"60", true, true},   // 54 s: nothing to drop for the lookups
      {"30", true, true},   // 27 s: 10 s of AS lookups, then 5 s of 17
      {"20", false, true},  // 18 s: 10 s is more than half; 5 s of 18 stays
      {"9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ScrapePlan plan = PlanForScrapeHeader(p, c.header);
    EXPECT_EQ(plan.Params.ASN, c.asn);
    EXPECT_EQ(plan.Params.ReverseDns, c.reverseDns);
    EXPECT_TRUE(plan.Shortened);
    EXPECT_LE(plan.Estimate, plan.Budget);
  }
}

}  // namespace
}  // namespace trelvik::metrics
