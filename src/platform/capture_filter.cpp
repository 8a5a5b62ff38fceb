/*
 * Decodes fixed-size filter records and applies them to IP packets in two ways: a direct matcher
 * and a generator of classic BPF code. ParseDataFilter checks ranges and address families once,
 * and both consumers rely on that without testing again. Both skip discard and impossible records,
 * derive the local end of a packet from its direction, then compare protocol, addresses, ports and
 * interface. The generated program starts with a prologue that stores direction and link protocol
 * in scratch memory, followed by independent blocks per record, family and direction. A rule
 * changed in the matcher must also change in EmitBlock, or the two verdicts drift apart.
 */
#include "platform/capture_filter.h"

#include <linux/if_packet.h>

#include <cstring>

#include "platform/win32.h"

namespace trelvik::platform {
namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
// A BPF program returns how many bytes to keep. 0x40000 is 262144, above the 65535 bytes an IPv4
// total length can express, so an accepted packet is not cut.
constexpr std::uint32_t kAcceptWhole = 0x40000;
constexpr std::uint64_t kIPv6Mask = ~std::uint64_t{0};

// Scratch memory of the program: the direction (0 inbound, 1 outbound) and the
// link protocol, loaded once by the prologue.
constexpr std::uint32_t kMemDirection = 0;
constexpr std::uint32_t kMemEthertype = 1;

// Little-endian whatever the host's order: byte 7 is taken first and ends up highest. The bytes 17
// 00 00 00 7C 5A 00 00 give 0x00005A7C00000017. The caller must guarantee eight bytes from off.
std::uint64_t LoadU64(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}

std::uint16_t BE16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

// Gives the same value as a BPF word load, which also converts from network order, so results can
// serve as constants in the program.
std::uint32_t BE32(std::span<const std::uint8_t> b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
}

// The 40 bytes hold the family at 0, the IPv4 address at 8, the IPv6 address at 16 and the mask at
// 32; bytes 12 to 15 are not read. Both addresses are copied whatever the family is.
Result<FilterAddress> ParseAddress(std::span<const std::uint8_t> b) {
  FilterAddress a;
  a.af = LoadU64(b, 0);
  std::memcpy(a.v4.data(), b.data() + 8, 4);
  std::memcpy(a.v6.data(), b.data() + 16, 16);
  a.mask = LoadU64(b, 32);
  if (a.af != kAfUnspec && a.af != kAfInet && a.af != kAfInet6) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  // Later code narrows the mask to 32 bits, where 0x1FFFFFFFF would turn into an exact match.
  if (a.af == kAfInet && a.mask > 0xFFFFFFFFULL) return Fail(Err(ERROR_INVALID_PARAMETER));
  // A zero mask stays legal and means that the address does not restrict.
  if (a.af == kAfInet6 && a.mask != 0 && a.mask != kIPv6Mask) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  return a;
}

bool IsPortProtocol(std::uint8_t p) { return p == kProtoTCP || p == kProtoUDP; }

bool NeedsPorts(const DataFilter& f) { return f.localPort != 0 || f.remotePort != 0; }

// A record with ports but a protocol that has none can never match.
bool Impossible(const DataFilter& f) {
  // Protocol 0 is not impossible: the ports then limit the record to TCP and UDP packets, which is
  // decided per packet.
  return NeedsPorts(f) && f.protocol != 0 && !IsPortProtocol(f.protocol);
}

// True when the local/remote sides matter, so inbound and outbound packets are checked
// with the two ends swapped.
bool SidesMatter(const DataFilter& f) {
  return f.local.Restricts() || f.remote.Restricts() || NeedsPorts(f);
}

// The caller has already matched the record's family to the packet's and checked that the fixed
// header is present, so v4 alone picks the address and the reads stay in bounds.
bool AddressMatches(const FilterAddress& a, bool v4, std::span<const std::uint8_t> p,
                    std::size_t off) {
  if (!a.Restricts()) return true;
  if (v4) {
    std::uint32_t mask = static_cast<std::uint32_t>(a.mask);
    return (BE32(p, off) & mask) == (BE32(a.v4, 0) & mask);
  }
  return std::memcmp(p.data() + off, a.v6.data(), 16) == 0;
}

// A tiny assembler with forward labels; classic BPF only jumps forward.
class Assembler {
 public:
  static constexpr int kNext = -1;  // fall through to the next instruction

