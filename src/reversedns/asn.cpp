/*
 * Finds the AS behind the hops' addresses through TXT queries and writes it into the results.
 * EnrichWithASN gathers the distinct addresses, starts one LookupASN for each, waits for them all
 * and then copies what was found onto the hops. LookupASN asks first for the AS number and then
 * for its name, both through the cache. Without a number it fails, and the hops keep what they
 * had; without a name the number is still used.
 */
#include "reversedns/asn.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <set>

#include "base/task_group.h"
#include "cache/cache.h"
#include "log/log.h"

namespace trelvik::reversedns {
namespace {

// Each query is bounded on its own, whoever asked: as a reverse-DNS lookup.
constexpr Duration kQueryDeadline = 5s;
constexpr Duration kCacheFor = 1h;

// The first record's text through the cache under `key`; a failure or an empty answer is
// an error and is not kept.
Result<std::string> firstRecord(const std::string& key, const std::string& name) {
  std::function<Result<std::string>()> fetch = [&]() -> Result<std::string> {
    auto [ctx, cancel] = WithTimeout(Background(), kQueryDeadline);
    CancelGuard guard(cancel);
    auto records = LookupTXT()(ctx, name);
    if (!records) return Fail(records.error());
    if (records->empty()) return Fail(errors::New(fmt::format("lookup {}: no TXT record", name)));
    return records->front();
  };
  return cache::GetWithExpiration<std::string>(key, fetch, kCacheFor);
}

// Quotes are stripped along with blanks, in any mix, but only at the ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) {
    s.remove_suffix(1);
  }
  return s;
}

bool within(const IPAddr& ip, std::string_view prefix) {
  const auto [addr, bits] = [&] {
    const size_t slash = prefix.find('/');
    return std::pair{*IPAddr::Parse(prefix.substr(0, slash)),
                     std::stoi(std::string(prefix.substr(slash + 1)))};
  }();
  if (ip.Is4() != addr.Is4()) return false;
  const auto a = ip.AsSlice();
  const auto b = addr.AsSlice();
  for (int i = 0; i < bits; ++i) {
    const int bit = 7 - i % 8;
    if (((a[i / 8] >> bit) & 1) != ((b[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

// Returns a reference so that another lookup can be assigned in its place. Assign it before
// lookups start, as their threads read it without a lock.
TXTLookupFunc& LookupTXT() {
  static TXTLookupFunc f = lookupTXTCares;
  return f;
}

bool HasPublicOrigin(const IPAddr& ip) {
  if (!ip.IsValid()) return false;
  // Unmapped first, so that an IPv4 address in IPv6 form is held against the IPv4 prefixes.
  const IPAddr a = ip.Unmap();
  static constexpr std::string_view kNone[] = {
      "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12", "192.168.0.0/16", "::/127",        "fc00::/7",    "fe80::/10",
  };
  for (std::string_view p : kNone) {
    if (within(a, p)) return false;
  }
  return true;
}

std::string OriginQueryName(const IPAddr& ip, std::string_view zone) {
  const IPAddr a = ip.Unmap();
  const auto b = a.AsSlice();
  std::string name;
  if (a.Is4()) {
    for (size_t i = b.size(); i-- > 0;) name += fmt::format("{}.", b[i]);
    return fmt::format("{}origin.{}", name, zone);
  }
  for (size_t i = b.size(); i-- > 0;) name += fmt::format("{:x}.{:x}.", b[i] & 0xf, b[i] >> 4);
  return fmt::format("{}origin6.{}", name, zone);
}

// Takes the first number before the first bar, so "64501 64502 | ..." gives 64501. Text without a
// leading number, a number too large for 32 bits, or one followed directly by something other than
// a space gives nullopt.
std::optional<uint32_t> ParseOriginRecord(std::string_view record) {
  const std::string_view first = trim(record.substr(0, record.find('|')));
  uint32_t as = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), as);
  if (ec != std::errc() || end == first.data()) return std::nullopt;
  if (end != first.data() + first.size() && *end != ' ') return std::nullopt;
  return as;
}

std::string ParseASNameRecord(std::string_view record) {
  const size_t bar = record.rfind('|');
  if (bar == std::string_view::npos) return "";
  return std::string(trim(record.substr(bar + 1)));
}

Result<result::ASInfo> LookupASN(const IPAddr& ip, std::string_view zone) {
  if (!HasPublicOrigin(ip)) {
    return Fail(errors::New(fmt::format("{} has no public origin", ip.Unmap().String())));
  }
  const std::string name = OriginQueryName(ip, zone);
  auto origin = firstRecord("asn-origin-" + name, name);
  if (!origin) return Fail(origin.error());
  const std::optional<uint32_t> as = ParseOriginRecord(*origin);
  if (!as) {
    return Fail(errors::New(fmt::format("lookup {}: not an origin record: {}", name, *origin)));
  }
  result::ASInfo info{.Number = *as, .Name = ""};
  const std::string asName = fmt::format("AS{}.{}", *as, zone);
  if (auto record = firstRecord("asn-name-" + asName, asName)) {
    info.Name = ParseASNameRecord(*record);
  } else {
    log::Debugf("no name for AS{}: {}", *as, record.error().Message());
  }
  return info;
}

void EnrichWithASN(result::Results& results, std::string_view zone) {
  if (!results.Traceroute.Runs) return;
  // Keyed by the unmapped address, so that an address met in many hops, or in both forms, is
  // looked up once.
  std::set<IPAddr> addrs;
  for (const auto& run : *results.Traceroute.Runs) {
    if (!run.Hops) continue;
    for (const auto& hop : *run.Hops) {
      if (hop && HasPublicOrigin(hop->IPAddress)) addrs.insert(hop->IPAddress.Unmap());
    }
  }
  std::map<IPAddr, result::ASInfo> found;
  std::mutex mu;
  WaitGroup wg;
  for (const IPAddr& ip : addrs) {
    // `ip` is captured by value because the loop moves on while the lookup runs.
    auto lookup = [&found, &mu, ip, zone] {
      auto info = LookupASN(ip, zone);
      if (!info) {
        log::Debugf("failed to get the AS of {}: {}", ip.String(), info.error().Message());
        return;
      }
      // Held for the insertion only, so the queries themselves run side by side.
      std::lock_guard lock(mu);
      found[ip] = std::move(*info);
    };
    // A lookup that cannot get a thread is a failed lookup: the address gets no AS.
    if (auto started = wg.Go(lookup); !started) {
      log::Debugf("failed to get the AS of {}: {}", ip.String(), started.error().Message());
    }
  }
  // Must come before `found` is read: after it no lookup is writing, so the loop below needs no
  // lock.
  wg.Wait();
  for (auto& run : *results.Traceroute.Runs) {
    if (!run.Hops) continue;
    for (auto& hop : *run.Hops) {
      if (!hop || !hop->IPAddress.IsValid()) continue;
      if (auto it = found.find(hop->IPAddress.Unmap()); it != found.end()) hop->AS = it->second;
    }
  }
}

}  // namespace trelvik::reversedns
