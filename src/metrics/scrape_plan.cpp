#include "metrics/scrape_plan.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>

namespace trelvik::metrics {
namespace {

using traceroute::TracerouteParams;
using Seconds = std::chrono::duration<double>;

// The longest a receive call may run past a deadline (the drivers' poll period).
constexpr Duration kPollOverrun = 100ms;
// The pace of SACK probes, whatever the request's delay.
constexpr Duration kSackSendDelay = 10ms;
// The limits of a reverse-DNS lookup and of the public-IP lookup.
constexpr Duration kReverseDnsLimit = 5s;
constexpr Duration kPublicIPLimit = 2s;
// The AS lookups: an origin query, then a name query, each within the reverse-DNS limit.
constexpr Duration kASNLimit = 2 * kReverseDnsLimit;
// The timeout is first shortened down to this, then the delay, then the timeout again.
constexpr Duration kTimeoutFloor = 250ms;
constexpr Duration kMaxScrapeTimeout = 24h;
constexpr Duration kMinMargin = 500ms;

// Durations are added and multiplied as double seconds so that absurd requests (a count
// near INT_MAX, a saturated timeout) give a huge estimate instead of an overflow.
double secs(Duration d) { return Seconds(d).count(); }

Duration fromSecs(double s) {
  if (!(s < secs(Duration::max()))) return Duration::max();
  if (s <= 0) return Duration::zero();
  return std::chrono::round<Duration>(Seconds(s));
}

// Whether an estimate fits a budget, both in seconds; the tolerance absorbs the rounding of
// sums like 30 x 0.3 s.
bool within(double estimate, double budget) { return estimate <= budget + 1e-9; }

enum class Schedule { kNone, kParallel, kSerial, kSocket, kSack, kPreferSack };

Schedule scheduleOf(const TracerouteParams& p, bool endToEnd) {
  if (p.Protocol == "udp" || p.Protocol == "icmp") return Schedule::kParallel;
  if (p.Protocol != "tcp") return Schedule::kNone;  // refused before anything is sent
  const std::string& m = p.TCPMethod;
  if (m.empty() || m == traceroute::TCPConfigSYN) return Schedule::kSerial;
  if (m == traceroute::TCPConfigSYNSocket) return Schedule::kSocket;
  const bool sack = m == traceroute::TCPConfigSACK;
  const bool prefer = m == traceroute::TCPConfigPreferSACK;
  // An end-to-end probe never sets up a SACK connection: it sends SYN.
  if ((sack || prefer) && endToEnd) return Schedule::kSerial;
  if (sack) return Schedule::kSack;
  if (prefer) return Schedule::kPreferSack;
  return Schedule::kNone;
}

// One run over `ttls` TTLs, in seconds.
double runSecs(const TracerouteParams& p, int ttls, bool endToEnd) {
  if (ttls <= 0) return 0;  // the drivers refuse MaxTTL below MinTTL at once
  const double t = std::max(secs(p.Timeout), 0.0);
  const double d = std::max(p.Delay, 0) / 1000.0;
  const double poll = secs(kPollOverrun);
  const double n = ttls;
  const double serial = n * std::max(t + poll, d);
  switch (scheduleOf(p, endToEnd)) {
    case Schedule::kNone:
      return 0;
    case Schedule::kParallel:
      return t + n * d + poll;
    case Schedule::kSerial:
      return serial;
    case Schedule::kSocket:
      return n * (t + poll);
    case Schedule::kSack:
      return t + t + n * secs(kSackSendDelay) + poll;
    case Schedule::kPreferSack:
      return t + serial;
  }
  return 0;
}

int probedTTLs(const TracerouteParams& p) {
  // The drivers keep the low 8 bits of both.
  return static_cast<int>(static_cast<uint8_t>(p.MaxTTL)) -
         static_cast<int>(static_cast<uint8_t>(p.MinTTL)) + 1;
}

double tracerouteRunsSecs(const TracerouteParams& p) {
  return p.TracerouteQueries > 0 ? runSecs(p, probedTTLs(p), false) : 0;
}

double e2eProbeSecs(const TracerouteParams& p) {
  return p.E2eQueries > 0 ? runSecs(p, 1, true) : 0;
}

double e2eAllSecs(const TracerouteParams& p) {
  if (p.E2eQueries <= 0) return 0;
  const Duration interval = traceroute::e2eProbeInterval(p.MaxTTL, p.Timeout, p.E2eQueries);
  return (p.E2eQueries - 1.0) * std::max(secs(interval), 0.0) + e2eProbeSecs(p);
}

double probingSecs(const TracerouteParams& p) {
  double s = std::max(tracerouteRunsSecs(p), e2eAllSecs(p));
  if (p.CollectSourcePublicIP) s = std::max(s, secs(kPublicIPLimit));
  return s;
}

// The largest v in [lo, hi] for which `fits` holds, `fits` holding for every value below
// one that does; nullopt when it does not hold for lo.
std::optional<int64_t> largestFitting(int64_t lo, int64_t hi,
                                      const std::function<bool(int64_t)>& fits) {
  if (lo > hi || !fits(lo)) return std::nullopt;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

bool sameParams(const TracerouteParams& a, const TracerouteParams& b) {
  return a.Timeout == b.Timeout && a.Delay == b.Delay && a.E2eQueries == b.E2eQueries &&
         a.ReverseDns == b.ReverseDns && a.CollectSourcePublicIP == b.CollectSourcePublicIP &&
         a.ASN == b.ASN;
}

// Shortens the timeout and delay until both a run and a single end-to-end probe fit.
void fitTiming(TracerouteParams& p, double budget) {
  auto timingSecs = [](const TracerouteParams& q) {
    return std::max(tracerouteRunsSecs(q), e2eProbeSecs(q));
  };
  if (within(timingSecs(p), budget)) return;
  using std::chrono::milliseconds;
  auto fitsTimeout = [&](int64_t ms) {
    TracerouteParams q = p;
    q.Timeout = milliseconds(ms);
    return within(timingSecs(q), budget);
  };
  const int64_t requestMs = std::chrono::duration_cast<milliseconds>(p.Timeout).count();
  const int64_t floorMs =
      std::min(requestMs, std::chrono::duration_cast<milliseconds>(kTimeoutFloor).count());
  if (auto ms = largestFitting(floorMs, requestMs, fitsTimeout)) {
    p.Timeout = milliseconds(*ms);
    return;
  }
  if (requestMs > floorMs) p.Timeout = milliseconds(floorMs);
  auto fitsDelay = [&](int64_t delay) {
    TracerouteParams q = p;
    q.Delay = static_cast<int>(delay);
    return within(timingSecs(q), budget);
  };
  const int requestDelay = p.Delay;
  if (auto delay = largestFitting(0, std::max(requestDelay, 0), fitsDelay)) {
    p.Delay = static_cast<int>(*delay);
    return;
  }
  p.Delay = std::min(requestDelay, 0);
  const int64_t lowestMs = std::min<int64_t>(1, floorMs);
  p.Timeout = milliseconds(largestFitting(lowestMs, floorMs, fitsTimeout).value_or(lowestMs));
  // A serial run waits max(timeout, delay) per TTL: with the timeout this short, some or all
  // of the delay may fit again.
  p.Delay =
      static_cast<int>(largestFitting(0, std::max(requestDelay, 0), fitsDelay).value_or(p.Delay));
}

// Lowers the number of end-to-end probes until their spread fits.
void fitEndToEnd(TracerouteParams& p, double budget) {
  if (p.E2eQueries <= 1 || within(e2eAllSecs(p), budget)) return;
  auto fits = [&](int64_t n) {
    TracerouteParams q = p;
    q.E2eQueries = static_cast<int>(n);
    return within(e2eAllSecs(q), budget);
  };
  p.E2eQueries = static_cast<int>(largestFitting(1, p.E2eQueries, fits).value_or(1));
}

}  // namespace

std::optional<Duration> ParseScrapeTimeout(std::string_view header) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  // Digits with an optional fraction only: from_chars alone would also take "1e3", "inf"
  // and a sign.
  if (header.empty() || header.front() == '.' || header.back() == '.') return std::nullopt;
  bool point = false;
  for (char c : header) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value);
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  if (value >= secs(kMaxScrapeTimeout)) return kMaxScrapeTimeout;
  const Duration d = fromSecs(value);
  if (d <= Duration::zero()) return std::nullopt;  // below a nanosecond
  return d;
}

