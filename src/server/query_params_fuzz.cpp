// libFuzzer target for reading a /traceroute query string: every input is the text after
// "/traceroute?". Besides what the sanitizers catch, it traps when the readers break their
// contract: the request is refused exactly when the first "target" is missing or empty;
// the typed readers fall back to their defaults only for values they do not take; the
// request checks accept only the protocols and methods a run can use; and a decoded query,
// percent-encoded again, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/utils.h"
#include "traceroute/runner.h"
#include "traceroute/traceroute.h"

namespace {

using namespace trelvik::server;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool isDecimal(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const Query q = parseQuery(std::string_view(raw).substr(0, raw.find('#')));

  // The request is refused exactly without a non-empty first target.
  auto target = q.find("target");
  const bool hasTarget =
      target != q.end() && !target->second.empty() && !target->second.front().empty();
  trelvik::Result<trelvik::traceroute::TracerouteParams> p =
      parseTracerouteParams("/traceroute?" + raw);
  check(p.has_value() == hasTarget);
  if (p) {
    check(p->Hostname == target->second.front());
    check(p->MinTTL == 1 && p->Delay == 50 && !p->TCPSynParisTracerouteMode);
    check(p->Protocol == getStringParam(q, "protocol", "udp"));
    (void)checkLimits(*p, Limits{});
    if (trelvik::traceroute::CheckMethods(*p)) {
      check(p->Protocol == "udp" || p->Protocol == "tcp" || p->Protocol == "icmp");
    }
  }

  std::string again;
  for (const auto& [name, values] : q) {
    check(!values.empty());
    // A default shows only when the value is not taken.
    const bool t = getBoolParam(q, name, true);
    const bool f = getBoolParam(q, name, false);
    check(t == f || (t && !f));
    const int64_t a = getIntParam(q, name, 1);
    const int64_t b = getIntParam(q, name, 2);
    if (a == b) check(isDecimal(values.front()));
    for (const std::string& v : values) {
      if (!again.empty()) again += '&';
      again += encode(name) + "=" + encode(v);
    }
  }
  // Encoding what was decoded gives back the same query.
  check(parseQuery(again) == q);
  return 0;
}
