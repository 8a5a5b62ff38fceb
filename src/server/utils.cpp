/*
 * Turns a request's URL into trace parameters and answer options, and holds the parameters against
 * the server's limits. The query is cut out of the URL, split into pairs and decoded into lists of
 * values by name; typed getters then read the first value of a name and fall back to a default.
 * Malformed pairs are dropped and unreadable numbers or booleans become their defaults, so parsing
 * fails only for want of a target. checkLimits is a separate step, for the caller to run on the
 * parsed parameters.
 */
#include "server/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

namespace trelvik::server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a query: '+' is a space, "%XX" a byte. Nothing on a bad escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the string: "%41" passes at i = 0 with size 3, "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Null when the name is absent. The pointer goes into `q`, so it holds only while the map lives
// and the entry is unchanged.
const std::string* firstValue(const Query& q, std::string_view name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Clamps instead of wrapping: a plain cast would typically turn 4294967297 into 1, which could
// then slip under a limit.
int saturateInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

Duration millisecondsSaturated(int64_t ms) {
  // The most milliseconds whose count in nanoseconds still fits 64 bits: 9223372036854. Beyond it
  // the conversion below would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kMax) return Duration::max();
  if (ms < -kMax) return Duration::min();
  return std::chrono::milliseconds(ms);
}

}  // namespace

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moves on before any `continue` below, so a skipped pair can't stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Decoding comes after the splits, so an escaped "%26" or "%3D" stays part of the text. Only
    // the first '=' splits: "a=b=c" is "a" with "b=c", and a bare "a" has an empty value.
    std::optional<std::string> name = unescape(pair.substr(0, eq));
    std::optional<std::string> value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    q[std::move(*name)].push_back(std::move(*value));
  }
  return q;
}

// The default stands in for an absent name only; "protocol=" yields an empty string.
std::string getStringParam(const Query& q, std::string_view name, std::string_view def) {
  const std::string* v = firstValue(q, name);
  return v ? *v : std::string(def);
}

int64_t getIntParam(const Query& q, std::string_view name, int64_t def) {
  const std::string* v = firstValue(q, name);
  if (!v) return def;
  std::string_view s = *v;
  // from_chars takes a '-' but not a '+'; a sign must be followed by digits.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return def;
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be a number: "12abc", an empty value and one too big for 64 bits all give
  // the default.
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return out;
}

bool getBoolParam(const Query& q, std::string_view name, bool def) {
  const std::string* v = firstValue(q, name);
  if (!v) return def;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) return false;
  }
  // Other spellings, such as "yes" or the empty value of a bare "ipv6", count as not given.
  return def;
}

namespace {

// The query of a request target, without its fragment.
Query queryOf(std::string_view url) {
  size_t mark = url.find('?');
  std::string_view raw = mark == std::string_view::npos ? std::string_view() : url.substr(mark + 1);
  raw = raw.substr(0, raw.find('#'));
  return parseQuery(raw);
}

}  // namespace

AnswerOptions parseAnswerOptions(std::string_view url) {
  const Query q = queryOf(url);
  return AnswerOptions{.ICMPExtensions = getBoolParam(q, "icmp-extensions", false)};
}

Result<traceroute::TracerouteParams> parseTracerouteParams(std::string_view url) {
  const Query q = queryOf(url);

  const std::string* target = firstValue(q, "target");
  // Only the first value counts, so "target=&target=x" fails too.
  if (!target || target->empty()) {
    return Fail(errors::New("missing required parameter: target"));
  }
  traceroute::TracerouteParams p;
  p.Hostname = *target;
  p.Protocol = getStringParam(q, "protocol", "udp");
  p.Port = saturateInt(getIntParam(q, "port", 33434));
  p.TracerouteQueries = saturateInt(getIntParam(q, "traceroute-queries", 3));
  p.MaxTTL = saturateInt(getIntParam(q, "max-ttl", 30));
  p.Timeout = millisecondsSaturated(getIntParam(q, "timeout", 3000));
  p.TCPMethod = getStringParam(q, "tcp-method", "syn");
  p.E2eQueries = saturateInt(getIntParam(q, "e2e-queries", 50));
  p.WantV6 = getBoolParam(q, "ipv6", false);
  p.ReverseDns = getBoolParam(q, "reverse-dns", false);
  p.CollectSourcePublicIP = getBoolParam(q, "source-public-ip", false);
  p.UseWindowsDriver = getBoolParam(q, "windows-driver", false);
  p.SkipPrivateHops = getBoolParam(q, "skip-private-hops", false);
  p.ASN = getBoolParam(q, "asn", false);
  p.ICMPParis = getBoolParam(q, "icmp-paris", false);
  p.Multipath = getBoolParam(q, "multipath", false);
  // 0 (and a value that does not parse): the default budget.
  p.MultipathBudget = std::clamp<int>(saturateInt(getIntParam(q, "multipath-budget", 0)), 0,
                                      traceroute::kMaxMultipathBudget);
  // These three are fixed, not read from the query.
  p.MinTTL = 1;
  p.Delay = 50;
  p.TCPSynParisTracerouteMode = false;
  return p;
}

// Reports the first limit exceeded; a value equal to its limit passes.
Result<void> checkLimits(const traceroute::TracerouteParams& params, const Limits& limits) {
  if (params.TracerouteQueries > limits.MaxTracerouteQueries) {
    return Fail(errors::New(fmt::format("traceroute-queries {} exceeds the server's limit of {}",
                                        params.TracerouteQueries, limits.MaxTracerouteQueries)));
  }
  if (params.E2eQueries > limits.MaxE2eQueries) {
    return Fail(errors::New(fmt::format("e2e-queries {} exceeds the server's limit of {}",
                                        params.E2eQueries, limits.MaxE2eQueries)));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(params.Timeout).count();
  if (ms > limits.MaxTimeoutMs) {
    return Fail(errors::New(
        fmt::format("timeout {} ms exceeds the server's limit of {} ms", ms, limits.MaxTimeoutMs)));
  }
  return {};
}

}  // namespace trelvik::server
