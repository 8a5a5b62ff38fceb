#include "common/utils.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "layers/icmp_extensions.h"

namespace trelvik::common {

// With minTTL 2 and six slots (MaxTTL 5), a destination reply in slot 4 cuts the table to slots 0
// to 4; dropping two leaves the entries of TTL 2, 3 and 4.
std::vector<ProbeResponsePtr> clipResults(uint8_t minTTL, std::vector<ProbeResponsePtr> results) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] && results[i]->IsDest) {
      results.resize(i + 1);
      break;
    }
  }
  // The cut above can leave fewer than minTTL slots, so the count is capped to keep the erase
  // inside the vector.
  size_t drop = std::min<size_t>(minTTL, results.size());
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(drop));
  return results;
}

double ConvertDurationToMs(Duration d) {
  const int64_t ns = d.count();
  const int64_t secs = ns / 1'000'000'000;
  const int64_t rest = ns % 1'000'000'000;
  // For 1.5 ms, secs is 0 and rest is 1,500,000, giving 0.0015 * 1000 = 1.5.
  return (static_cast<double>(secs) + static_cast<double>(rest) / 1e9) * 1000;
}

result::ICMPExtensions DecodeExtensions(std::span<const uint8_t> raw) {
  result::ICMPExtensions out;
  layers::ExtensionStructure st;
  if (!st.Decode(raw)) return out;
  out.Present = true;
  if (st.checksum() == layers::ExtensionChecksum::kInvalid) {
    out.ChecksumValid = false;
    return out;
  }
  layers::ExtensionObject obj;
  layers::InterfaceInfo info;
  while (st.Next(obj)) {
    if (const size_t n = layers::MPLSEntryCount(obj); n > 0) {
      for (size_t i = 0; i < n; ++i) {
        const layers::MPLSEntry e = layers::MPLSEntryAt(obj, i);
        out.MPLS.push_back({.Label = e.label,
                            .TrafficClass = e.trafficClass,
                            .BottomOfStack = e.bottomOfStack,
                            .TTL = e.ttl});
      }
    } else if (layers::DecodeInterfaceInfo(obj, info)) {
      result::InterfaceInfo& i = out.Interfaces.emplace_back();
      i.Role = static_cast<result::InterfaceRole>(info.role);
      if (info.hasIfIndex) i.IfIndex = info.ifIndex;
      if (auto addr = IPAddr::FromSlice(info.address)) i.Address = *addr;
      if (info.hasName) i.Name = std::string(info.name);
      if (info.hasMTU) i.MTU = info.mtu;
    } else {
      out.Other.push_back({.Class = obj.classNum, .Type = obj.cType, .Length = obj.length});
    }
  }
  return out;
}

