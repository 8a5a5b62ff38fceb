/*
 * Decides which runs may receive a frame read from a shared raw socket. Filing a run turns its
 * spec into hash keys, or into a per-socket catch-all entry where no key can be formed; routing
 * builds a key of the same shape from the frame's bytes, gathers the runs filed under it and keeps
 * those whose full spec passes. Both sides must agree on the key's layout and on port 0 meaning
 * "any port", or a frame silently misses its run. Spec addresses are unmapped first, so an
 * IPv4-mapped target counts as IPv4.
 */
#include "packets/frame_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace trelvik::packets {
namespace {

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;
constexpr size_t kIPv6Header = 40;

// The error types that quote the packet they are about, and the echo replies.
bool isErrorV4(uint8_t t) { return t == 3 || t == 11 || t == 12; }
bool isErrorV6(uint8_t t) { return t >= 1 && t <= 4; }
constexpr uint8_t kEchoReplyV4 = 0;
constexpr uint8_t kEchoReplyV6 = 129;

// Big-endian reads that say when the frame is too short.
std::optional<uint8_t> u8(std::span<const uint8_t> b, size_t off) {
  if (off >= b.size()) return std::nullopt;
  return b[off];
}
std::optional<uint16_t> u16(std::span<const uint8_t> b, size_t off) {
  if (off + 2 > b.size()) return std::nullopt;
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
// Whether the `ip` (of the frame's family) stands at `off`.
bool addrAt(std::span<const uint8_t> b, size_t off, const IPAddr& ip) {
  const size_t n = ip.Is4() ? 4 : 16;
  if (off + n > b.size()) return false;
  if (ip.Is4()) return std::memcmp(b.data() + off, ip.As4().data(), 4) == 0;
  return std::memcmp(b.data() + off, ip.As16().data(), 16) == 0;
}
// The IPv4 header's length, from its first byte.
std::optional<size_t> ihl(std::span<const uint8_t> b, size_t off) {
  auto v = u8(b, off);
  if (!v) return std::nullopt;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, and 0x46, a header with one option
  // word, gives 24.
  return size_t{static_cast<uint8_t>(*v & 0x0f)} * 4;
}

// FramePasses, Set and keysOf all branch on this, and must keep doing so together: a type outside
// this list passes everything, skips validation and is filed without keys.
bool knownType(PacketFilterType t) {
  using enum PacketFilterType;
  return t == FilterTypeICMP || t == FilterTypeUDP || t == FilterTypeTCP || t == FilterTypeSYNACK;
}

// The quoted protocol number of the probes, 0 for a protocol not known here.
uint8_t quotedProtocol(ProbeProtocol p, bool v6) {
  switch (p) {
    case ProbeProtocol::kUDP:
      return kProtoUDP;
    case ProbeProtocol::kTCP:
      return kProtoTCP;
    case ProbeProtocol::kICMPEcho:
      return v6 ? kProtoICMPv6 : kProtoICMP;
    default:
      return 0;
  }
}

// The quoted transport header at `t`: ports for UDP and TCP, the identifier for echo
// requests.
bool quotedTransportPasses(const ProbeFilter& probes, std::span<const uint8_t> b, size_t t) {
  // An empty optional equals no number, so a quote cut before the field fails here. UDP and TCP
  // need just the first 4 quoted transport bytes, echo needs 6.
  if (probes.Protocol == ProbeProtocol::kICMPEcho) return u16(b, t + 4) == probes.EchoID;
  if (u16(b, t + 2) != probes.Target.Port()) return false;
  return probes.SrcPort == 0 || u16(b, t) == probes.SrcPort;
}

bool icmpPasses(const ProbeFilter& probes, std::span<const uint8_t> b, bool v6) {
  const uint8_t proto = quotedProtocol(probes.Protocol, v6);
  // Comes before the family check because a spec without a known probe protocol need not have a
  // target at all.
  if (proto == 0) return true;
  const IPAddr target = probes.Target.Addr().Unmap();
  if (v6 != target.Is6()) return false;
  const bool echo = probes.Protocol == ProbeProtocol::kICMPEcho;
  if (!v6) {
    const auto h = ihl(b, 0);
    if (!h) return false;
    const auto type = u8(b, *h);
    if (!type) return false;
    if (isErrorV4(*type)) {
      // The quoted packet follows the 8-byte ICMP header. With a 20-byte outer header q is 28, so
      // the quoted protocol is at 37, the quoted destination at 44 and, with no quoted options,
      // the transport header at 48.
      const size_t q = *h + 8;
      if (u8(b, q + 9) != proto || !addrAt(b, q + 16, target)) return false;
      const auto qh = ihl(b, q);
      return qh && quotedTransportPasses(probes, b, q + *qh);
    }
    // An echo reply quotes nothing, so the target is compared with the outer header's source
    // address instead of a quoted destination.
    return echo && *type == kEchoReplyV4 && addrAt(b, 12, target) &&
           u16(b, *h + 4) == probes.EchoID;
  }
  const auto type = u8(b, kIPv6Header);
  if (!type) return false;
  if (isErrorV6(*type)) {
    // The same walk with fixed header sizes: q is 48, the quoted next header is at 54, the quoted
    // destination at 72 and the transport header at 88.
    const size_t q = kIPv6Header + 8;
    if (u8(b, q + 6) != proto || !addrAt(b, q + 24, target)) return false;
    return quotedTransportPasses(probes, b, q + kIPv6Header);
  }
  return echo && *type == kEchoReplyV6 && u16(b, kIPv6Header + 4) == probes.EchoID &&
         addrAt(b, 8, target);
}

// Segments from `from` to `to`, each address and port checked as far as it is set.
bool tcpPasses(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> b, bool v6) {
  // Offsets of the source and destination address in the IP header: 8 and 24 for IPv6, 12 and 16
  // for IPv4.
  const std::pair<const AddrPort*, size_t> ends[] = {{&from, v6 ? 8u : 12u}, {&to, v6 ? 24u : 16u}};
  for (const auto& [end, off] : ends) {
    if (!end->Addr().IsValid()) continue;
    const IPAddr ip = end->Addr().Unmap();
    if (ip.Is6() != v6 || !addrAt(b, off, ip)) return false;
  }
  // Returning before the header length is read lets a filter without endpoints pass a frame of any
  // length.
  if (from.Port() == 0 && to.Port() == 0) return true;
  const auto h = v6 ? std::optional<size_t>(kIPv6Header) : ihl(b, 0);
  if (!h) return false;
  if (from.Port() != 0 && u16(b, *h) != from.Port()) return false;
  return to.Port() == 0 || u16(b, *h + 2) == to.Port();
}

bool isTCP(RawSocketKind k) { return k == RawSocketKind::kTCPv4 || k == RawSocketKind::kTCPv6; }

Error wrongFamily(const IPAddr& ip, std::string_view what, bool v6) {
  return errors::New(fmt::format("packet filter: {} {} is not an {} address", what, ip.String(),
                                 v6 ? "IPv6" : "IPv4"));
}

// An IPv4 address fills the first 4 bytes and leaves 12 zeros. The overload below lays out frame
// bytes the same way, which is what makes a spec's key equal a frame's key.
std::array<uint8_t, 16> addrBytes(const IPAddr& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.Is4()) {
    const auto a = ip.As4();
    std::copy(a.begin(), a.end(), out.begin());
  } else {
    out = ip.As16();
  }
  return out;
}
// Does no bounds check: the caller must have made sure that `off + n` lies within the frame, and
// `n` may be at most 16.
std::array<uint8_t, 16> addrBytes(std::span<const uint8_t> b, size_t off, size_t n) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), b.data() + off, n);
  return out;
}

}  // namespace

