#include "icmp/icmp.h"

#include "common/traceroute_parallel.h"
#include "common/utils.h"
#include "icmp/icmp_driver.h"
#include "log/log.h"
#include "packets/rawconn.h"

namespace trelvik::icmp {
namespace {

// The port LocalAddrForHost connects its UDP socket to; any port finds the same address.
constexpr uint16_t kLocalAddrPort = 80;

}  // namespace

Result<void> Params::validate() const {
  if (!Target.IsValid()) return Fail(errors::New("ICMP traceroute provided invalid IP address"));
  return {};
}

Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& params) {
  return runICMPTraceroute(ctx, params, packets::NewSourceSinkDualStack);
}

Result<icmpResult> runICMPTraceroute(const ContextPtr& ctx, const Params& given,
                                     const sourceSinkFactory& newSourceSink) {
  if (auto v = given.validate(); !v) {
    return Fail(errors::Wrapf(v.error(), "invalid icmp driver params: {}", v.error()));
  }
  // An IPv4-mapped target (::ffff:a.b.c.d) is probed as the IPv4 address it stands for:
  // raw sockets send IPv4 only, and the routers' answers quote the IPv4 address.
  Params params = given;
  params.Target = given.Target.Unmap();

  auto local = common::LocalAddrForHost(params.Target, kLocalAddrPort);
  if (!local) {
    return Fail(errors::Wrapf(local.error(), "failed to get local addr: {}", local.error()));
  }
  // Only the address and port are needed; nothing is held during the run.
  local->Conn.Close();
  const AddrPort localAddr = local->Addr;

  auto handle = newSourceSink(params.Target, params.UseWindowsDriver);
  if (!handle) {
    return Fail(errors::Wrapf(handle.error(), "ICMP Traceroute failed to make NewSourceSink: {}",
                              handle.error()));
  }

  // Drawn before the filter, which passes only answers carrying it.
  const uint16_t echoID = nextEchoID();
  const packets::PacketFilterSpec spec{.FilterType = packets::PacketFilterType::FilterTypeICMP,
                                       .FilterConfig = {},
                                       .Probes = {.Protocol = packets::ProbeProtocol::kICMPEcho,
                                                  .Target = AddrPort(params.Target, 0),
                                                  .EchoID = echoID}};
  if (auto f = handle->Source->SetPacketFilter(spec); !f) {
    (void)handle->Source->Close();
    (void)handle->Sink->Close();
    return Fail(
        errors::Wrapf(f.error(), "ICMP traceroute failed to set packet filter: {}", f.error()));
  }

  // From here the driver owns the source and sink and closes them when the body ends.
  auto driver = std::make_unique<icmpDriver>(params, localAddr, std::move(handle->Sink),
                                             std::move(handle->Source), echoID);

  log::Debugf("icmp traceroute dialing {}", params.Target);
  auto hops = common::TracerouteParallel(ctx, *driver, params.ParallelParams);
  driver->Close();
  if (!hops) return Fail(errors::Wrapf(hops.error(), "icmp traceroute failed: {}", hops.error()));

  return icmpResult{.LocalAddr = localAddr, .Hops = std::move(*hops)};
}

Result<result::TracerouteRun> RunICMPTraceroute(const ContextPtr& ctx, const Params& params) {
  return runICMPTracerouteWith(ctx, params, packets::NewSourceSinkDualStack);
}

Result<result::TracerouteRun> runICMPTracerouteWith(const ContextPtr& ctx, const Params& params,
                                                    const sourceSinkFactory& newSourceSink) {
  auto res = runICMPTraceroute(ctx, params, newSourceSink);
  if (!res) return Fail(errors::Wrapf(res.error(), "icmp traceroute failed: {}", res.error()));

  // Echo requests have no port.
  return common::ToTracerouteRun("icmp traceroute", params.ParallelParams, *res,
                                 {.IPAddress = params.Target.Unmap(), .Port = 0, .ReverseDns = {}});
}

}  // namespace trelvik::icmp
