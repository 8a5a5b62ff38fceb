#include "common/traceroute_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/fiber.h"
#include "base/task_group.h"
#include "common/traceroute_serial.h"
#include "common/utils.h"
#include "log/log.h"

namespace trelvik::common {
namespace {

// Fired once by the sending task after its first probe (or when it ends without one);
// the receiving task waits for it so it does not poll before anything was sent.
class startedSignal {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.NotifyAll();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.Wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  fiber::CondVar cv_;
  bool fired_ = false;
};

// The first reply for a TTL stays, except that a destination reply displaces a router's.
// The first one also counts the probe of that TTL as answered. A reply that took its slot
// goes to `onReply`, outside the table's lock.
void record(std::mutex& mu, std::vector<ProbeResponsePtr>& table, const ProbeResponsePtr& probe,
            ProbeProtocol protocol, const ReplyFunc& onReply) {
  // The line is only made when it is written: a run answers many replies.
  if (log::Enabled(log::LogLevel::Trace)) log::Tracef("found probe {}", FormatProbe(*probe));
  bool took = false;
  {
    std::lock_guard lock(mu);
    auto& slot = table[probe->TTL];
    if (!slot) CountProbeAnswered(protocol);
    if (slot) CountDuplicateReply();
    took = !slot || (!slot->IsDest && probe->IsDest);
    if (took) slot = probe;
  }
  if (took && onReply) onReply(probe);
}

// Whether no reply that can still arrive would change the run's clipped result: every TTL from
// `minTTL` up to the lowest one whose slot holds a destination reply is answered. A later reply
// for a TTL above that one is cut off by the clipping, one for that TTL is dropped (the first
// destination reply stays), and one for a TTL below it meets a router's reply: a second router
// reply is dropped, and a destination reply cannot come, since one probe goes out per TTL and
// that one expired at (or was refused by) the router that answered. A reply is matched to the
// probe whose key it quotes, or a direct answer to the newest probe sent, which only moves up and
// so never lands below a destination reply already in the table. Only the network duplicating a
// probe onto a shorter path could still bring one, and that is not waited for.
bool settled(std::mutex& mu, const std::vector<ProbeResponsePtr>& table, int minTTL) {
  std::lock_guard lock(mu);
  for (size_t ttl = static_cast<size_t>(minTTL); ttl < table.size(); ++ttl) {
    if (!table[ttl]) return false;
    if (table[ttl]->IsDest) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<ProbeResponsePtr>> TracerouteParallel(const ContextPtr& ctx,
                                                         TracerouteDriver& driver,
                                                         const TracerouteParallelParams& params,
                                                         const Clock& clock,
                                                         const ReplyFunc& onReply) {
  if (auto v = params.validate(); !v) return Fail(v.error());
  const TracerouteDriverInfo info = driver.GetDriverInfo();
  if (!info.SupportsParallel) {
    return Fail(errors::New(
        "tried to call TracerouteParallel on a TracerouteDriver that doesn't support parallel"));
  }

  std::mutex tableMu;
  std::vector<ProbeResponsePtr> table(static_cast<size_t>(params.MaxTTL) + 1);

  // Receiving ends here, and sending never waits past it, unless the run settles before.
  const SteadyTime deadline = clock.After(params.MaxTimeout());
  startedSignal started;
  std::optional<Error> failure;
  // Set when nothing that can still arrive would change the result, and the run ends then.
  // Written and read by the receiving task only.
  bool done = false;
  {
    TaskGroup group(ctx);
    const ReadWake wake(group.ctx(), driver);
    auto [sendCtx, cancelSend] = WithCancel(group.ctx());
    CancelGuard sendGuard(cancelSend);

    // Sends the probe of `ttl`; the caller paces.
    auto sendOne = [&](int ttl) -> Result<void> {
      if (auto sent = driver.SendProbe(static_cast<uint8_t>(ttl)); !sent) {
        return Fail(errors::Wrapf(sent.error(), "SendProbe() failed: {}", sent.error()));
      }
      CountProbeSent(info.Protocol);
      return {};
    };
    // Reads one frame for at most `timeout` and records a reply, setting `done` when the run
    // is settled. True when it was the destination's; a frame that is not ours and a read that
    // ends empty are false.
    auto receiveOne = [&](Duration timeout) -> Result<bool> {
      auto got = driver.ReceiveProbe(timeout);
      if (!got) {
        if (CheckProbeRetryable(got.error())) return false;
        return Fail(errors::Wrapf(got.error(), "ReceiveProbe() failed: {}", got.error()));
      }
      if (auto v = params.validateProbe(*got); !v) return Fail(v.error());
      record(tableMu, table, *got, info.Protocol, onReply);
      done = settled(tableMu, table, params.MinTTL);
      return (*got)->IsDest;
    };

    // For a driver whose reads the run can end and that end exactly on time
    // (ReadWake::EndsOnTime): one thread sends at the pace and reads in between, each read
    // ending when the next probe is due, or at the deadline once sending is over. The same probes
    // at the same times as the two tasks below send, without a second thread and the wake-ups of
    // its pauses.
    auto interleaved = [&](const ContextPtr& gctx) -> Result<void> {
      int ttl = params.MinTTL;
      bool sending = true;
      SteadyTime nextSend = clock.Now();
      // The deadline is checked between calls only: one ReceiveProbe may overrun it.
      while (!gctx->Done() && !done) {
        const SteadyTime now = clock.Now();
        if (now >= deadline) break;
        if (sending && now >= nextSend) {
          if (auto s = sendOne(ttl); !s) return s;
          // The pause runs from the end of the send, as the sending task's does.
          nextSend = std::min(clock.After(params.SendDelay), deadline);
          sending = ++ttl <= params.MaxTTL;
          continue;
        }
        auto dest =
            receiveOne(wake.Timeout(now, sending ? nextSend : deadline, params.PollFrequency));
        if (!dest) return Fail(dest.error());
        if (*dest) sending = false;  // reaching the destination stops sending, not receiving
      }
      return {};
    };

    auto sender = [&, sendCtx = sendCtx](const ContextPtr&) -> Result<void> {
      struct fireOnExit {
        startedSignal& s;
        ~fireOnExit() { s.Fire(); }
      } releaseReceiver{started};
      for (int ttl = params.MinTTL; ttl <= params.MaxTTL; ++ttl) {
        if (sendCtx->Done()) return {};
        if (auto s = sendOne(ttl); !s) return s;
        started.Fire();
        // Also after the last probe; the pause ends early when the run or its caller ends, so a
        // cancelled run sends nothing more and its sender returns at once. It never outlasts the
        // deadline.
        if (clock.WaitUntil(sendCtx, std::min(clock.After(params.SendDelay), deadline))) return {};
        if (clock.Now() >= deadline) return {};
      }
      return {};
    };
    auto receiver = [&, cancelSend = cancelSend](const ContextPtr& gctx) -> Result<void> {
      started.Wait();
      // The deadline is checked between calls only: one ReceiveProbe may overrun it.
      while (!gctx->Done() && !done && clock.Now() < deadline) {
        auto dest = receiveOne(wake.Timeout(clock.Now(), deadline, params.PollFrequency));
        if (!dest) return Fail(dest.error());
        if (*dest) cancelSend();
      }
      // A settled run has had a destination reply, which already stopped sending; this also
      // cuts the sender's pause after its last probe short.
      if (done) cancelSend();
      return {};
    };

    if (wake.EndsOnTime()) {
      group.Run(interleaved);
    } else if (params.MinTTL == params.MaxTTL) {
      // One probe (an end-to-end probe): sent, then its answer read, on this thread. Its
      // answer waits in the source meanwhile, stamped on arrival.
      group.Run(sender);
      group.Run(receiver);
    } else {
      // The sender on a thread of its own; the receiver is this thread.
      if (auto s = group.Go(sender); !s) return Fail(s.error());
      group.Run(receiver);
    }
    if (auto done = group.Wait(); !done) failure = done.error();
  }
  if (failure) return Fail(*failure);
  if (auto err = ctx->Err()) return Fail(*err);
  return clipResults(params.MinTTL, std::move(table));
}

}  // namespace trelvik::common
