#include "traceroute/traceroute.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "common/probe_run.h"
#include "common/utils.h"
#include "log/log.h"
#include "multipath/mda.h"
#include "reversedns/asn.h"
#include "reversedns/reversedns.h"
#include "traceroute/discovery.h"
#include "traceroute/runner.h"

namespace trelvik::traceroute {
namespace {

// The destination port when the request gives none.
constexpr int kDefaultDestinationPort = 33434;
// End-to-end probes are never spaced further apart than this.
constexpr Duration kMaxE2eInterval = 1s;

std::string boolText(bool b) { return b ? "true" : "false"; }

// The state one request's tasks share: the document, the errors in the order they were
// reported, the progress counts, and the lock over them. `report` is the caller's
// callback, read-only.
struct requestState {
  std::mutex mu;
  result::Results results;  // guarded by mu
  std::vector<Error> errs;  // guarded by mu
  ProgressEvent progress;   // guarded by mu
  const ProgressFunc* report = nullptr;

  // Counts one finished task, handing the listener the run it made (null for a probe or a
  // failed run) and its index (-1 for a probe); the caller holds mu.
  void finishedLocked(bool probe, int index = -1, const result::TracerouteRun* run = nullptr) {
    ++(probe ? progress.E2eDone : progress.RunsDone);
    if (listening()) {
      ProgressEvent ev = progress;
      ev.Run = run;
      ev.RunIndex = index;
      (*report)(ev);
    }
  }

  bool listening() const { return report != nullptr && *report; }

  // Hands the listener one reply that run `index` recorded, as the run's document will
  // hold it (the conversion every method's document goes through).
  void replied(int index, const common::ProbeResponsePtr& probe) {
    auto hops = common::ToHops({.MinTTL = probe->TTL}, {probe});
    if (!hops || hops->size() != 1) return;
    std::lock_guard lock(mu);
    ProgressEvent ev = progress;
    ev.RunIndex = index;
    ev.Reply = hops->front().get();
    ev.Fallback = CurrentFallback();
    (*report)(ev);
  }

  void addError(Error err) {
    std::lock_guard lock(mu);
    errs.push_back(std::move(err));
  }
};

}  // namespace

std::string FormatParams(const TracerouteParams& p) {
  return text::Record({
      {"Hostname", p.Hostname},
      {"Port", std::to_string(p.Port)},
      {"Protocol", p.Protocol},
      {"MinTTL", std::to_string(p.MinTTL)},
      {"MaxTTL", std::to_string(p.MaxTTL)},
      {"Delay", std::to_string(p.Delay)},
      {"Timeout", FormatDuration(p.Timeout)},
      {"TCPMethod", p.TCPMethod},
      {"WantV6", boolText(p.WantV6)},
      {"TCPSynParisTracerouteMode", boolText(p.TCPSynParisTracerouteMode)},
      {"ReverseDns", boolText(p.ReverseDns)},
      {"CollectSourcePublicIP", boolText(p.CollectSourcePublicIP)},
      {"TracerouteQueries", std::to_string(p.TracerouteQueries)},
      {"E2eQueries", std::to_string(p.E2eQueries)},
      {"UseWindowsDriver", boolText(p.UseWindowsDriver)},
      {"SkipPrivateHops", boolText(p.SkipPrivateHops)},
      {"ASN", boolText(p.ASN)},
      {"ASNZone", p.ASNZone},
  });
}

bool BlocksItsThread(const TracerouteParams& p) {
  if (p.ReverseDns || p.ASN || p.CollectSourcePublicIP || p.UseWindowsDriver || p.Unprivileged) {
    return true;
  }
  if (p.Protocol == "tcp" && !p.TCPMethod.empty() && p.TCPMethod != TCPConfigSYN) return true;
  // An address literal, with or without a port, needs no lookup.
  std::string_view host = p.Hostname;
  if (hasPort(host)) {
    host = host.substr(0, host.rfind(':'));
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  }
  return !IPAddr::Parse(host).has_value();
}

Duration e2eProbeInterval(int maxTTL, Duration timeout, int e2eQueries) {
  // Wrapping multiplication: an absurd request gives an absurd (but defined) product,
  // which the cap below then tames.
  const auto product = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(maxTTL)) *
                                            static_cast<uint64_t>(timeout.count()));
  const Duration interval(product / e2eQueries);
  return std::min(interval, kMaxE2eInterval);
}

Result<double> runE2eProbeOnce(const ContextPtr& ctx, int destinationPort,
                               const TracerouteParams& params) {
  TracerouteParams probe = params;
  probe.MinTTL = probe.MaxTTL;
  // A probe measures the round trip only: SACK would set up a whole connection for it.
  if (probe.Protocol == "tcp" &&
      (probe.TCPMethod == TCPConfigSACK || probe.TCPMethod == TCPConfigPreferSACK)) {
    probe.TCPMethod = TCPConfigSYN;
  }
  auto run = RunTracerouteOnceOp()(ctx, destinationPort, probe);
  if (!run) return Fail(run.error());
  const result::HopPtr dest = run->GetDestinationHop();
  return dest ? dest->RTT : 0.0;
}

