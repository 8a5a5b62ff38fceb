/*
 * Runs an ICMP echo traceroute by describing it as a common::RunPlan and leaving the opening,
 * filtering, sending and receiving to common::RunProbes. The public entry point supplies the
 * dual-stack source and sink factory, and the inner functions take any factory, so the same path
 * runs over other packet sources. The plan's callbacks share the run's unmapped target and its
 * echo identifier, which must be drawn before the filter and the driver read it. The replies are
 * then converted into a result::TracerouteRun.
 */
#include "icmp/icmp.h"

#include "common/probe_run.h"
#include "common/utils.h"
#include "icmp/icmp_driver.h"
#include "log/log.h"
#include "packets/rawconn.h"

namespace trelvik::icmp {
Result<void> Params::validate() const {
  if (!Target.IsValid()) return Fail(errors::New("ICMP traceroute provided invalid IP address"));
  return {};
}

Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& params) {
  return runICMPTraceroute(ctx, params, packets::NewSourceSinkDualStack);
}

Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& given,
                                     const sourceSinkFactory& newSourceSink) {
  // An unset target is refused before an identifier is drawn or a socket opened.
  if (auto v = given.validate(); !v) {
    return Fail(errors::Wrapf(v.error(), "invalid icmp driver params: {}", v.error()));
  }
  // An IPv4-mapped target (::ffff:a.b.c.d) is probed as the IPv4 address it stands for:
  // it is an IPv4 host, and the routers' answers quote the IPv4 address.
  Params params = given;
  params.Target = given.Target.Unmap();

  // Drawn once the local address is known, before the filter, which passes only answers
  // carrying it.
  uint16_t echoID = 0;
  // The callbacks hold params and echoID by reference, so both locals have to outlive RunProbes.
  common::RunPlan plan{
      .LocalAddrText = "failed to get local addr",
      .SourceSinkText = "ICMP Traceroute failed to make NewSourceSink",
      .FilterText = "ICMP traceroute failed to set packet filter",
      .ScheduleText = "icmp traceroute failed",
      .Target = params.Target,
      .LocalPort = kLocalAddrPort,
      // Only the address is needed: echo requests carry no port.
      .HoldLocalPort = false,
      .UseDriver = params.UseWindowsDriver,
      .NewSourceSink = newSourceSink,
      .CloseSourceFirst = true,
      .Prepare = [&echoID](common::RunIO&) -> Result<void> {
        // Each run takes its own identifier, so that runs going on at once can tell their replies
        // apart. The sequence wraps at 16 bits: 65535 is followed by 0.
        echoID = nextEchoID();
        return {};
      },
      .Filter =
          [&](const common::RunIO&) {
            // Built when called, not with the plan; an earlier copy of echoID would still be 0.
            return packets::PacketFilterSpec{
                .FilterType = packets::PacketFilterType::FilterTypeICMP,
                .FilterConfig = {},
                .Probes = {.Protocol = packets::ProbeProtocol::kICMPEcho,
                           .Target = AddrPort(params.Target, 0),
                           .EchoID = echoID}};
          },
      .Start = [&](const ContextPtr&,
                   common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        log::Debugf("icmp traceroute dialing {}", params.Target);
        // Source and sink pass to the driver, which closes them.
        return std::make_unique<icmpDriver>(params, io.Local, std::move(io.Sink),
                                            std::move(io.Source), echoID);
      },
      .Parallel = true,
      .Timing = params.ParallelParams,
  };
  return common::RunProbes(ctx, plan);
}

Result<result::TracerouteRun> RunICMPTraceroute(const ContextPtr& ctx, const Params& params) {
  return runICMPTracerouteWith(ctx, params, packets::NewSourceSinkDualStack);
}

Result<result::TracerouteRun> runICMPTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink) {
  // The callee unmaps only its own copy, so params.Target may still be IPv4-mapped below and is
  // unmapped again for the result.
  auto res = runICMPTraceroute(ctx, params, newSourceSink);
  if (!res) return Fail(errors::Wrapf(res.error(), "icmp traceroute failed: {}", res.error()));

  // Echo requests have no port.
  return common::ToTracerouteRun("icmp traceroute", params.ParallelParams, *res,
                                 {.IPAddress = params.Target.Unmap(), .Port = 0, .ReverseDns = {}});
}

}  // namespace trelvik::icmp