  // Labels are indexes counted from 0, so kNext cannot be mistaken for one. A label that a jump
  // uses must be bound before Finish runs.
  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Bind(int label) { labels_[static_cast<std::size_t>(label)] = static_cast<int>(ins_.size()); }
  void Stmt(std::uint16_t code, std::uint32_t k) { ins_.push_back({code, k, kNext, kNext, kNext}); }
  void Jump(std::uint16_t code, std::uint32_t k, int jt, int jf) {
    ins_.push_back({code, k, jt, jf, kNext});
  }
  void Always(int label) { ins_.push_back({BPF_JMP | BPF_JA, 0, kNext, kNext, label}); }

  // Resolves labels in a second pass, since a forward jump is emitted before its target's position
  // is known. Each Ins becomes exactly one sock_filter, so positions in ins_ are positions in the
  // program.
  std::vector<sock_filter> Finish() const {
    std::vector<sock_filter> out;
    out.reserve(ins_.size());
    for (std::size_t i = 0; i < ins_.size(); ++i) {
      const Ins& in = ins_[i];
      sock_filter f{in.code, 0, 0, in.k};
      if (in.ja != kNext) {
        f.k = Offset(i, in.ja);
      } else {
        f.jt = static_cast<std::uint8_t>(in.jt == kNext ? 0 : Offset(i, in.jt));
        f.jf = static_cast<std::uint8_t>(in.jf == kNext ? 0 : Offset(i, in.jf));
      }
      out.push_back(f);
    }
    return out;
  }

 private:
  struct Ins {
    std::uint16_t code;
    std::uint32_t k;
    int jt, jf, ja;
  };
  // BPF counts from the instruction after the jump: a jump at 4 to a label bound at 10 gets 5. The
  // subtraction is unsigned, so the target must lie after the jump.
  std::uint32_t Offset(std::size_t from, int label) const {
    // Blocks are short (well under 255 instructions), so conditional offsets fit.
    return static_cast<std::uint32_t>(labels_[static_cast<std::size_t>(label)]) -
           static_cast<std::uint32_t>(from + 1);
  }
  std::vector<Ins> ins_;
  std::vector<int> labels_;
};

constexpr std::uint16_t kLdW = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t kLdH = BPF_LD | BPF_H | BPF_ABS;
constexpr std::uint16_t kLdB = BPF_LD | BPF_B | BPF_ABS;
constexpr std::uint16_t kLdHInd = BPF_LD | BPF_H | BPF_IND;
constexpr std::uint16_t kLdLen = BPF_LD | BPF_W | BPF_LEN;
constexpr std::uint16_t kLdImm = BPF_LD | BPF_IMM;
constexpr std::uint16_t kLdMem = BPF_LD | BPF_MEM;
constexpr std::uint16_t kLdxMsh = BPF_LDX | BPF_B | BPF_MSH;
constexpr std::uint16_t kSt = BPF_ST;
constexpr std::uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t kJge = BPF_JMP | BPF_JGE | BPF_K;
constexpr std::uint16_t kJgeX = BPF_JMP | BPF_JGE | BPF_X;
constexpr std::uint16_t kJset = BPF_JMP | BPF_JSET | BPF_K;
constexpr std::uint16_t kRet = BPF_RET | BPF_K;
// These offsets are negative; cast to unsigned, they make the kernel load packet metadata instead
// of packet bytes.
constexpr std::uint32_t kAdPktType = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);
constexpr std::uint32_t kAdIfindex = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX);
constexpr std::uint32_t kAdProtocol = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);