Result<multipath::Graph> runMultipath(const ContextPtr& ctx, int destinationPort,
                                      const TracerouteParams& params) {
  if (params.Unprivileged) {
    return Fail(errors::New("the multipath discovery needs raw sockets: not with unprivileged"));
  }
  auto target = AddrPort::Parse(params.Hostname);
  if (!target) return Fail(errors::New(fmt::format("invalid target: {}", params.Hostname)));
  MultipathParams mp;
  if (params.Protocol == "udp") {
    mp.Method = MultipathMethod::kUDP;
  } else if (params.Protocol == "tcp") {
    mp.Method = MultipathMethod::kTCP;
  } else if (params.Protocol == "icmp") {
    mp.Method = MultipathMethod::kICMP;
  } else {
    return Fail(errors::New(fmt::format("multipath: unknown protocol {}", params.Protocol)));
  }
  mp.Target = target->Addr().Unmap();
  mp.Port = static_cast<uint16_t>(destinationPort);
  mp.MinTTL = static_cast<uint8_t>(std::max(params.MinTTL, 1));
  mp.MaxTTL = static_cast<uint8_t>(params.MaxTTL);
  mp.Budget = params.MultipathBudget > 0 ? params.MultipathBudget : multipath::kDefaultBudget;
  mp.Timeout = params.Timeout;
  mp.Pace = std::chrono::milliseconds(std::max(params.Delay, 0));
  mp.UseDriver = params.UseWindowsDriver;
  return DiscoverMultipath(ctx, mp);
}

Result<result::Results> runTracerouteMulti(const ContextPtr& ctx, int destinationPort,
                                           const TracerouteParams& params,
                                           publicip::Fetcher* fetcher,
                                           const ThreadStarter& startThread,
                                           const ProgressFunc& progress, const Clock& clock) {
  requestState state;
  state.progress.RunsTotal = std::max(params.TracerouteQueries, 0);
  state.progress.E2eTotal = std::max(params.E2eQueries, 0);
  state.report = &progress;
  // Every run probes the one target the request resolved (an address:port text).
  if (auto target = AddrPort::Parse(params.Hostname)) {
    state.progress.Target = AddrPort(target->Addr().Unmap(), target->Port());
  }
  // Ended when a task cannot be started: nobody will read the other tasks' results, and
  // the runs that observe cancellation stop early.
  const CancelableContext request = WithCancel(ctx);
  const ContextPtr& taskCtx = request.ctx;
  const CancelFunc& cancel = request.cancel;
  CancelGuard cancelGuard(cancel);
  // Ended by the first task that fails: the request fails then whatever else happens, so
  // no further end-to-end probe is started (the tasks already going on run to their end).
  const CancelableContext probing = WithCancel(taskCtx);
  CancelGuard probingGuard(probing.cancel);
  const CancelFunc& stopProbing = probing.cancel;
  bool startFailed = false;
  // Declared after everything the tasks touch, so that it joins them first.
  WaitGroup tasks(startThread);

  auto start = [&](std::string_view what, std::function<void()> task) {
    auto started = tasks.Go(std::move(task));
    if (started) return true;
    state.addError(errors::Wrapf(started.error(), "cannot start {}: {}", what, started.error()));
    startFailed = true;
    cancel();
    return false;
  };

  // Run `index` of the request; its replies go to the listener as they come, when there is one.
  auto runTask = [&state, taskCtx, destinationPort, params, stopProbing](int index) {
    std::optional<common::ReplyListenerScope> listen;
    if (state.listening()) {
      listen.emplace(
          [&state, index](const common::ProbeResponsePtr& p) { state.replied(index, p); });
    }
    auto run = RunTracerouteOnceOp()(taskCtx, destinationPort, params);
    listen.reset();
    std::lock_guard lock(state.mu);
    if (run) {
      run->Index = index;
      auto& runs = state.results.Traceroute.Runs;
      if (!runs) runs.emplace();
      runs->push_back(std::move(*run));
      state.finishedLocked(false, index, &runs->back());
    } else {
      state.errs.push_back(run.error());
      stopProbing();
      state.finishedLocked(false, index);
    }
  };
  // Without end-to-end probes to pace, this thread would only wait: it makes the last run
  // itself, once every other task is started, instead of starting a thread for it.
  const bool lastRunHere = params.E2eQueries <= 0 && params.TracerouteQueries > 0;
  const int runThreads = params.TracerouteQueries - (lastRunHere ? 1 : 0);
  for (int i = 0; i < runThreads && !startFailed; ++i) {
    start("traceroute run", [runTask, i] { runTask(i); });
  }

  // The discovery goes beside the runs, from the start.
  if (params.Multipath && !startFailed) {
    start("multipath discovery", [&state, taskCtx, destinationPort, params, stopProbing] {
      auto graph = runMultipath(taskCtx, destinationPort, params);
      std::lock_guard lock(state.mu);
      if (graph) {
        state.results.Multipath = std::move(*graph);
      } else {
        state.errs.push_back(graph.error());
        stopProbing();
      }
    });
  }

  if (params.E2eQueries > 0 && !startFailed) {
    const Duration interval = e2eProbeInterval(params.MaxTTL, params.Timeout, params.E2eQueries);
    log::Tracef("e2e query delay: {} msec",
                std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    for (int k = 1; k <= params.E2eQueries; ++k) {
      if (probing.ctx->Done() && !taskCtx->Done()) break;  // a task failed
      log::Tracef("send e2e probe #{}", k);
      const bool ok = start("e2e probe", [&state, taskCtx, destinationPort, params, stopProbing] {
        auto rtt = runE2eProbeOnce(taskCtx, destinationPort, params);
        std::lock_guard lock(state.mu);
        auto& rtts = state.results.E2eProbe.RTTs;
        if (!rtts) rtts.emplace();
        if (rtt) {
          rtts->push_back(*rtt);
        } else {
          state.errs.push_back(rtt.error());
          stopProbing();
          rtts->push_back(0);
        }
        state.finishedLocked(true);
      });
      if (!ok) break;
      // The pause ends early when the request ends: the probes not yet started are not started, and
      // the request fails with the reason rather than with fewer probes.
      if (k < params.E2eQueries && clock.WaitFor(probing.ctx, interval)) {
        if (auto err = ctx->Err()) state.addError(*err);
        break;
      }
    }
  }

  if (params.CollectSourcePublicIP && !startFailed && !taskCtx->Done() && fetcher != nullptr) {
    log::Trace("collect public ip");
    auto started = tasks.Go([&state, taskCtx, fetcher] {
      auto ip = fetcher->GetIP(taskCtx);
      if (!ip) {
        log::Debugf("Error getting IP: {}", ip.error());
        return;
      }
      std::lock_guard lock(state.mu);
      state.results.Source.PublicIP = ip->Unmap().String();
    });
    // The public address is a nicety: not getting it never fails the request.
    if (!started) {
      log::Debugf("Error getting IP: cannot start public ip task: {}", started.error());
    }
  }

  if (lastRunHere && !startFailed) runTask(runThreads);
  tasks.Wait();
  // Every task has ended: the state is ours alone now. Tasks that failed alike (no
  // privilege for raw sockets, say) are one failure, named once.
  std::vector<Error> distinct;
  for (Error& e : state.errs) {
    const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                  [&](const Error& d) { return d.Message() == e.Message(); });
    if (!seen) distinct.push_back(std::move(e));
  }
  if (auto joined = errors::Join(std::move(distinct))) return Fail(*joined);
  return std::move(state.results);
}