Duration ScrapeMargin(Duration scrapeTimeout) { return std::max(kMinMargin, scrapeTimeout / 10); }

Duration EstimateDuration(const TracerouteParams& params) {
  double s = probingSecs(params);
  if (params.ReverseDns) s += secs(kReverseDnsLimit);
  if (params.ASN) s += secs(kASNLimit);
  return fromSecs(s);
}

ScrapePlan PlanForScrapeTimeout(const TracerouteParams& params,
                                std::optional<Duration> scrapeTimeout) {
  ScrapePlan plan{.Params = params, .Shortened = false, .Budget = {}, .Estimate = {}};
  if (scrapeTimeout) {
    plan.Budget = std::max(Duration::zero(), *scrapeTimeout - ScrapeMargin(*scrapeTimeout));
    TracerouteParams& p = plan.Params;
    if (!within(secs(EstimateDuration(p)), secs(plan.Budget))) {
      double budget = secs(plan.Budget);
      if (p.ASN && 2 * secs(kASNLimit) > budget) p.ASN = false;
      if (p.ASN) budget -= secs(kASNLimit);
      if (p.ReverseDns && 2 * secs(kReverseDnsLimit) > budget) p.ReverseDns = false;
      const double probing = budget - (p.ReverseDns ? secs(kReverseDnsLimit) : 0);
      if (p.CollectSourcePublicIP && secs(kPublicIPLimit) > probing) {
        p.CollectSourcePublicIP = false;
      }
      fitTiming(p, probing);
      fitEndToEnd(p, probing);
      plan.Shortened = !sameParams(p, params);
    }
  }
  plan.Estimate = EstimateDuration(plan.Params);
  return plan;
}

Duration ScrapeTimeoutOf(std::optional<std::string_view> header) {
  const std::optional<Duration> given = header ? ParseScrapeTimeout(*header) : std::nullopt;
  return given.value_or(kDefaultScrapeTimeout);
}

ScrapePlan PlanForScrapeHeader(const TracerouteParams& params,
                               std::optional<std::string_view> header) {
  return PlanForScrapeTimeout(params, ScrapeTimeoutOf(header));
}

}  // namespace trelvik::metrics