bool FilterPassesTCP(const PacketFilterSpec& spec) {
  return spec.FilterType != PacketFilterType::FilterTypeICMP &&
         spec.FilterType != PacketFilterType::FilterTypeUDP;
}

bool FramePasses(const PacketFilterSpec& spec, RawSocketKind kind, std::span<const uint8_t> frame) {
  if (!knownType(spec.FilterType)) return true;
  if (isTCP(kind)) {
    if (!FilterPassesTCP(spec)) return false;
    // For a SYN-ACK filter the local end stays unset, so FilterConfig.Dst is ignored even when the
    // spec fills it in.
    const AddrPort to =
        spec.FilterType == PacketFilterType::FilterTypeTCP ? spec.FilterConfig.Dst : AddrPort();
    return tcpPasses(spec.FilterConfig.Src, to, frame, kind == RawSocketKind::kTCPv6);
  }
  return icmpPasses(spec.Probes, frame, kind == RawSocketKind::kICMPv6);
}

size_t FrameRouter::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the key's fields.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ULL;
  };
  // Covers the fields that Key's equality compares; the port goes in as two bytes so that both
  // halves count.
  mix(static_cast<uint8_t>(k.kind));
  mix(k.protocol);
  mix(static_cast<uint8_t>(k.port >> 8));
  mix(static_cast<uint8_t>(k.port));
  for (uint8_t b : k.addr) mix(b);
  return static_cast<size_t>(h);
}

