/*
 * Finds names for addresses through a replaceable lookup behind the shared cache and writes them
 * into a results document. Enrichment gathers the addresses of all runs, looks them up
 * concurrently, waits, and then copies the names back by address bytes. A failed lookup is only
 * logged there and leaves its address without names.
 */
#include "reversedns/reversedns.h"

#include <mutex>

#include "base/task_group.h"
#include "cache/cache.h"
#include "log/log.h"

namespace trelvik::reversedns {
namespace {

// An IPv4 address and its IPv4-mapped IPv6 form give different keys, 4 and 16 bytes, although both
// are looked up under the same text. Storing and finding must both use this form.
std::vector<uint8_t> keyOf(const IPAddr& ip) {
  auto s = ip.AsSlice();
  return {s.begin(), s.end()};
}

}  // namespace

LookupFunc& LookupAddr() {
  static LookupFunc f = lookupAddrCares;
  return f;
}

Result<Names> GetReverseDns(const std::string& addr) {
  std::function<Result<Names>()> fetch = [&]() -> Result<Names> {
    // Independent of any caller: a lookup never outlives 5 seconds.
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    CancelGuard guard(cancel);
    auto names = LookupAddr()(ctx, addr);
    if (!names) return Fail(errors::Wrapf(names.error(), "failed to get reverse dns: {}", names.error()));
    return names;
  };
  // The prefix keeps these entries apart from others in the shared cache.
  return cache::GetWithExpiration<Names>("reverse-dns-" + addr, fetch, 1h);
}

Result<Names> GetReverseDnsForIP(const IPAddr& ip) {
  if (!ip.IsValid()) return Fail(errors::New("invalid nil IP address"));
  // Unmapping makes both forms of an IPv4 address share one cache entry.
  return GetReverseDns(ip.Unmap().String());
}

std::map<std::vector<uint8_t>, Names> GetReverseDnsForIPs(const std::vector<IPAddr>& ips) {
  std::map<std::vector<uint8_t>, Names> out;
  std::mutex mu;
  WaitGroup wg;
  // Duplicates are not filtered out: each starts its own task, and they write to the same key.
  for (const IPAddr& ip : ips) {
    auto lookup = [&out, &mu, ip] {
      auto names = GetReverseDnsForIP(ip);
      if (!names) {
        log::Debugf("failed to get reverse dns for IP {}: {}", ip.IsValid() ? ip.String() : "<nil>",
                    names.error().Message());
        return;
      }
      // Taken only after the lookup, so slow queries run in parallel and just the map insert is
      // serialised.
      std::lock_guard lock(mu);
      out[keyOf(ip)] = std::move(*names);
    };
    // A lookup that cannot get a thread is a failed lookup: the address gets no names.
    if (auto started = wg.Go(lookup); !started) {
      log::Debugf("failed to get reverse dns for IP {}: {}", ip.IsValid() ? ip.String() : "<nil>",
                  started.error().Message());
    }
  }
  // Must come before the return, because the tasks hold references to the local map and mutex.
  wg.Wait();
  return out;
}

void EnrichWithReverseDns(result::Results& results) {
  if (!results.Traceroute.Runs) return;
  std::vector<IPAddr> ips;
  for (const auto& run : *results.Traceroute.Runs) {
    ips.push_back(run.Destination.IPAddress);
    if (!run.Hops) continue;
    // Null hops add an unset address, whose lookup fails without a query.
    for (const auto& hop : *run.Hops) ips.push_back(hop ? hop->IPAddress : IPAddr());
  }
  const auto names = GetReverseDnsForIPs(ips);
  auto namesOf = [&](const IPAddr& ip) -> Names {
    if (!ip.IsValid()) return {};
    auto it = names.find(keyOf(ip));
    return it == names.end() ? Names{} : it->second;
  };
  for (auto& run : *results.Traceroute.Runs) {
    // Assigns even when nothing was found, so names from an earlier pass are replaced by an empty
    // list.
    run.Destination.ReverseDns = namesOf(run.Destination.IPAddress);
    if (!run.Hops) continue;
    for (auto& hop : *run.Hops) {
      if (hop) hop->ReverseDns = namesOf(hop->IPAddress);
    }
  }
}

}  // namespace trelvik::reversedns
