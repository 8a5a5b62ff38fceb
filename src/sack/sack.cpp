// The run of a SACK traceroute on the generic run: parameters, the SYN-ACK filter, the TCP
// connection, the handshake and the connection's own filter, then the parallel scheduler
// over the driver.
#include "sack/sack.h"

#include "common/probe_run.h"
#include "common/utils.h"
#include "log/log.h"
#include "packets/rawconn.h"
#include "sack/sack_conn.h"
#include "sack/sack_driver.h"
#include "sack/sack_run.h"

namespace trelvik::sack {

Duration Params::MaxTimeout() const {
  return HandshakeTimeout + FinTimeout + ParallelParams.MaxTimeout();
}

Result<void> Params::validate() const {
  if (!Target.Addr().IsValid()) {
    return Fail(errors::New("SACK traceroute provided invalid IP address"));
  }
  return {};
}

NotSupportedError::NotSupportedError(Error err)
    : Error::Node("SACK not supported for this target/source: " + err.Message(), {err}),
      Err(std::move(err)) {}

Error NotSupportedError::New(Error err) {
  return Error(std::make_shared<const NotSupportedError>(std::move(err)));
}

namespace {

// Builds the driver over the opened pair and readies it for probing: the dial, the
// handshake and the connection's own filter. `ctx` is the caller's, `runCtx` the run's
// (bounded by MaxTimeout). On success `io.Local` is the connection's local end.
Result<std::unique_ptr<common::TracerouteDriver>> startSackRun(const ContextPtr& ctx,
                                                               const ContextPtr& runCtx,
                                                               const Params& params,
                                                               common::RunIO& io) {
  if (io.MustReleasePort) {
    // The raw-socket pair: it cannot be relied on to capture the connection's TCP
    // segments (the system's own stack takes them), so only the driver-backed pair will do.
    return Fail(
        NotSupportedError::New(errors::New("SACK traceroute is not supported on this platform")));
  }
  const AddrPort localAddr = io.Local;
  // From here the driver owns the source and sink (a handle on the source stays here for
  // the second filter), and, once dialled, the connection, which it closes first.
  const std::shared_ptr<packets::Source> source = io.Source;
  std::unique_ptr<sackDriver> driver =
      newSackDriver(localAddr.Addr(), std::move(io.Sink), std::move(io.Source), params);

  log::Debugf("sack traceroute dialing {}", params.Target);
  driver->DialStarting();
  auto conn = dialSackTCP(runCtx, params);
  if (!conn) {
    Error err = errors::Wrapf(conn.error(), "sack traceroute failed to dial: {}", conn.error());
    // A caller that gave up is no reason to fall back to another method.
    if (ctx->Done()) return Fail(err);
    return Fail(NotSupportedError::New(err));
  }
  const AddrPort connLocal = conn->LocalAddr();
  driver->adoptConnection(std::move(*conn));
  if (connLocal.Addr().Unmap() != localAddr.Addr().Unmap()) {
    return Fail(errors::New(
        fmt::format("tcp conn negotiated a different local addr than expected: {} != {}", connLocal,
                    localAddr)));
  }

  log::Debugf("sack traceroute reading handshake {}", params.Target);
  if (auto h = driver->ReadHandshake(runCtx, connLocal.Port()); !h) {
    return Fail(
        errors::Wrapf(h.error(), "sack traceroute failed to read handshake: {}", h.error()));
  }

  log::Debugf("sack traceroute running traceroute {}", params.Target);
  packets::PacketFilterSpec tcp{.FilterType = packets::PacketFilterType::FilterTypeTCP,
                                .FilterConfig = {.Src = params.Target, .Dst = connLocal}};
  if (auto f = source->SetPacketFilter(tcp); !f) {
    return Fail(
        errors::Wrapf(f.error(), "SACK traceroute failed to set packet filter: {}", f.error()));
  }
  io.Local = connLocal;
  return driver;
}

}  // namespace

// Raw sockets of either family: a run over them is refused as not supported (so that
// prefer_sack falls back to SYN) in IPv6 as in IPv4, not failed for want of a socket.
Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params) {
  return runSackTraceroute(ctx, params, packets::NewSourceSinkDualStack);
}

Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& request,
                                     const sourceSinkFactory& newSourceSink) {
  if (auto v = request.validate(); !v) {
    return Fail(errors::Wrapf(v.error(), "invalid sack driver params: {}", v.error()));
  }
  // An IPv4-mapped target is an IPv4 one: dialled, filtered and probed as such.
  Params params = request;
  params.Target = AddrPort(request.Target.Addr().Unmap(), request.Target.Port());
  const IPAddr target = params.Target.Addr();

  common::RunPlan plan{
      .LocalAddrText = "failed to get local addr",
      .SourceSinkText = "SACK traceroute failed to make NewSourceSink",
      .FilterText = "SACK traceroute failed to set packet filter",
      .ScheduleText = "sack traceroute failed",
      .Target = target,
      .LocalPort = params.Target.Port(),
      // Only the address is needed; the connection gets its own port from the kernel.
      .HoldLocalPort = false,
      .UseDriver = params.UseWindowsDriver,
      .NewSourceSink = newSourceSink,
      .CloseSourceFirst = true,
      .Prepare = {},
      // The SYN-ACK filter goes in before dialling, so that the handshake's answer is
      // captured however fast it comes.
      .Filter =
          [&params](const common::RunIO&) {
            return packets::PacketFilterSpec{
                .FilterType = packets::PacketFilterType::FilterTypeSYNACK,
                .FilterConfig = {.Src = params.Target, .Dst = {}}};
          },
      .Start = [&](const ContextPtr& runCtx,
                   common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        return startSackRun(ctx, runCtx, params, io);
      },
      .Parallel = true,
      .Timing = params.ParallelParams,
      .RunTimeout = params.MaxTimeout(),
  };
  return common::RunProbes(ctx, plan);
}

Result<result::TracerouteRun> RunSackTraceroute(const ContextPtr& ctx, const Params& params) {
  return runSackTracerouteWith(ctx, params, packets::NewSourceSinkDualStack);
}

Result<result::TracerouteRun> runSackTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink) {
  auto res = runSackTraceroute(ctx, params, newSourceSink);
  if (!res) return Fail(errors::Wrapf(res.error(), "sack traceroute failed: {}", res.error()));

  return common::ToTracerouteRun(
      "sack traceroute", params.ParallelParams, *res,
      {.IPAddress = params.Target.Addr().Unmap(), .Port = params.Target.Port(), .ReverseDns = {}});
}

}  // namespace trelvik::sack
