// Reading a /traceroute request: the query string decoded the way browsers and curl
// encode it, the typed parameter readers with their fall-back defaults, the request they
// build, and the server's bounds on what one request may ask for. Pure functions over
// values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "traceroute/traceroute.h"

namespace trelvik::server {

// Decoded query parameters: every value of a name, in the order they came.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes a query string ("a=1&b=x+y&a=2", without the "?"). '+' is a space and "%XX" a
// byte; a pair with a malformed escape or a ';' is skipped, as are empty pairs. A name
// without '=' gets an empty value.
Query parseQuery(std::string_view raw);

// The first value of `name` when present (even if empty), else `def`.
std::string getStringParam(const Query& q, std::string_view name, std::string_view def);
// The first value of `name` as a decimal integer with an optional sign; `def` when it is
// absent, does not parse or does not fit 64 bits.
int64_t getIntParam(const Query& q, std::string_view name, int64_t def);
// The first value of `name`: 1 t T TRUE true True are true, 0 f F FALSE false False are
// false; `def` when absent or anything else.
bool getBoolParam(const Query& q, std::string_view name, bool def);

// The request a /traceroute URL ("/traceroute?target=...") asks for, with the defaults of
// every missing parameter. Fails only without a non-empty "target". Counts beyond the
// range of int saturate; a timeout beyond the range of nanoseconds saturates.
Result<traceroute::TracerouteParams> parseTracerouteParams(std::string_view url);

// The members a /traceroute or /probe URL asks to add to its answer, beyond the request
// itself: "icmp-extensions" (a boolean, as getBoolParam reads it; false by default).
struct AnswerOptions {
  bool ICMPExtensions = false;
};
AnswerOptions parseAnswerOptions(std::string_view url);

// What one request may ask for at most. The defaults keep a request to about a minute of
// probing and a few hundred threads.
struct Limits {
  int64_t MaxTracerouteQueries = 10;  // "traceroute-queries"
  int64_t MaxE2eQueries = 200;        // "e2e-queries"
  int64_t MaxTimeoutMs = 10000;       // "timeout", milliseconds
};

// Fails when the request asks for more than `limits` allow, naming the parameter, the
// value and the limit: "e2e-queries 10000000 exceeds the server's limit of 200".
Result<void> checkLimits(const traceroute::TracerouteParams& params, const Limits& limits);

}  // namespace trelvik::server
