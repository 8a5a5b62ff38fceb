/*
 * Carries out one probe run as its RunPlan describes: find the local address, prepare, open the
 * source and sink, set the filter, start the driver, schedule the probes. What the steps open
 * gathers in a RunIO that the plan's callbacks receive, so a later step can build on the earlier
 * ones. A failed step ends the run with its error. The reply listener comes from fiber-local
 * state, not from an argument.
 */
#include "common/probe_run.h"

#include <utility>

#include "base/fiber.h"
#include "common/traceroute_parallel.h"
#include "common/traceroute_serial.h"
#include "common/utils.h"

namespace trelvik::common {
namespace {

Error wrap(const std::string& text, const Error& cause) {
  return errors::Wrapf(cause, "{}: {}", text, cause);
}

// Skips an end that is null, so it also suits a pair that Start has already moved out of `io`.
void closePair(RunIO& io, bool sourceFirst) {
  if (sourceFirst && io.Source) (void)io.Source->Close();
  if (io.Sink) (void)io.Sink->Close();
  if (!sourceFirst && io.Source) (void)io.Source->Close();
}

// The listener of the innermost ReplyListenerScope on this thread.
// One per fiber (and per thread off fibers): runs of concurrent requests share threads.
fiber::Local<ReplyFunc> currentListener;

}  // namespace

// Nested scopes act as a stack: B, opened inside A, keeps A's listener in previous_ and puts it
// back, so scopes must end in reverse order.
ReplyListenerScope::ReplyListenerScope(ReplyFunc onReply)
    : previous_(std::exchange(currentListener.Get(), std::move(onReply))) {}

ReplyListenerScope::~ReplyListenerScope() { currentListener.Get() = std::move(previous_); }

TracerouteParallelParams RunTiming(uint8_t minTTL, uint8_t maxTTL, Duration timeout, Duration poll,
                                   Duration delay) {
  TracerouteParallelParams t;
  t.MinTTL = minTTL;
  t.MaxTTL = maxTTL;
  t.TracerouteTimeout = timeout;
  t.PollFrequency = poll;
  t.SendDelay = delay;
  return t;
}

Result<RunReplies> RunProbes(const ContextPtr& ctx, const RunPlan& plan) {
  ContextPtr runCtx = ctx;
  CancelFunc cancelRun;
  if (plan.RunTimeout) {
    auto limited = WithTimeout(ctx, *plan.RunTimeout);
    runCtx = limited.ctx;
    cancelRun = limited.cancel;
  }
  // Declared first, so released last: after the driver and everything the run holds.
  CancelGuard runGuard(cancelRun);

  auto local = LocalAddrForHost(plan.Target, plan.LocalPort);
  if (!local) return Fail(wrap(plan.LocalAddrText, local.error()));
  RunIO io;
  io.Local = local->Addr;
  if (plan.HoldLocalPort) {
    io.Held.push_back(std::move(local->Conn));
  } else {
    // Closed before Prepare runs: from here on this socket no longer reserves the port in
    // io.Local.
    local->Conn.Close();
  }
  if (plan.Prepare) {
    if (auto p = plan.Prepare(io); !p) return Fail(p.error());
  }

  if (plan.NewSourceSink) {
    auto handle = plan.NewSourceSink(plan.Target, plan.UseDriver);
    if (!handle) return Fail(wrap(plan.SourceSinkText, handle.error()));
    io.Source = std::move(handle->Source);
    io.Sink = std::move(handle->Sink);
    io.MustReleasePort = handle->MustReleasePort;
  }
  if (plan.Filter && io.Source) {
    if (auto f = io.Source->SetPacketFilter(plan.Filter(io)); !f) {
      closePair(io, plan.CloseSourceFirst);
      return Fail(wrap(plan.FilterText, f.error()));
    }
  }

  // Declared after `io`, so an early return also destroys the driver before the sockets in Held.
  auto driver = plan.Start(runCtx, io);
  if (!driver) {
    closePair(io, plan.CloseSourceFirst);
    return Fail(driver.error());
  }
  const ReplyFunc onReply = currentListener.Get();
  auto replies = plan.Parallel
                     ? TracerouteParallel(runCtx, **driver, plan.Timing, RealClock(), onReply)
                     : TracerouteSerial(runCtx, **driver, plan.Timing, RealClock(), onReply);
  if (!replies) {
    Error err = replies.error();
    // ScheduleError wins over ScheduleText when both are set, and is called before the return
    // destroys the driver it is given.
    if (plan.ScheduleError) {
      err = plan.ScheduleError(**driver, err);
    } else if (!plan.ScheduleText.empty()) {
      err = wrap(plan.ScheduleText, err);
    }
    return Fail(std::move(err));
  }
  // The driver goes before the sockets the run holds.
  driver->reset();
  return RunReplies{.LocalAddr = io.Local, .Hops = std::move(*replies)};
}

}  // namespace trelvik::common