// Gives the run one place per socket kind it listens on: a key or a catch-all entry. A key may be
// looser than the spec, since Route checks the spec afterwards, but never stricter, or answers
// would be lost. The probe target's port, for one, is left out of the key.
void FrameRouter::keysOf(const PacketFilterSpec& spec, bool ipv6, Entry& e) {
  const RawSocketKind icmpKind = ipv6 ? RawSocketKind::kICMPv6 : RawSocketKind::kICMPv4;
  const RawSocketKind tcpKind = ipv6 ? RawSocketKind::kTCPv6 : RawSocketKind::kTCPv4;
  if (!knownType(spec.FilterType)) {
    e.everything.push_back(icmpKind);
    e.everything.push_back(tcpKind);
    e.tcp = true;
    return;
  }
  const ProbeFilter& probes = spec.Probes;
  if (const uint8_t proto = quotedProtocol(probes.Protocol, ipv6); proto == 0) {
    e.everything.push_back(icmpKind);
  } else {
    // A SrcPort of 0 files the run under "any port", which is how candidates finds it for every
    // quoted port.
    const uint16_t port =
        probes.Protocol == ProbeProtocol::kICMPEcho ? probes.EchoID : probes.SrcPort;
    e.keys.push_back({icmpKind, proto, port, addrBytes(probes.Target.Addr().Unmap())});
  }
  if (!FilterPassesTCP(spec)) return;
  e.tcp = true;
  const AddrPort& from = spec.FilterConfig.Src;
  // The key needs the sender's address, so without one the run has to look at each TCP frame.
  if (!from.Addr().IsValid()) {
    e.everything.push_back(tcpKind);
    return;
  }
  const uint16_t local =
      spec.FilterType == PacketFilterType::FilterTypeTCP ? spec.FilterConfig.Dst.Port() : 0;
  e.keys.push_back({tcpKind, kProtoTCP, local, addrBytes(from.Addr().Unmap())});
}

Result<void> FrameRouter::Set(RunID run, bool ipv6, const PacketFilterSpec& spec) {
  if (knownType(spec.FilterType)) {
    // Checks only the addresses that keysOf and FramePasses will use, and does so before anything
    // is changed, so a refusal leaves the earlier filing in place.
    if (quotedProtocol(spec.Probes.Protocol, ipv6) != 0) {
      const IPAddr target = spec.Probes.Target.Addr().Unmap();
      if (ipv6 != target.Is6()) return Fail(wrongFamily(target, "probe target", ipv6));
    }
    if (FilterPassesTCP(spec)) {
      const bool too = spec.FilterType == PacketFilterType::FilterTypeTCP;
      for (const AddrPort* end : {&spec.FilterConfig.Src, too ? &spec.FilterConfig.Dst : nullptr}) {
        if (end == nullptr || !end->Addr().IsValid()) continue;
        const IPAddr ip = end->Addr().Unmap();
        if (ip.Is6() != ipv6) return Fail(wrongFamily(ip, "TCP endpoint", ipv6));
      }
    }
  }
  Entry e{.spec = spec, .ipv6 = ipv6, .keys = {}, .everything = {}, .tcp = false};
  keysOf(spec, ipv6, e);
  // Needed when the run is already filed: emplace would keep the old entry, and the old keys would
  // stay in the index. The lists are filled before `e` is moved into runs_.
  Remove(run);
  for (const Key& k : e.keys) index_[k].push_back(run);
  for (RawSocketKind k : e.everything) everything_[static_cast<size_t>(k)].push_back(run);
  if (e.tcp) ++tcpRuns_[ipv6 ? 1 : 0];
  runs_.emplace(run, std::move(e));
  return {};
}

// Undoes exactly what Set filed, working from the entry's stored keys. Emptied index lists are
// erased so that index_ does not grow with ports no longer in use.
void FrameRouter::unfile(RunID run, const Entry& e) {
  auto drop = [run](std::vector<RunID>& v) { std::erase(v, run); };
  for (const Key& k : e.keys) {
    auto it = index_.find(k);
    if (it == index_.end()) continue;
    drop(it->second);
    if (it->second.empty()) index_.erase(it);
  }
  for (RawSocketKind k : e.everything) drop(everything_[static_cast<size_t>(k)]);
  if (e.tcp) --tcpRuns_[e.ipv6 ? 1 : 0];
}

