// Fitting a probe into a scrape's deadline. Prometheus tells a target how long it will wait
// (X-Prometheus-Scrape-Timeout-Seconds, seconds as a decimal number); a probe that answers
// later is lost entirely. PlanForScrapeTimeout estimates the worst-case duration of a request
// from its parameters, the way the library runs it, and shortens what it must so that the
// estimate fits the deadline less a margin. Pure functions.
//
// The worst case of a request (N = MaxTTL - MinTTL + 1 probed TTLs, T = Timeout,
// D = Delay, P = 100 ms, the longest a receive call may overrun a deadline):
//   - runs all run at once; one lasts
//       udp, icmp (one overall deadline):          T + N x D + P
//       tcp syn (one TTL after the other, each waits T, paced D apart):  N x max(T + P, D)
//       tcp syn_socket (one TTL after the other):   N x (T + P)
//       tcp sack (handshake, then as udp, paced 10 ms):  T + T + N x 10 ms + P
//       tcp prefer_sack (a failed handshake, then syn):  T + syn
//   - the end-to-end probes start interval = min(MaxTTL x T / E2eQueries, 1 s) apart, and
//     each is a run at MaxTTL alone (sack methods replaced by syn): the last one ends after
//       (E2eQueries - 1) x interval + (the run above with N = 1)
//   - the public-IP lookup (2 s at most) runs alongside the runs;
//   - reverse DNS (5 s at most per lookup, all at once) comes after them, then the AS
//     lookups (an origin query and then a name query, 5 s at most each, all addresses at
//     once: 10 s).
// The request lasts the longest of the runs, the end-to-end probes and the public-IP lookup,
// plus reverse DNS and the AS lookups.
//
// What is shortened, in this order, until the estimate fits:
//   1. the AS lookups are switched off when their 10 s would take more than half the
//      budget, then reverse DNS when its 5 s would take more than half of what is left, and
//      the public-IP lookup when its 2 s do not fit what is left;
//   2. the timeout, down to 250 ms (or the request's own when lower); then the delay between
//      probes, down to 0; then the timeout below 250 ms, down to 1 ms;
//   3. the number of end-to-end probes, down to 1 (fewer probes, each keeping its timeout,
//      rather than more probes that give up sooner).
// The number of runs (they run concurrently) and MaxTTL (the path to cover) are never
// changed. A deadline too short for even the least of all this gives that least: the probe
// then overruns, and the plan's Estimate says by how much.
#pragma once

#include <optional>
#include <string_view>

#include "base/duration.h"
#include "traceroute/traceroute.h"

namespace trelvik::metrics {

// The header Prometheus sends with every scrape.
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The scrape timeout given as a header value: a positive, finite decimal number of seconds
// ("10", "9.5", "0.25"; surrounding spaces and tabs are allowed). Anything else (empty,
// zero, negative, "10s", "inf", "nan", trailing text) gives nullopt: the header is then
// ignored and the request planned as it came. Values beyond a day are capped at a day.
std::optional<Duration> ParseScrapeTimeout(std::string_view header);

// The time kept free between the planned end of the probe and the scrape deadline: a tenth
// of the timeout, at least 500 ms (the answer still has to be written and sent, and the
// estimate leaves out thread start-up and name resolution).
Duration ScrapeMargin(Duration scrapeTimeout);

// The worst-case duration of `params`, as described above.
Duration EstimateDuration(const traceroute::TracerouteParams& params);

struct ScrapePlan {
  traceroute::TracerouteParams Params;  // what to run
  bool Shortened = false;               // Params differ from the request's
  Duration Budget{};    // what the probe may take: the timeout less the margin; 0 without one
  Duration Estimate{};  // EstimateDuration(Params)
};

// `params` planned to finish inside `scrapeTimeout` less ScrapeMargin. Without a timeout
// (nullopt) the parameters come back unchanged and not shortened.
ScrapePlan PlanForScrapeTimeout(const traceroute::TracerouteParams& params,
                                std::optional<Duration> scrapeTimeout);

// The timeout Prometheus waits for a scrape unless configured otherwise.
inline constexpr Duration kDefaultScrapeTimeout = std::chrono::seconds(10);

// The scrape timeout a request's header gives: its value, or for a missing (nullopt) or
// unreadable one Prometheus's default, which is what the scraper most likely waits (an older
// Prometheus, or another scraper, that does not send the header).
Duration ScrapeTimeoutOf(std::optional<std::string_view> header);

// PlanForScrapeTimeout for ScrapeTimeoutOf(header).
ScrapePlan PlanForScrapeHeader(const traceroute::TracerouteParams& params,
                               std::optional<std::string_view> header);

}  // namespace trelvik::metrics
