#include "common/traceroute_serial.h"

#include <atomic>

#include "common/utils.h"
#include "log/log.h"

namespace trelvik::common {
namespace {
std::atomic<uint64_t> duplicateReplies{0};
}  // namespace

void CountDuplicateReply() { duplicateReplies.fetch_add(1, std::memory_order_relaxed); }
uint64_t DuplicateReplies() { return duplicateReplies.load(std::memory_order_relaxed); }

Result<std::vector<ProbeResponsePtr>> TracerouteSerial(const ContextPtr& ctx,
                                                       TracerouteDriver& driver,
                                                       const TracerouteParams& params,
                                                       const Clock& clock,
                                                       const ReplyFunc& onReply) {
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

    // The deadline is checked between calls only: one ReceiveProbe may overrun it. The
    // first answer to a probe ends the wait (a late one for an earlier TTL too, in its own
    // slot); one for a TTL already answered is a duplicate: counted, set aside, and the
    // wait goes on.
    bool answered = false;
    bool reachedDest = false;
    while (!answered && !ctx->Done() && clock.Now() < ttlDeadline) {
      auto got = driver.ReceiveProbe(wake.Timeout(clock.Now(), ttlDeadline, params.PollFrequency));
      if (!got) {
        if (CheckProbeRetryable(got.error())) continue;
        return Fail(errors::Wrapf(got.error(), "ReceiveProbe() failed: {}", got.error()));
      }
      if (auto v = params.validateProbe(*got); !v) return Fail(v.error());
      const ProbeResponsePtr& reply = *got;
      if (log::Enabled(log::LogLevel::Trace)) log::Tracef("found probe {}", FormatProbe(*reply));
      if (table[reply->TTL]) {
        CountDuplicateReply();
        if (log::Enabled(log::LogLevel::Trace)) {
          log::Tracef("duplicate answer for TTL {} set aside", reply->TTL);
        }
        continue;
      }
      // A probe counts as answered once, by its first answer.
      CountProbeAnswered(protocol);
      table[reply->TTL] = reply;
      if (onReply) onReply(reply);
      reachedDest = reply->IsDest;
      answered = true;
    }
    if (reachedDest) break;
    // The pause between probes ends early when the caller's context ends: nothing more is sent
    // then, and the run returns the context's error below.
    if (clock.WaitUntil(ctx, pacingEnd)) break;
  }

  if (auto err = ctx->Err()) return Fail(*err);
  return clipResults(params.MinTTL, std::move(table));
}

}  // namespace trelvik::common