void FrameRouter::Remove(RunID run) {
  auto it = runs_.find(run);
  if (it == runs_.end()) return;
  // Must precede the erase, as unfile reads the entry through a reference. An unknown run returns
  // above, which Set relies on for a first filing.
  unfile(run, it->second);
  runs_.erase(it);
}

void FrameRouter::candidates(const Key& k, std::vector<RunID>& out) const {
  if (auto it = index_.find(k); it != index_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // With port 0 the first lookup already was the "any" lookup. Otherwise a frame for port 40000
  // collects the runs filed under 40000 and then those under 0.
  if (k.port == 0) return;
  Key any = k;
  any.port = 0;
  if (auto it = index_.find(any); it != index_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

void FrameRouter::Route(RawSocketKind kind, std::span<const uint8_t> b,
                        std::vector<RunID>& out) const {
  // The candidates go into `out` behind what it holds, so that a frame allocates nothing
  // once the caller's vector has grown; they are then sorted, made unique and checked there.
  const size_t first = out.size();
  std::vector<RunID>& found = out;
  const auto& all = everything_[static_cast<size_t>(kind)];
  found.insert(found.end(), all.begin(), all.end());
  if (kind == RawSocketKind::kTCPv4) {
    const auto h = ihl(b, 0);
    // The header length comes from the frame itself, so a successful port read does not prove that
    // bytes 12 to 15 exist; addrBytes needs the explicit size check.
    if (h && b.size() >= 20) {
      if (auto port = u16(b, *h + 2)) {
        candidates({kind, kProtoTCP, *port, addrBytes(b, 12, 4)}, found);
      }
    }
  } else if (kind == RawSocketKind::kTCPv6) {
    // Reading the port at 42 proves at least 44 bytes, which covers the address at 8 to 23.
    if (auto port = u16(b, kIPv6Header + 2)) {
      candidates({kind, kProtoTCP, *port, addrBytes(b, 8, 16)}, found);
    }
  } else if (kind == RawSocketKind::kICMPv4) {
    const auto h = ihl(b, 0);
    const auto type = h ? u8(b, *h) : std::nullopt;
    if (type && isErrorV4(*type)) {
      const size_t q = *h + 8;
      const auto proto = u8(b, q + 9);
      const auto qh = ihl(b, q);
      if (proto && qh && q + 20 <= b.size()) {
        const size_t t = q + *qh;
        // Picks the field keysOf filed: the identifier at offset 4 for a quoted echo, the source
        // port at offset 0 otherwise. A quoted UDP probe from port 40000 gives protocol 17, port
        // 40000 and the quoted destination.
        if (auto port = u16(b, *proto == kProtoICMP ? t + 4 : t)) {
          candidates({kind, *proto, *port, addrBytes(b, q + 16, 4)}, found);
        }
      }
    } else if (type == kEchoReplyV4 && b.size() >= 20) {
      // `*h` can be read here because `type` has a value only when `h` has one.
      if (auto id = u16(b, *h + 4)) candidates({kind, kProtoICMP, *id, addrBytes(b, 12, 4)}, found);
    }
  } else {
    const auto type = u8(b, kIPv6Header);
    if (type && isErrorV6(*type)) {
      const size_t q = kIPv6Header + 8;
      const auto proto = u8(b, q + 6);
      const size_t t = q + kIPv6Header;
      if (proto && q + 40 <= b.size()) {
        if (auto port = u16(b, *proto == kProtoICMPv6 ? t + 4 : t)) {
          candidates({kind, *proto, *port, addrBytes(b, q + 24, 16)}, found);
        }
      }
    } else if (type == kEchoReplyV6) {
      if (auto id = u16(b, kIPv6Header + 4)) {
        candidates({kind, kProtoICMPv6, *id, addrBytes(b, 8, 16)}, found);
      }
    }
  }
  // Taken only now because the inserts above may reallocate the vector; the index `first` survives
  // that, an iterator would not. The erases below happen behind it and leave it valid.
  const auto from = found.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(from, found.end());
  found.erase(std::unique(from, found.end()), found.end());
  // Drops runs that share the key but differ in what it omits, such as the remote port of a TCP
  // segment. What remains is in ascending run order.
  found.erase(std::remove_if(from, found.end(),
                             [&](RunID id) {
                               auto it = runs_.find(id);
                               return it == runs_.end() || !FramePasses(it->second.spec, kind, b);
                             }),
              found.end());
}

}  // namespace trelvik::packets
