// Reverse-DNS names for the addresses of a results document. Lookups go through the
// process-wide cache (one hour per address; failures are not cached) and each takes at
// most 5 seconds. The lookup itself is a replaceable operation (a PTR query through
// c-ares by default). Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/ip.h"
#include "result/result.h"

namespace trelvik::reversedns {

using Names = std::vector<std::string>;

// The reverse lookup: names for an address text, fully qualified with a trailing dot,
// in the resolver's order. Must return once `ctx` ends.
using LookupFunc = std::function<Result<Names>(const ContextPtr& ctx, const std::string& addr)>;

// The operation every lookup uses; replaceable (set it before lookups start).
LookupFunc& LookupAddr();

// The default: a PTR query through the system's resolver configuration.
Result<Names> lookupAddrCares(const ContextPtr& ctx, const std::string& addr);
// The same through the given DNS servers ("127.0.0.1:5353,[::1]:53"); empty: the
// system's configuration.
Result<Names> LookupAddrVia(const ContextPtr& ctx, const std::string& addr,
                            const std::string& servers);

Result<Names> GetReverseDns(const std::string& addr);
// Fails with "invalid nil IP address" for an unset address.
Result<Names> GetReverseDnsForIP(const IPAddr& ip);
// Looks every entry up at once. Keyed by the address's byte form; failed lookups have
// no entry. Never fails.
std::map<std::vector<uint8_t>, Names> GetReverseDnsForIPs(const std::vector<IPAddr>& ips);

// Fills every run's destination names and every hop's names. Never fails.
void EnrichWithReverseDns(result::Results& results);

}  // namespace trelvik::reversedns
