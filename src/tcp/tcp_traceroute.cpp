// The run of a TCP SYN traceroute: local address and port, packet source and sink with
// their filter, the driver under the serial scheduler, and the hops.
#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "common/traceroute_serial.h"
#include "common/utils.h"
#include "packets/rawconn.h"
#include "tcp/tcp_driver.h"
#include "tcp/tcpv4.h"
#include "tcp/utils.h"

namespace trelvik::tcp {

Result<result::TracerouteRun> TCPv4::Traceroute(const ContextPtr& ctx) {
  return tracerouteWith(ctx, [](const IPAddr& target, bool useDriver) {
    return packets::NewSourceSink(target, useDriver);
  });
}

Result<result::TracerouteRun> TCPv4::Traceroute() { return Traceroute(Background()); }

Result<result::TracerouteRun> TCPv4::tracerouteWith(const SourceSinkFactory& newSourceSink) {
  return tracerouteWith(Background(), newSourceSink);
}

Result<result::TracerouteRun> TCPv4::tracerouteWith(const ContextPtr& ctx,
                                                    const SourceSinkFactory& newSourceSink) {
  const IPAddr targetAsGiven = IPAddr::FromSlice(Target).value_or(IPAddr());
  auto local = common::LocalAddrForHost(targetAsGiven, DestPort);
  if (!local) {
    return Fail(errors::Wrapf(
        local.error(), "TCP Traceroute failed to get local address for target: {}", local.error()));
  }
  // Only the address is wanted; the UDP socket's port is not the one we probe from.
  local->Conn.Close();

  const auto src = local->Addr.Addr().AsSlice();
  srcIP.assign(src.begin(), src.end());
  if (srcIP.size() != 4 && srcIP.size() != 16) {
    return Fail(
        errors::New(fmt::format("failed to get netipAddr for source {}", ipBytesText(srcIP))));
  }

  auto reserved = reserveLocalPort();
  if (!reserved) {
    return Fail(errors::Wrapf(reserved.error(), "TCP Traceroute failed to create TCP listener: {}",
                              reserved.error()));
  }
  srcPort = reserved->port;
  // Holds the local port for the whole run, whatever the packet source: declared before the driver,
  // so that it is closed after it on every way out. Raw receive sockets still see every segment,
  // and a listening socket answers the target's SYN-ACK with a reset just as a closed port would; a
  // port nobody else can be handed keeps concurrent runs' replies apart.
  UniqueFd listener = std::move(reserved->listener);

  const auto target = IPAddr::FromSlice(Target);
  if (!target) {
    return Fail(
        errors::New(fmt::format("failed to get netipAddr for target {}", ipBytesText(Target))));
  }

  auto handle = newSourceSink(*target, UseWindowsDriver);
  if (!handle) {
    return Fail(errors::Wrapf(handle.error(), "TCP Traceroute failed to make NewSourceSink: {}",
                              handle.error()));
  }
  const IPAddr targetIP = target->Unmap();
  const IPAddr localIP = local->Addr.Addr().Unmap();
  packets::PacketFilterSpec spec;
  spec.FilterType = packets::PacketFilterType::FilterTypeTCP;
  spec.FilterConfig.Src = AddrPort(targetIP, DestPort);
  spec.FilterConfig.Dst = AddrPort(localIP, srcPort);
  spec.Probes = {.Protocol = packets::ProbeProtocol::kTCP,
                 .Target = spec.FilterConfig.Src,
                 .SrcPort = LoosenICMPSrc ? uint16_t{0} : srcPort};
  if (auto f = handle->Source->SetPacketFilter(spec); !f) {
    (void)handle->Source->Close();
    (void)handle->Sink->Close();
    return Fail(
        errors::Wrapf(f.error(), "TCP traceroute failed to set packet filter: {}", f.error()));
  }

  // Closes the sink, then the source, when the run ends (before the listener).
  std::unique_ptr<tcpDriver> driver = newTCPDriver(*this, handle->Sink, handle->Source);
  handle->Sink.reset();
  handle->Source.reset();

  common::TracerouteParams params;
  params.MinTTL = MinTTL;
  params.MaxTTL = MaxTTL;
  params.TracerouteTimeout = Timeout;
  params.PollFrequency = 100ms;
  params.SendDelay = Delay;
  auto responses = common::TracerouteSerial(ctx, *driver, params);
  if (!responses) return Fail(responses.error());

  return common::ToTracerouteRun("SYN traceroute", params, *responses,
                                 {.IPAddress = localIP, .Port = srcPort},
                                 {.IPAddress = targetIP, .Port = DestPort, .ReverseDns = {}});
}

}  // namespace trelvik::tcp