// One check sequence: the packet is of family `v4`, seen in direction `dir` (-1: either,
// only when the sides do not matter). Falls through to the next block on mismatch.
void EmitBlock(Assembler& a, const DataFilter& f, bool v4, int dir) {
  // Failed tests jump to next, which is bound after the block's final return, so a mismatch goes
  // on to the following block and not to a drop.
  const int next = a.NewLabel();
  const int no = next;
  const int yes = Assembler::kNext;
  a.Stmt(kLdMem, kMemEthertype);
  a.Jump(kJeq, v4 ? kEtherIPv4 : kEtherIPv6, yes, no);
  // A load past the end of the packet ends a BPF program with 0, so the length is tested before
  // the header is read.
  a.Stmt(kLdLen, 0);
  a.Jump(kJge, v4 ? 20 : 40, yes, no);
  if (dir >= 0) {
    a.Stmt(kLdMem, kMemDirection);
    a.Jump(kJeq, static_cast<std::uint32_t>(dir), yes, no);
  }
  const std::uint32_t protoOff = v4 ? 9 : 6;
  if (f.protocol != 0) {
    a.Stmt(kLdB, protoOff);
    a.Jump(kJeq, f.protocol, yes, no);
  }
  const bool inbound = dir != 1;
  const std::uint32_t srcOff = v4 ? 12 : 8;
  const std::uint32_t dstOff = v4 ? 16 : 24;
  auto emitAddress = [&](const FilterAddress& addr, std::uint32_t off) {
    if (!addr.Restricts()) return;
    if (v4) {
      const std::uint32_t mask = static_cast<std::uint32_t>(addr.mask);
      a.Stmt(kLdW, off);
      if (mask != 0xFFFFFFFFu) a.Stmt(BPF_ALU | BPF_AND | BPF_K, mask);
      a.Jump(kJeq, BE32(addr.v4, 0) & mask, yes, no);
    } else {
      for (std::uint32_t i = 0; i < 4; ++i) {
        a.Stmt(kLdW, off + 4 * i);
        a.Jump(kJeq, BE32(addr.v6, 4 * i), yes, no);
      }
    }
  };
  emitAddress(f.local, inbound ? dstOff : srcOff);
  emitAddress(f.remote, inbound ? srcOff : dstOff);
  if (NeedsPorts(f)) {
    if (f.protocol == 0) {
      const int portProto = a.NewLabel();
      a.Stmt(kLdB, protoOff);
      // TCP jumps over the UDP test; other values fall into it, and only UDP gets past.
      a.Jump(kJeq, kProtoTCP, portProto, yes);
      a.Jump(kJeq, kProtoUDP, yes, no);
      a.Bind(portProto);
    }
    const std::uint32_t localPortOff = inbound ? 2 : 0;
    const std::uint32_t remotePortOff = inbound ? 0 : 2;
    if (v4) {
      // Only a first fragment carries the ports.
      a.Stmt(kLdH, 6);
      a.Jump(kJset, 0x1FFF, no, yes);
      // The transport header must lie within the packet: 4*IHL + 4 <= length.
      a.Stmt(kLdxMsh, 0);
      // The sum has to pass through A, the register that does arithmetic. For a 20-byte header X
      // becomes 24, so a 22-byte packet leaves for the next block, where a record without ports
      // may still accept it.
      a.Stmt(BPF_MISC | BPF_TXA, 0);
      a.Stmt(BPF_ALU | BPF_ADD | BPF_K, 4);
      a.Stmt(BPF_MISC | BPF_TAX, 0);
      a.Stmt(kLdLen, 0);
      a.Jump(kJgeX, 0, yes, no);
      // X was overwritten by the sum, so the header length is loaded again as the base of the
      // indexed loads: 20 + 2 is the destination port, the local one for an inbound packet.
      a.Stmt(kLdxMsh, 0);
      if (f.localPort != 0) {
        a.Stmt(kLdHInd, localPortOff);
        a.Jump(kJeq, f.localPort, yes, no);
      }
      if (f.remotePort != 0) {
        a.Stmt(kLdHInd, remotePortOff);
        a.Jump(kJeq, f.remotePort, yes, no);
      }
    } else {
      a.Stmt(kLdLen, 0);
      a.Jump(kJge, 44, yes, no);
      if (f.localPort != 0) {
        a.Stmt(kLdH, 40 + localPortOff);
        a.Jump(kJeq, f.localPort, yes, no);
      }
      if (f.remotePort != 0) {
        a.Stmt(kLdH, 40 + remotePortOff);
        a.Jump(kJeq, f.remotePort, yes, no);
      }
    }
  }
  if (f.ifindex != 0) {
    a.Stmt(kLdW, kAdIfindex);
    a.Jump(kJeq, f.ifindex, yes, no);
  }
  a.Stmt(kRet, kAcceptWhole);
  a.Bind(next);
}

}  // namespace

