// The run of a TCP SYN traceroute, as a plan of the one probe run: the local address, a
// reserved local port, the packet source and sink with their filter, the driver under the
// serial scheduler, and the hops.
#include <fmt/format.h>

#include "base/context.h"
#include "common/probe_run.h"
#include "common/utils.h"
#include "packets/rawconn.h"
#include "tcp/tcp_driver.h"
#include "tcp/tcpv4.h"
#include "tcp/utils.h"

namespace trelvik::tcp {
namespace {

constexpr Duration kPollFrequency = 100ms;

}  // namespace

Result<result::TracerouteRun> TCPv4::Traceroute(const ContextPtr& ctx) {
  return tracerouteWith(ctx, [](const IPAddr& target, bool useDriver) {
    return packets::NewSourceSinkDualStack(target, useDriver);
  });
}

Result<result::TracerouteRun> TCPv4::Traceroute() { return Traceroute(Background()); }

Result<result::TracerouteRun> TCPv4::tracerouteWith(const SourceSinkFactory& newSourceSink) {
  return tracerouteWith(Background(), newSourceSink);
}

Result<result::TracerouteRun> TCPv4::tracerouteWith(const ContextPtr& ctx,
                                                    const SourceSinkFactory& newSourceSink) {
  // An address of no family is left to the local address lookup, which names it.
  const IPAddr targetIP = IPAddr::FromSlice(Target).value_or(IPAddr()).Unmap();

  common::RunPlan plan{
      .LocalAddrText = "TCP Traceroute failed to get local address for target",
      .SourceSinkText = "TCP Traceroute failed to make NewSourceSink",
      .FilterText = "TCP traceroute failed to set packet filter",
      .ScheduleText = {},
      .Target = targetIP,
      .LocalPort = DestPort,
      // Only the address is wanted; the UDP socket's port is not the one we probe from.
      .HoldLocalPort = false,
      .UseDriver = UseWindowsDriver,
      .NewSourceSink = newSourceSink,
      .CloseSourceFirst = true,
      // The run's local end: the local address for the target and a port reserved by a
      // listener the run holds until it returns, whatever the packet source, and closes
      // after the driver. Raw receive sockets still see every segment, and a listening
      // socket answers the target's SYN-ACK with a reset just as a closed port would; a
      // port nobody else can be handed keeps concurrent runs' replies apart.
      .Prepare = [this](common::RunIO& io) -> Result<void> {
        const auto src = io.Local.Addr().AsSlice();
        srcIP.assign(src.begin(), src.end());
        if (srcIP.size() != 4 && srcIP.size() != 16) {
          return Fail(errors::New(
              fmt::format("failed to get netipAddr for source {}", ipBytesText(srcIP))));
        }
        auto reserved = reserveLocalPort();
        if (!reserved) {
          return Fail(errors::Wrapf(reserved.error(),
                                    "TCP Traceroute failed to create TCP listener: {}",
                                    reserved.error()));
        }
        srcPort = reserved->port;
        io.Held.push_back(std::move(reserved->listener));
        if (!IPAddr::FromSlice(Target)) {
          return Fail(errors::New(
              fmt::format("failed to get netipAddr for target {}", ipBytesText(Target))));
        }
        // The source the run reports: the local address, unmapped, and the reserved port.
        io.Local = AddrPort(io.Local.Addr().Unmap(), srcPort);
        return {};
      },
      .Filter =
          [this, targetIP](const common::RunIO& io) {
            packets::PacketFilterSpec spec;
            spec.FilterType = packets::PacketFilterType::FilterTypeTCP;
            spec.FilterConfig.Src = AddrPort(targetIP, DestPort);
            spec.FilterConfig.Dst = io.Local;
            spec.Probes = {.Protocol = packets::ProbeProtocol::kTCP,
                           .Target = spec.FilterConfig.Src,
                           .SrcPort = LoosenICMPSrc ? uint16_t{0} : io.Local.Port()};
            return spec;
          },
      .Start = [this](const ContextPtr&,
                      common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        return std::unique_ptr<common::TracerouteDriver>(
            newTCPDriver(*this, std::move(io.Sink), std::move(io.Source)));
      },
      // Direct answers are matched to the newest probe: one probe out at a time.
      .Parallel = false,
      .Timing = common::RunTiming(MinTTL, MaxTTL, Timeout, kPollFrequency, Delay),
      .RunTimeout = {},
  };
  auto replies = common::RunProbes(ctx, plan);
  if (!replies) return Fail(replies.error());
  return common::ToTracerouteRun("SYN traceroute", plan.Timing, *replies,
                                 {.IPAddress = targetIP, .Port = DestPort, .ReverseDns = {}});
}

}  // namespace trelvik::tcp
