// The run of a SACK traceroute: parameters, source and sink with their filters, the TCP
// connection, the handshake, and the parallel scheduler over the driver.
#include "sack/sack.h"

#include "common/traceroute_parallel.h"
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
  if (!Target.Addr().Is4()) return Fail(errors::New("SACK traceroute does not support IPv6"));
  return {};
}

NotSupportedError::NotSupportedError(Error err)
    : Error::Node("SACK not supported for this target/source: " + err.Message(), {err}),
      Err(std::move(err)) {}

Error NotSupportedError::New(Error err) {
  return Error(std::make_shared<const NotSupportedError>(std::move(err)));
}

Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params) {
  return runSackTraceroute(ctx, params, packets::NewSourceSink);
}

Result<sackResult> runSackTraceroute(const ContextPtr& ctx, const Params& params,
                                     const sourceSinkFactory& newSourceSink) {
  if (auto v = params.validate(); !v) {
    return Fail(errors::Wrapf(v.error(), "invalid sack driver params: {}", v.error()));
  }
  const IPAddr target = params.Target.Addr();

  auto local = common::LocalAddrForHost(target, params.Target.Port());
  if (!local) {
    return Fail(errors::Wrapf(local.error(), "failed to get local addr: {}", local.error()));
  }
  // Only the address is needed; the connection gets its own port from the kernel.
  local->Conn.Close();
  const AddrPort localAddr = local->Addr;

  auto [runCtx, cancelRun] = WithTimeout(ctx, params.MaxTimeout());
  // Declared first, so released last: after the connection and the driver.
  CancelGuard runGuard(cancelRun);

  auto handle = newSourceSink(target, params.UseWindowsDriver);
  if (!handle) {
    return Fail(errors::Wrapf(handle.error(), "SACK traceroute failed to make NewSourceSink: {}",
                              handle.error()));
  }
  auto closePair = [&handle] {
    (void)handle->Source->Close();
    (void)handle->Sink->Close();
  };

  // The SYN-ACK filter goes in before dialling, so that the handshake's answer is
  // captured however fast it comes.
  packets::PacketFilterSpec synAck{.FilterType = packets::PacketFilterType::FilterTypeSYNACK,
                                   .FilterConfig = {.Src = params.Target, .Dst = {}}};
  if (auto f = handle->Source->SetPacketFilter(synAck); !f) {
    closePair();
    return Fail(
        errors::Wrapf(f.error(), "SACK traceroute failed to set packet filter: {}", f.error()));
  }
  if (handle->MustReleasePort) {
    // The raw-socket pair: it cannot be relied on to capture the connection's TCP
    // segments (the system's own stack takes them), so only the driver-backed pair will do.
    closePair();
    return Fail(
        NotSupportedError::New(errors::New("SACK traceroute is not supported on this platform")));
  }

  // From here the driver owns the source and sink (the run keeps a handle on the source
  // for the second filter); declared before the connection, so the connection is closed
  // first.
  const std::shared_ptr<packets::Source> source = handle->Source;
  std::unique_ptr<sackDriver> driver =
      newSackDriver(localAddr.Addr(), std::move(handle->Sink), std::move(handle->Source), params);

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

  auto hops = common::TracerouteParallel(runCtx, *driver, params.ParallelParams);
  if (!hops) return Fail(errors::Wrapf(hops.error(), "sack traceroute failed: {}", hops.error()));

  // Connection first, then the driver (source, then sink), then the run deadline.
  conn->Close();
  driver->Close();
  return sackResult{.LocalAddr = connLocal, .Hops = std::move(*hops)};
}

Result<result::TracerouteRun> RunSackTraceroute(const ContextPtr& ctx, const Params& params) {
  return runSackTracerouteWith(ctx, params, packets::NewSourceSink);
}

Result<result::TracerouteRun> runSackTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink) {
  auto res = runSackTraceroute(ctx, params, newSourceSink);
  if (!res) return Fail(errors::Wrapf(res.error(), "sack traceroute failed: {}", res.error()));

  return common::ToTracerouteRun(
      "sack traceroute", params.ParallelParams, *res,
      {.IPAddress = params.Target.Addr(), .Port = params.Target.Port(), .ReverseDns = {}});
}

}  // namespace trelvik::sack