Traceroute::Traceroute(std::shared_ptr<publicip::Fetcher> fetcher, ThreadStarter startThread,
                       const Clock& clock)
    : publicIPFetcher(std::move(fetcher)), startThread_(std::move(startThread)), clock_(&clock) {}

Result<result::Results> Traceroute::RunTraceroute(const ContextPtr& ctx,
                                                  const TracerouteParams& params) const {
  return RunTraceroute(ctx, params, ProgressFunc());
}

Result<result::Results> Traceroute::RunTraceroute(const ContextPtr& ctx,
                                                  const TracerouteParams& params,
                                                  const ProgressFunc& progress) const {
  log::Infof("Running traceroute with params: {}", params);
  const int destinationPort = params.Port == 0 ? kDefaultDestinationPort : params.Port;

  // What would fail every run alike fails the request once, before any task starts: an
  // unknown protocol or method, a target that does not parse or resolve. The target is
  // resolved here once and every run and probe is handed its address, so that they all
  // probe the same one.
  if (auto checked = CheckMethods(params); !checked) return Fail(checked.error());
  auto target = parseTarget(
      params.Hostname, params.Protocol == "icmp" ? kICMPParsePort : destinationPort, params.WantV6);
  if (!target) return Fail(errors::Wrapf(target.error(), "invalid target: {}", target.error()));
  TracerouteParams resolved = params;
  resolved.Hostname = target->String();

  auto results = runTracerouteMulti(ctx, destinationPort, resolved, publicIPFetcher.get(),
                                    startThread_, progress, *clock_);
  if (!results) return Fail(results.error());

  results->Protocol = params.Protocol;
  results->Destination.Hostname = params.Hostname;
  results->Destination.Port = destinationPort;
  // Names are looked up for every hop, private ones included, before anything is blanked.
  if (params.ReverseDns) reversedns::EnrichWithReverseDns(*results);
  if (params.ASN) {
    reversedns::EnrichWithASN(
        *results, params.ASNZone.empty() ? reversedns::kDefaultASNZone : params.ASNZone);
  }
  results->Normalize();
  // The hop-count statistics above still count the private hops.
  if (params.SkipPrivateHops) results->RemovePrivateHops();
  return results;
}

std::unique_ptr<Traceroute> NewTraceroute() {
  return std::make_unique<Traceroute>(publicip::NewPublicIPFetcher());
}

}  // namespace trelvik::traceroute