std::uint64_t DataFilter::Family() const {
  // The record's own family wins, then the local end's, then the remote end's. ParseDataFilter
  // uses this order to find ends that disagree.
  if (af != kAfUnspec) return af;
  if (local.af != kAfUnspec) return local.af;
  return remote.af;
}

Result<DataFilter> ParseDataFilter(std::span<const std::uint8_t> r) {
  if (r.size() != kFilterDefinitionSize) return Fail(Err(ERROR_INVALID_PARAMETER));
  if (LoadU64(r, 0) != kFilterVersion || LoadU64(r, 8) != kFilterDefinitionSize) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  DataFilter f;
  f.layer = LoadU64(r, 16);
  f.af = LoadU64(r, 24);
  if (f.af != kAfUnspec && f.af != kAfInet && f.af != kAfInet6) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  auto local = ParseAddress(r.subspan(32, 40));
  if (!local) return Fail(local.error());
  auto remote = ParseAddress(r.subspan(72, 40));
  if (!remote) return Fail(remote.error());
  f.local = *local;
  f.remote = *remote;
  for (std::uint64_t addrAf : {f.local.af, f.remote.af}) {
    // With af 0, a local IPv4 and a remote IPv6 address, Family() is 2 from the local end and the
    // remote end's 23 is refused.
    if (addrAf != kAfUnspec && f.Family() != addrAf) return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  const std::uint64_t localPort = LoadU64(r, 112);
  const std::uint64_t remotePort = LoadU64(r, 120);
  const std::uint64_t protocol = LoadU64(r, 128);
  const std::uint64_t direction = LoadU64(r, 136);
  const std::uint64_t ifindex = LoadU64(r, 144);
  const std::uint64_t discard = LoadU64(r, 152);
  // Checked on the full 64 bits before narrowing: a port of 65536 would become 0 and so mean no
  // restriction.
  if (localPort > 0xFFFF || remotePort > 0xFFFF || protocol > 0xFF || direction > 2 ||
      ifindex > 0xFFFFFFFFULL || discard > 1) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  f.localPort = static_cast<std::uint16_t>(localPort);
  f.remotePort = static_cast<std::uint16_t>(remotePort);
  f.protocol = static_cast<std::uint8_t>(protocol);
  f.direction = static_cast<std::uint8_t>(direction);
  f.ifindex = static_cast<std::uint32_t>(ifindex);
  f.discard = discard == 1;
  return f;
}

std::optional<std::size_t> MatchDataFilters(std::span<const DataFilter> filters,
                                            std::span<const std::uint8_t> p, std::size_t length,
                                            const PacketInfo& info, const CaptureContext& ctx) {
  if (info.pktType == PACKET_OTHERHOST) return std::nullopt;
  const bool outbound = info.pktType == PACKET_OUTGOING;
  if (outbound && ctx.loopbackIfindex != 0 && info.ifindex == ctx.loopbackIfindex) {
    return std::nullopt;
  }
  bool v4;
  if (info.ethertype == kEtherIPv4) {
    v4 = true;
  } else if (info.ethertype == kEtherIPv6) {
    v4 = false;
  } else {
    return std::nullopt;
  }
  const std::size_t fixed = v4 ? 20 : 40;
  if (length < fixed || p.size() < fixed) return std::nullopt;
  const std::uint8_t proto = p[v4 ? 9 : 6];
  const std::size_t srcOff = v4 ? 12 : 8;
  const std::size_t dstOff = v4 ? 16 : 24;
  const std::size_t localOff = outbound ? srcOff : dstOff;
  const std::size_t remoteOff = outbound ? dstOff : srcOff;

  for (std::size_t i = 0; i < filters.size(); ++i) {
    const DataFilter& f = filters[i];
    if (f.discard || Impossible(f)) continue;
    const std::uint64_t fam = f.Family();
    if (fam != kAfUnspec && fam != (v4 ? kAfInet : kAfInet6)) continue;
    if (f.direction == 1 && outbound) continue;
    if (f.direction == 2 && !outbound) continue;
    if (f.protocol != 0 && proto != f.protocol) continue;
    if (!AddressMatches(f.local, v4, p, localOff)) continue;
    if (!AddressMatches(f.remote, v4, p, remoteOff)) continue;
    if (NeedsPorts(f)) {
      if (!IsPortProtocol(proto)) continue;
      std::size_t off = 40;
      if (v4) {
        if ((BE16(p, 6) & 0x1FFF) != 0) continue;
        // The low four bits of the first byte count 32-bit words: 5 gives 20 bytes, 6 gives 24 and
        // moves the ports by four.
        off = 4 * static_cast<std::size_t>(p[0] & 0x0F);
      }
      // The test on length mirrors the program's; the one on p.size() keeps the reads inside the
      // bytes at hand.
      if (off + 4 > length || off + 4 > p.size()) continue;
      const std::uint16_t src = BE16(p, off);
      const std::uint16_t dst = BE16(p, off + 2);
      const std::uint16_t localPort = outbound ? src : dst;
      const std::uint16_t remotePort = outbound ? dst : src;
      if (f.localPort != 0 && localPort != f.localPort) continue;
      if (f.remotePort != 0 && remotePort != f.remotePort) continue;
    }
    if (f.ifindex != 0 && info.ifindex != f.ifindex) continue;
    return i;
  }
  return std::nullopt;
}

std::vector<sock_filter> BuildCaptureProgram(std::span<const DataFilter> filters,
                                             const CaptureContext& ctx) {
  Assembler a;
  const int drop = a.NewLabel();
  const int out = a.NewLabel();
  const int common = a.NewLabel();
  const int yes = Assembler::kNext;
  // The kernel's checker wants every scratch word stored on every path before it is
  // loaded, and it does not treat a return as the end of a path: store first, branch after.
  a.Stmt(kLdImm, 0);
  a.Stmt(kSt, kMemDirection);
  a.Stmt(kLdW, kAdPktType);
  // A type that is neither of these two is inbound and keeps the 0 stored above.
  a.Jump(kJeq, PACKET_OTHERHOST, drop, yes);
  a.Jump(kJeq, PACKET_OUTGOING, out, yes);
  a.Always(common);
  a.Bind(out);
  if (ctx.loopbackIfindex != 0) {
    a.Stmt(kLdW, kAdIfindex);
    a.Jump(kJeq, ctx.loopbackIfindex, drop, yes);
  }
  a.Stmt(kLdImm, 1);
  a.Stmt(kSt, kMemDirection);
  a.Always(common);
  a.Bind(drop);
  a.Stmt(kRet, 0);
  a.Bind(common);
  // The kernel supplies this value in host order, so it compares directly with kEtherIPv4 and
  // kEtherIPv6.
  a.Stmt(kLdW, kAdProtocol);
  a.Stmt(kSt, kMemEthertype);

  for (const DataFilter& f : filters) {
    if (f.discard || Impossible(f)) continue;
    const std::uint64_t fam = f.Family();
    for (bool v4 : {true, false}) {
      if (fam == kAfInet && !v4) continue;
      if (fam == kAfInet6 && v4) continue;
      if (!SidesMatter(f)) {
        // Direction 0, 1 or 2 becomes -1, 0 or 1. One block is enough, as there are no ends to
        // swap.
        EmitBlock(a, f, v4, f.direction == 0 ? -1 : f.direction - 1);
        continue;
      }
      // A record with a port but no family or direction gives four blocks, two families times two
      // directions. Their order does not alter the verdict, since they accept with the same value.
      for (int dir : {0, 1}) {
        if (f.direction == 1 && dir != 0) continue;
        if (f.direction == 2 && dir != 1) continue;
        EmitBlock(a, f, v4, dir);
      }
    }
  }
  // Reached when no block accepted. Without any block it follows the prologue directly, so an
  // empty list drops everything.
  a.Stmt(kRet, 0);
  return a.Finish();
}

std::vector<sock_filter> DropAllProgram() { return {sock_filter{BPF_RET | BPF_K, 0, 0, 0}}; }

}  // namespace trelvik::platform
