#include "packets/raw_filter.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace trelvik::packets {
namespace {

constexpr uint16_t kLdW = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kLdH = BPF_LD | BPF_H | BPF_ABS;
constexpr uint16_t kLdB = BPF_LD | BPF_B | BPF_ABS;
constexpr uint16_t kLdWInd = BPF_LD | BPF_W | BPF_IND;
constexpr uint16_t kLdHInd = BPF_LD | BPF_H | BPF_IND;
constexpr uint16_t kLdBInd = BPF_LD | BPF_B | BPF_IND;
constexpr uint16_t kLdxMsh = BPF_LDX | BPF_B | BPF_MSH;
constexpr uint16_t kAndK = BPF_ALU | BPF_AND | BPF_K;
constexpr uint16_t kLshK = BPF_ALU | BPF_LSH | BPF_K;
constexpr uint16_t kAddX = BPF_ALU | BPF_ADD | BPF_X;
constexpr uint16_t kTax = BPF_MISC | BPF_TAX;
constexpr uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kRet = BPF_RET | BPF_K;

// Where the IPv6 header of a frame on a raw ICMPv6 socket lies for the program.
constexpr uint32_t kNetOff = static_cast<uint32_t>(SKF_NET_OFF);

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;

// The error types that quote the packet they are about, and the echo replies.
constexpr std::array<uint32_t, 3> kErrorsV4 = {3, 11, 12};
constexpr std::array<uint32_t, 4> kErrorsV6 = {1, 2, 3, 4};
constexpr uint32_t kEchoReplyV4 = 0;
constexpr uint32_t kEchoReplyV6 = 129;

// Builds a program with forward labels (classic BPF jumps only forward). A conditional
// jump goes to a label or falls through to the next instruction.
class Assembler {
 public:
  static constexpr int kNext = -1;

  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Bind(int label) { labels_[static_cast<size_t>(label)] = static_cast<int>(ins_.size()); }
  void Stmt(uint16_t code, uint32_t k) { ins_.push_back({code, k, kNext, kNext}); }
  void Jeq(uint32_t k, int jt, int jf) { ins_.push_back({kJeq, k, jt, jf}); }
  // Falls through when the accumulator equals `k`, else goes to `otherwise`.
  void Expect(uint32_t k, int otherwise) { Jeq(k, kNext, otherwise); }

  std::vector<sock_filter> Finish() const {
    std::vector<sock_filter> out;
    out.reserve(ins_.size());
    for (size_t i = 0; i < ins_.size(); ++i) {
      const Ins& in = ins_[i];
      out.push_back(sock_filter{in.code, offset(i, in.jt), offset(i, in.jf), in.k});
    }
    return out;
  }

