#include "common/traceroute_serial.h"

#include "common/utils.h"
#include "log/log.h"

namespace trelvik::common {

Result<std::vector<ProbeResponsePtr>> TracerouteSerial(const ContextPtr& ctx,
                                                       TracerouteDriver& driver,
                                                       const TracerouteParams& params,
                                                       const Clock& clock) {
  if (auto v = params.validate(); !v) return Fail(v.error());
  std::vector<ProbeResponsePtr> table(static_cast<size_t>(params.MaxTTL) + 1);
  const ProbeProtocol protocol = driver.GetDriverInfo().Protocol;

  const ReadWake wake(ctx, driver);
  // An int counter so that MaxTTL 255 ends the loop instead of wrapping.
  for (int ttl = params.MinTTL; ttl <= params.MaxTTL && !ctx->Done(); ++ttl) {
    const SteadyTime start = clock.Now();
    const SteadyTime pacingEnd = AddSaturating(start, params.SendDelay);
    const SteadyTime ttlDeadline = AddSaturating(start, params.TracerouteTimeout);

    if (auto sent = driver.SendProbe(static_cast<uint8_t>(ttl)); !sent) {
      return Fail(errors::Wrapf(sent.error(), "SendProbe() failed: {}", sent.error()));
    }
    CountProbeSent(protocol);

    // The deadline is checked between calls only: one ReceiveProbe may overrun it.
    ProbeResponsePtr accepted;
    while (!accepted && !ctx->Done() && clock.Now() < ttlDeadline) {
      auto got = driver.ReceiveProbe(wake.Timeout(clock.Now(), ttlDeadline, params.PollFrequency));
      if (!got) {
        if (CheckProbeRetryable(got.error())) continue;
        return Fail(errors::Wrapf(got.error(), "ReceiveProbe() failed: {}", got.error()));
      }
      if (auto v = params.validateProbe(*got); !v) return Fail(v.error());
      accepted = *got;
    }

    if (accepted) {
      if (log::Enabled(log::LogLevel::Trace)) log::Tracef("found probe {}", FormatProbe(*accepted));
      // The reply may answer an earlier TTL; it goes to the slot of its own TTL. A probe
      // counts as answered once, whatever else answers it later.
      if (!table[accepted->TTL]) CountProbeAnswered(protocol);
      table[accepted->TTL] = accepted;
      if (accepted->IsDest) break;
    }
    // The pause between probes ends early when the caller's context ends: nothing more is sent
    // then, and the run returns the context's error below.
    if (clock.WaitUntil(ctx, pacingEnd)) break;
  }

  if (auto err = ctx->Err()) return Fail(*err);
  return clipResults(params.MinTTL, std::move(table));
}

}  // namespace trelvik::common
