// The origin AS of hop addresses, by the DNS TXT convention of Team Cymru's IP-to-ASN
// service: "<reversed address>.origin.<zone>" (IPv6: nibbles under "origin6.<zone>")
// answers "64500 | 198.18.0.0/15 | ZZ | registry | date", and "AS64500.<zone>" answers
// "64500 | ZZ | registry | date | NAME". Lookups go through the process-wide cache (one
// hour per address and per AS; failures are not cached), each query takes at most 5
// seconds, and the TXT query is a replaceable operation (c-ares by default). Addresses
// that no public registry routes (private, shared, unique-local, loopback, link-local)
// are never looked up. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/ip.h"
#include "result/result.h"

namespace trelvik::reversedns {

// The zone of the public service.
inline constexpr std::string_view kDefaultASNZone = "asn.cymru.com";

// The TXT query: every record's text (its character strings joined), in the answer's
// order. Must return once `ctx` ends.
using TXTLookupFunc =
    std::function<Result<std::vector<std::string>>(const ContextPtr& ctx, const std::string& name)>;

// The operation every AS lookup uses; replaceable (set it before lookups start).
TXTLookupFunc& LookupTXT();

// The default: a TXT query through the system's resolver configuration.
Result<std::vector<std::string>> lookupTXTCares(const ContextPtr& ctx, const std::string& name);
// The same through the given DNS servers ("127.0.0.1:5353"); empty: the system's.
Result<std::vector<std::string>> LookupTXTVia(const ContextPtr& ctx, const std::string& name,
                                              const std::string& servers);

// Whether an address is one whose origin is looked up: not RFC 1918, 100.64.0.0/10,
// fc00::/7, loopback, link-local or unspecified (an IPv4-mapped address as its IPv4 form).
bool HasPublicOrigin(const IPAddr& ip);

// The name the origin of `ip` is asked under: "2.2.18.198.origin.<zone>", or the 32
// nibbles of an IPv6 address, lowest first, under "origin6.<zone>".
std::string OriginQueryName(const IPAddr& ip, std::string_view zone);

// The first AS number of an origin record ("64500 64501 | 198.18.0.0/15 | ..."); nothing
// when the record does not start with one.
std::optional<uint32_t> ParseOriginRecord(std::string_view record);
// The name field (the last) of an AS record, trimmed; empty when there is none.
std::string ParseASNameRecord(std::string_view record);

// The origin AS of `ip` under `zone`, with its name when the AS record gives one (a failed
// name lookup leaves the name empty). Fails for an address without a public origin, and
// when the lookup fails or finds no record.
Result<result::ASInfo> LookupASN(const IPAddr& ip, std::string_view zone);

// Fills every hop's AS from lookups under `zone`, each distinct address once, at once.
// Hops whose lookup fails stay without one. Never fails.
void EnrichWithASN(result::Results& results, std::string_view zone);

}  // namespace trelvik::reversedns
