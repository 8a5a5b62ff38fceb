/*
 * Holds the checks both schedulers lean on: validate() must pass before the reply table is sized
 * or a probe sent, and validateProbe() screens each reply before its TTL indexes that table.
 */
#include "common/traceroute_types.h"

#include <fmt/format.h>

#include "base/text.h"

namespace trelvik::common {

std::string FormatProbe(const ProbeResponse& p) {
  return text::Record({{"TTL", std::to_string(p.TTL)},
                       {"IP", p.IP.String()},
                       {"RTT", FormatDuration(p.RTT)},
                       {"IsDest", p.IsDest ? "true" : "false"}},
                      true);
}

const Error& ErrNoReplyBeforeDeadline() {
  // Built on the first call and shared by later ones, so the returned reference outlives the call.
  static const Error err = ReceiveProbeNoPktError::New(errors::New("no reply before the deadline"));
  return err;
}

int TracerouteParams::ProbeCount() const {
  // Without this, an inverted range such as 5 to 3 would count -1 probes and shorten MaxTimeout().
  if (MaxTTL < MinTTL) return 0;
  return static_cast<int>(MaxTTL) - static_cast<int>(MinTTL) + 1;
}

Result<void> TracerouteParams::validate() const {
  if (MaxTTL < MinTTL) return Fail(errors::New("min TTL must be less than or equal to max TTL"));
  if (MinTTL == 0) return Fail(errors::New("min TTL must be at least 1"));
  return {};
}

Result<void> TracerouteParams::validateProbe(const ProbeResponsePtr& probe) const {
  if (!probe) {
    return Fail(
        errors::New("ReceiveProbe() returned nil without an error (this indicates a bug in the "
                    "TracerouteDriver)"));
  }
  if (probe->TTL < MinTTL || probe->TTL > MaxTTL) {
    return Fail(errors::New(
        fmt::format("ReceiveProbe() received an invalid TTL: expected TTL in [{}, {}], got {}",
                    MinTTL, MaxTTL, probe->TTL)));
  }
  return {};
}

Duration TracerouteParallelParams::MaxTimeout() const {
  // One SendDelay per probe, the last included: TTLs 1 to 30 at 10 ms add 300 ms to
  // TracerouteTimeout.
  return TracerouteTimeout + SendDelay * ProbeCount();
}

Error CanceledError::New(std::string text) {
  return Error(std::make_shared<const CanceledError>(std::move(text)));
}

}  // namespace trelvik::common
