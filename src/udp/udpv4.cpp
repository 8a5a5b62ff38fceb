#include "udp/udpv4.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/context.h"
#include "common/probe_run.h"
#include "common/utils.h"
#include "layers/ip.h"
#include "packets/rawconn.h"
#include "udp/udp_driver.h"

namespace trelvik::udp {
namespace {

constexpr uint16_t kProbeIDBaseV4 = 41821;  // 0xA35D
constexpr size_t kIPv4ProbeSize = 36;       // 20 IP + 8 UDP + 8 payload
constexpr size_t kUDPHeaderSize = 8;
constexpr Duration kPollFrequency = 100ms;

// "NSMNC" repeated: the IPv6 payload of TTL t is its first t + 5 bytes.
constexpr std::array<uint8_t, 255 + 5> kIPv6Payload = [] {
  constexpr char kLetters[] = "NSMNC";
  std::array<uint8_t, 255 + 5> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(kLetters[i % 5]);
  return a;
}();

// The text form of address bytes: the address for 4 or 16 bytes, "<nil>" for none, else
// "?" and the bytes in hex.
std::string addrBytesText(std::span<const uint8_t> b) {
  if (auto ip = IPAddr::FromSlice(b)) return ip->String();
  if (b.empty()) return "<nil>";
  std::string s = "?";
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

}  // namespace

uint16_t ProbeIDv4(uint8_t ttl) { return static_cast<uint16_t>(kProbeIDBaseV4 + ttl); }
uint16_t ProbeIDv6(uint8_t ttl) { return static_cast<uint16_t>(kUDPHeaderSize + ttl + 5); }

UDPv4 NewUDPv4(std::span<const uint8_t> target, uint16_t targetPort, uint8_t minTTL, uint8_t maxTTL,
               Duration delay, Duration timeout, bool useWindowsDriver) {
  UDPv4 u;
  u.Target.assign(target.begin(), target.end());
  u.TargetPort = targetPort;
  u.MinTTL = minTTL;
  u.MaxTTL = maxTTL;
  u.Delay = delay;
  u.Timeout = timeout;
  u.UseWindowsDriver = useWindowsDriver;
  // Only lack of memory fails here; the first probe would then grow the buffer itself.
  (void)u.buffer.Reserve(kIPv4ProbeSize);
  return u;
}

Result<RawUDPProbe> UDPv4::createRawUDPBuffer(const IPAddr& src, uint16_t srcPort,
                                              const IPAddr& dst, uint16_t dstPort, uint8_t ttl) {
  // Encoding replaces the buffer's contents; clearing first keeps a failed encode from
  // leaving a previous probe behind.
  buffer.Clear();
  const layers::UDPFields udp{.src_port = srcPort, .dst_port = dstPort};
  const IPAddr dst4 = dst.Unmap();
  Result<layers::Encoded> enc;
  uint16_t id = 0;
  if (dst4.Is4()) {
    const IPAddr src4 = src.Unmap();
    if (!src4.Is4()) {
      Error cause = errors::New(fmt::format("invalid src IP {} for an IPv4 packet", src.String()));
      return Fail(errors::Wrapf(cause, "failed to serialize packet: {}", cause));
    }
    id = ProbeIDv4(ttl);
    const layers::IPv4Fields ip{.tos = 0,
                                .id = id,
                                .flags = layers::kIPv4DontFragment,
                                .frag_offset = 0,
                                .ttl = ttl,
                                .src = src4.As4(),
                                .dst = dst4.As4()};
    std::array<uint8_t, 8> payload = {
        'N', 'S', 'M', 'N', 'C', 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    enc = layers::EncodeUDP(buffer, ip, udp, payload);
  } else if (dst4.Is6()) {
    id = ProbeIDv6(ttl);
    const layers::IPv6Fields ip{.traffic_class = 0,
                                .flow_label = 0,
                                .hop_limit = ttl,
                                .src = src.As16(),
                                .dst = dst.As16()};
    enc = layers::EncodeUDP(buffer, ip, udp,
                            layers::Bytes(kIPv6Payload.data(), static_cast<size_t>(ttl) + 5));
  } else {
    Error cause = errors::New(fmt::format("invalid dst IP {}", dst.String()));
    return Fail(errors::Wrapf(cause, "failed to serialize packet: {}", cause));
  }
  if (!enc) return Fail(errors::Wrapf(enc.error(), "failed to serialize packet: {}", enc.error()));
  return RawUDPProbe{id, enc->packet, enc->transport_checksum};
}

Result<result::TracerouteRun> UDPv4::Traceroute(const ContextPtr& ctx) {
  return tracerouteWith(ctx, packets::NewSourceSinkDualStack);
}

Result<result::TracerouteRun> UDPv4::Traceroute() { return Traceroute(Background()); }

Result<result::TracerouteRun> UDPv4::tracerouteWith(const SourceSinkFactory& newSourceSink) {
  return tracerouteWith(Background(), newSourceSink);
}

Result<IPAddr> UDPv4::unmapTarget() {
  std::optional<IPAddr> target = common::UnmappedAddrFromSlice(Target);
  if (!target) {
    return Fail(
        errors::New(fmt::format("failed to get netipAddr for target {}", addrBytesText(Target))));
  }
  const auto unmapped = target->AsSlice();
  Target.assign(unmapped.begin(), unmapped.end());
  return *target;
}

Result<result::TracerouteRun> UDPv4::runPlan(const ContextPtr& ctx, const common::RunPlan& plan,
                                             const IPAddr& target) {
  auto replies = common::RunProbes(ctx, plan);
  if (!replies) return Fail(replies.error());
  return common::ToTracerouteRun(
      "UDP traceroute", plan.Timing, replies->Hops,
      {.IPAddress = replies->LocalAddr.Addr().Unmap(), .Port = replies->LocalAddr.Port()},
      {.IPAddress = target, .Port = TargetPort, .ReverseDns = {}});
}

Result<result::TracerouteRun> UDPv4::tracerouteWith(const ContextPtr& ctx,
                                                    const SourceSinkFactory& newSourceSink) {
  auto target = unmapTarget();
  if (!target) return Fail(target.error());

  common::RunPlan plan{
      .LocalAddrText = "UDP Traceroute failed to get local address for target",
      .SourceSinkText = "UDP Traceroute failed to make NewSourceSink",
      .FilterText = "UDP traceroute failed to set packet filter",
      .Target = *target,
      .LocalPort = TargetPort,
      // Raw receive sockets still see every ICMP error; a port nobody else can be handed
      // keeps concurrent runs' replies apart.
      .HoldLocalPort = true,
      .UseDriver = UseWindowsDriver,
      .NewSourceSink = newSourceSink,
      .CloseSourceFirst = false,
      .Prepare = [this](common::RunIO& io) -> Result<void> {
        const auto src = io.Local.Addr().AsSlice();
        srcIP.assign(src.begin(), src.end());
        srcPort = io.Local.Port();
        return {};
      },
      .Filter =
          [&](const common::RunIO& io) {
            return packets::PacketFilterSpec{
                .FilterType = packets::PacketFilterType::FilterTypeICMP,
                .FilterConfig = {},
                .Probes = {.Protocol = packets::ProbeProtocol::kUDP,
                           .Target = AddrPort(*target, TargetPort),
                           .SrcPort = LoosenICMPSrc ? uint16_t{0} : io.Local.Port()}};
          },
      .Start = [this](const ContextPtr&,
                      common::RunIO& io) -> Result<std::unique_ptr<common::TracerouteDriver>> {
        return std::make_unique<udpDriver>(*this, std::move(io.Sink), std::move(io.Source));
      },
      .Parallel = true,
      .Timing = common::RunTiming(MinTTL, MaxTTL, Timeout, kPollFrequency, Delay),
  };
  return runPlan(ctx, plan, *target);
}

}  // namespace trelvik::udp