Result<std::vector<result::HopPtr>> ToHops(const TracerouteParams& params,
                                           const std::vector<ProbeResponsePtr>& probes) {
  std::vector<result::HopPtr> hops;
  hops.reserve(probes.size());
  for (size_t k = 0; k < probes.size(); ++k) {
    const int expected = static_cast<int>(params.MinTTL) + static_cast<int>(k);
    auto hop = std::make_shared<result::TracerouteHop>();
    hop->TTL = expected;
    if (const auto& p = probes[k]) {
      if (p->TTL != expected) {
        return Fail(
            errors::New(fmt::format("probe TTL mismatch: expected {}, got {}", expected, p->TTL)));
      }
      hop->IPAddress = p->IP;
      hop->RTT = ConvertDurationToMs(p->RTT);
      hop->IsDest = p->IsDest;
      hop->ICMP = p->Detail.ICMP;
      hop->ICMPType = p->Detail.ICMPType;
      hop->ICMPCode = p->Detail.ICMPCode;
      hop->ReplyTTL = p->Detail.ReplyTTL;
      hop->QuotedTTL = p->Detail.QuotedTTL;
      hop->ICMPExtensions = p->Detail.Extensions;
      hop->Extensions = DecodeExtensions(p->Detail.Extensions);
      if (p->Detail.QuotedSrc.IsValid()) {
        hop->QuotedSrcAddr = p->Detail.QuotedSrc;
        hop->QuotedSrcPort = p->Detail.SrcPort;
      }
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

Result<result::TracerouteRun> ToTracerouteRun(std::string_view method,
                                              const TracerouteParams& params,
                                              const std::vector<ProbeResponsePtr>& probes,
                                              result::TracerouteSource source,
                                              result::TracerouteDestination destination) {
  auto hops = ToHops(params, probes);
  if (!hops) return Fail(errors::Wrapf(hops.error(), "{} ToHops failed: {}", method, hops.error()));
  result::TracerouteRun run;
  run.Source = std::move(source);
  run.Destination = std::move(destination);
  run.Hops = std::move(*hops);
  return run;
}

Result<result::TracerouteRun> ToTracerouteRun(std::string_view method,
                                              const TracerouteParams& params,
                                              const RunReplies& replies,
                                              result::TracerouteDestination destination) {
  return ToTracerouteRun(method, params, replies.Hops,
                         {.IPAddress = replies.LocalAddr.Addr(), .Port = replies.LocalAddr.Port()},
                         std::move(destination));
}

Result<LocalAddr> LocalAddrForHost(const IPAddr& dest, uint16_t port) {
  // The text a dialer would use: IPv4 (also IPv4-mapped) plain, IPv6 in brackets.
  const IPAddr target = dest.Unmap();
  const std::string text = target.Is6() ? fmt::format("[{}]:{}", target.String(), port)
                                        : fmt::format("{}:{}", target.String(), port);
  auto remote = AddrPort::Parse(text);
  if (!remote) return Fail(errors::Wrap(fmt::format("dial udp {}", text), remote.error()));

  sockaddr_storage ss{};
  socklen_t len = remote->ToSockaddr(ss);
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.Valid()) return Fail(errors::FromErrno(fmt::format("dial udp {}: socket", text)));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return Fail(errors::FromErrno(fmt::format("dial udp {}: connect", text)));
  }

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Fail(errors::FromErrno(fmt::format("dial udp {}: getsockname", text)));
  }
  auto addr = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), localLen);
  if (!addr) {
    // Cannot happen for a UDP socket; only the message's frame matters.
    return Fail(errors::New(
        fmt::format("invalid address type for address family {}: want UDP address, got {}",
                    local.ss_family, "unknown socket address")));
  }

  AddrPort result = *addr;
  // For a loopback destination a non-loopback local address is replaced, but the port stays the
  // one bound to the socket.
  if (dest.IsLoopback() && !result.Addr().IsLoopback()) {
    // Held as the 16-byte IPv4-mapped form for IPv4 destinations.
    const IPAddr lo =
        target.Is4() ? IPAddr::From16(IPAddr::V4(127, 0, 0, 1).As16()) : *IPAddr::Parse("::1");
    result = AddrPort(lo, result.Port());
  }
  return LocalAddr{result, std::move(fd)};
}

std::optional<IPAddr> UnmappedAddrFromSlice(std::span<const uint8_t> b) {
  auto ip = IPAddr::FromSlice(b);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

ReadWake::ReadWake(const ContextPtr& ctx, TracerouteDriver& driver)
    : driver_(driver), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.Valid() && driver_.WakeOn(fd_.Get())) {
    on_ = true;
    // The callback holds only the descriptor's number, so fd_ must stay open until the callback
    // can no longer run.
    onEnd_ = ctx->AfterDone([fd = fd_.Get()] { SignalEventFd(fd); });
    return;
  }
  // Reached when the eventfd could not be created or the driver declined it; the second way of
  // waking needs no descriptor.
  fd_.Reset();
  // If this is declined too, on_ stays false and Timeout hands out the plain period.
  if (!driver_.ArmWake(true)) return;
  on_ = armed_ = true;
  onEnd_ = ctx->AfterDone([&d = driver_] { d.Wake(); });
}

ReadWake::~ReadWake() {
  // No wake-up after the run: the callback is gone (or has returned) first.
  onEnd_.Stop();
  // on_ is true in both modes, so armed_ has to be tested first to undo the right one.
  if (armed_) {
    driver_.ArmWake(false);
  } else if (on_) {
    driver_.WakeOn(-1);
  }
}

Duration ReadWake::Timeout(SteadyTime now, SteadyTime deadline, Duration period) const {
  if (!on_) return period;
  // The clock may pass the deadline between the caller's check and this call; the read then gets
  // zero rather than a negative timeout.
  return std::max<Duration>(deadline - now, Duration::zero());
}

}  // namespace trelvik::common