 private:
  struct Ins {
    uint16_t code;
    uint32_t k;
    int jt, jf;
  };
  // The programs are a few dozen instructions, so every offset fits its byte.
  uint8_t offset(size_t from, int label) const {
    if (label == kNext) return 0;
    return static_cast<uint8_t>(labels_[static_cast<size_t>(label)] - static_cast<int>(from) - 1);
  }
  std::vector<Ins> ins_;
  std::vector<int> labels_;
};

uint32_t word(const std::array<uint8_t, 16>& b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

uint32_t word4(const IPAddr& ip) {
  const auto b = ip.As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::vector<sock_filter> passAll() { return {sock_filter{kRet, 0, 0, kRawFilterPass}}; }

Error wrongFamily(const IPAddr& ip, std::string_view what, RawSocketKind kind) {
  return errors::New(fmt::format("packet filter: {} {} is not an {} address", what, ip.String(),
                                 kind == RawSocketKind::kICMPv6 ? "IPv6" : "IPv4"));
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

// Checks of the quoted transport header once the index register points `base` bytes
// before it: ports for UDP and TCP, the identifier for echo requests.
void emitQuotedTransport(Assembler& a, const ProbeFilter& probes, uint16_t ldH, uint32_t base,
                         int drop) {
  if (probes.Protocol == ProbeProtocol::kICMPEcho) {
    a.Stmt(ldH, base + 4);
    a.Expect(probes.EchoID, drop);
    return;
  }
  a.Stmt(ldH, base + 2);
  a.Expect(probes.Target.Port(), drop);
  if (probes.SrcPort != 0) {
    a.Stmt(ldH, base);
    a.Expect(probes.SrcPort, drop);
  }
}

// The frame starts with the IPv4 header; the ICMP message follows it, and in an error the
// quoted IPv4 header 8 bytes into the message.
std::vector<sock_filter> icmpV4Program(const ProbeFilter& probes, const IPAddr& target) {
  Assembler a;
  const int error = a.NewLabel();
  const int reply = a.NewLabel();
  const int drop = a.NewLabel();
  const bool echo = probes.Protocol == ProbeProtocol::kICMPEcho;
  a.Stmt(kLdxMsh, 0);  // X: the IPv4 header's length
  a.Stmt(kLdBInd, 0);  // the ICMP type
  for (uint32_t t : kErrorsV4) a.Jeq(t, error, Assembler::kNext);
  if (echo) a.Jeq(kEchoReplyV4, reply, Assembler::kNext);
  a.Stmt(kRet, 0);

  a.Bind(error);
  a.Stmt(kLdBInd, 8 + 9);  // quoted protocol
  a.Expect(quotedProtocol(probes.Protocol, false), drop);
  a.Stmt(kLdWInd, 8 + 16);  // quoted destination
  a.Expect(word4(target), drop);
  // X: both header lengths, so that the quoted transport header lies at X + 8.
  a.Stmt(kLdBInd, 8);
  a.Stmt(kAndK, 0x0f);
  a.Stmt(kLshK, 2);
  a.Stmt(kAddX, 0);
  a.Stmt(kTax, 0);
  emitQuotedTransport(a, probes, kLdHInd, 8, drop);
  a.Stmt(kRet, kRawFilterPass);

  if (echo) {
    a.Bind(reply);
    a.Stmt(kLdW, 12);  // source
    a.Expect(word4(target), drop);
    a.Stmt(kLdHInd, 4);  // identifier
    a.Expect(probes.EchoID, drop);
    a.Stmt(kRet, kRawFilterPass);
  } else {
    a.Bind(reply);
  }
  a.Bind(drop);
  a.Stmt(kRet, 0);
  return a.Finish();
}

// The frame is the ICMPv6 message alone; an error quotes the probe's IPv6 header 8 bytes
// in (no extension headers: the probes carry none), its transport header at 48. The
// sender of an echo reply is read from the IPv6 header at SKF_NET_OFF.
std::vector<sock_filter> icmpV6Program(const ProbeFilter& probes, const IPAddr& target) {
  Assembler a;
  const int error = a.NewLabel();
  const int reply = a.NewLabel();
  const int drop = a.NewLabel();
  const bool echo = probes.Protocol == ProbeProtocol::kICMPEcho;
  const auto t = target.As16();
  a.Stmt(kLdB, 0);  // the ICMPv6 type
  for (uint32_t type : kErrorsV6) a.Jeq(type, error, Assembler::kNext);
  if (echo) a.Jeq(kEchoReplyV6, reply, Assembler::kNext);
  a.Stmt(kRet, 0);

  a.Bind(error);
  a.Stmt(kLdB, 8 + 6);  // quoted next header
  a.Expect(quotedProtocol(probes.Protocol, true), drop);
  for (uint32_t i = 0; i < 4; ++i) {  // quoted destination
    a.Stmt(kLdW, 8 + 24 + 4 * i);
    a.Expect(word(t, 4 * i), drop);
  }
  emitQuotedTransport(a, probes, kLdH, 48, drop);
  a.Stmt(kRet, kRawFilterPass);

  a.Bind(reply);
  if (echo) {
    a.Stmt(kLdH, 4);  // identifier
    a.Expect(probes.EchoID, drop);
    for (uint32_t i = 0; i < 4; ++i) {  // source
      a.Stmt(kLdW, kNetOff + 8 + 4 * i);
      a.Expect(word(t, 4 * i), drop);
    }
    a.Stmt(kRet, kRawFilterPass);
  }
  a.Bind(drop);
  a.Stmt(kRet, 0);
  return a.Finish();
}

// Segments from `from` to `to`, each address and port checked as far as it is set.
Result<std::vector<sock_filter>> tcpV4Program(const AddrPort& from, const AddrPort& to) {
  Assembler a;
  const int drop = a.NewLabel();
  const std::pair<const AddrPort*, uint32_t> ends[] = {{&from, 12}, {&to, 16}};
  for (const auto& [end, off] : ends) {
    if (!end->Addr().IsValid()) continue;
    const IPAddr ip = end->Addr().Unmap();
    if (!ip.Is4()) return Fail(wrongFamily(ip, "TCP endpoint", RawSocketKind::kTCPv4));
    a.Stmt(kLdW, off);
    a.Expect(word4(ip), drop);
  }
  if (from.Port() != 0 || to.Port() != 0) {
    a.Stmt(kLdxMsh, 0);
    if (from.Port() != 0) {
      a.Stmt(kLdHInd, 0);
      a.Expect(from.Port(), drop);
    }
    if (to.Port() != 0) {
      a.Stmt(kLdHInd, 2);
      a.Expect(to.Port(), drop);
    }
  }
  a.Stmt(kRet, kRawFilterPass);
  a.Bind(drop);
  a.Stmt(kRet, 0);
  return a.Finish();
}

}  // namespace

std::vector<sock_filter> RawDropAllFilter() { return {sock_filter{kRet, 0, 0, 0}}; }

bool FilterPassesTCP(const PacketFilterSpec& spec) {
  return spec.FilterType != PacketFilterType::FilterTypeICMP &&
         spec.FilterType != PacketFilterType::FilterTypeUDP;
}

Result<std::vector<sock_filter>> BuildRawFilter(const PacketFilterSpec& spec, RawSocketKind kind) {
  using enum PacketFilterType;
  const PacketFilterType type = spec.FilterType;
  // A type this source does not know narrows nothing (drivers match every frame anyway).
  if (type != FilterTypeICMP && type != FilterTypeUDP && type != FilterTypeTCP &&
      type != FilterTypeSYNACK) {
    return passAll();
  }
  if (kind == RawSocketKind::kTCPv4) {
    if (!FilterPassesTCP(spec)) return RawDropAllFilter();
    const AddrPort to = type == FilterTypeTCP ? spec.FilterConfig.Dst : AddrPort();
    return tcpV4Program(spec.FilterConfig.Src, to);
  }
  const ProbeFilter& probes = spec.Probes;
  if (quotedProtocol(probes.Protocol, false) == 0) return passAll();
  const IPAddr target = probes.Target.Addr().Unmap();
  const bool v6 = kind == RawSocketKind::kICMPv6;
  if (v6 ? !target.Is6() : !target.Is4()) return Fail(wrongFamily(target, "probe target", kind));
  return v6 ? icmpV6Program(probes, target) : icmpV4Program(probes, target);
}

}  // namespace trelvik::packets
