// Helpers for the platform tests: building 160-byte filter records field by field, and a
// small classic BPF interpreter that runs a capture program over a frame the way the
// kernel runs it on a SOCK_DGRAM packet socket. Only tests include this header.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/capture_filter.h"
#include "platform/win32.h"

namespace trelvik::platform::testutil {

// One address slot of a record. IPv4 and IPv6 bytes have separate places, so V4 leaves v6 zero and
// V6 leaves v4 zero, and af tells which one counts.
struct Addr {
  std::uint64_t af = 0;
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  std::uint64_t mask = 0;
};

// text must be a valid dotted address, as the result of inet_pton is not checked. The default mask
// has 32 one bits and so covers the whole address.
inline Addr V4(const char* text, std::uint64_t mask = 0xFFFFFFFFULL) {
  Addr a;
  a.af = kAfInet;
  inet_pton(AF_INET, text, a.v4.data());
  a.mask = mask;
  return a;
}

inline Addr V6(const char* text) {
  Addr a;
  a.af = kAfInet6;
  inet_pton(AF_INET6, text, a.v6.data());
  a.mask = ~std::uint64_t{0};
  return a;
}

// Field values of one record; the defaults make a valid record that selects everything.
struct Rec {
  std::uint64_t version = kFilterVersion;
  std::uint64_t size = kFilterDefinitionSize;
  std::uint64_t layer = 1;
  std::uint64_t af = 0;
  Addr local{};
  Addr remote{};
  std::uint64_t localPort = 0;
  std::uint64_t remotePort = 0;
  std::uint64_t protocol = 0;
  std::uint64_t direction = 0;
  std::uint64_t ifindex = 0;
  std::uint64_t discard = 0;
};

// Writes the lowest byte first: 443 (0x1BB) becomes BB 01 followed by six zeros. The buffer must
// already reach off + 8.
inline void PutU64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Lays the record out at fixed offsets: four 8-byte fields, two 40-byte address slots at 32 and
// 72, then six 8-byte fields from 112 to the end at 160. Bytes that are not written stay zero.
inline std::vector<std::uint8_t> Encode(const Rec& r) {
  std::vector<std::uint8_t> b(kFilterDefinitionSize, 0);
  PutU64(b, 0, r.version);
  PutU64(b, 8, r.size);
  PutU64(b, 16, r.layer);
  PutU64(b, 24, r.af);
  // Within a slot: family at 0, IPv4 at 8, four unused zero bytes at 12, IPv6 at 16, mask at 32.
  auto addr = [&b](std::size_t off, const Addr& a) {
    PutU64(b, off, a.af);
    for (std::size_t i = 0; i < 4; ++i) b[off + 8 + i] = a.v4[i];
    for (std::size_t i = 0; i < 16; ++i) b[off + 16 + i] = a.v6[i];
    PutU64(b, off + 32, a.mask);
  };
  addr(32, r.local);
  addr(72, r.remote);
  PutU64(b, 112, r.localPort);
  PutU64(b, 120, r.remotePort);
  PutU64(b, 128, r.protocol);
  PutU64(b, 136, r.direction);
  PutU64(b, 144, r.ifindex);
  PutU64(b, 152, r.discard);
  return b;
}

// Runs a classic BPF program over `pkt` (network header first) with the ancillary
// values of `info`. Returns the program's verdict (bytes to keep; 0 drops). A load
// outside the packet ends the program with 0, as in the kernel. Jumps only go forward,
// so at most prog.size() instructions run.
inline std::uint32_t RunBpf(std::span<const sock_filter> prog, std::span<const std::uint8_t> pkt,
                            const PacketInfo& info) {
  std::uint32_t a = 0, x = 0;
  // Scratch words start at zero. Programs must keep the index k below BPF_MEMWORDS, since the
  // memory instructions use it directly.
  std::uint32_t mem[BPF_MEMWORDS] = {};
  // Failure is reported through ok, because 0 is also a value a good load can return.
  auto load = [&](std::uint32_t off, std::uint32_t size, bool& ok) -> std::uint32_t {
    // SKF_AD_OFF is negative, so as an unsigned number it lies near the top of the range. Offsets
    // from there up name packet metadata and not packet bytes.
    if (off >= static_cast<std::uint32_t>(SKF_AD_OFF)) {
      switch (off - static_cast<std::uint32_t>(SKF_AD_OFF)) {
        case SKF_AD_PROTOCOL:
          return info.ethertype;
        case SKF_AD_PKTTYPE:
          return info.pktType;
        case SKF_AD_IFINDEX:
          return info.ifindex;
        default:
          ok = false;
          return 0;
      }
    }
    // The load must fit entirely: 4 bytes at offset 18 of a 20-byte packet would end at 22 and so
    // fail.
    if (static_cast<std::uint64_t>(off) + size > pkt.size()) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    // Packet fields are in network order, so the bytes 01 BB load as 443.
    for (std::uint32_t i = 0; i < size; ++i) v = (v << 8) | pkt[off + i];
    return v;
  };
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    const std::uint32_t k = in.k;
    bool ok = true;
    const std::uint32_t size = BPF_SIZE(in.code) == BPF_W ? 4 : BPF_SIZE(in.code) == BPF_H ? 2 : 1;
    switch (BPF_CLASS(in.code)) {
      case BPF_LD:
        switch (BPF_MODE(in.code)) {
          case BPF_ABS:
            a = load(k, size, ok);
            break;
          case BPF_IND:
            // Unsigned addition wraps, so whatever x + k comes to is still checked by load.
            a = load(x + k, size, ok);
            break;
          case BPF_LEN:
            a = static_cast<std::uint32_t>(pkt.size());
            break;
          case BPF_IMM:
            a = k;
            break;
          case BPF_MEM:
            a = mem[k];
            break;
          default:
            return 0;
        }
        break;
      case BPF_LDX:
        switch (BPF_MODE(in.code)) {
          case BPF_IMM:
            x = k;
            break;
          case BPF_MEM:
            x = mem[k];
            break;
          case BPF_LEN:
            x = static_cast<std::uint32_t>(pkt.size());
            break;
          case BPF_MSH:
            // Turns the first byte of an IPv4 header into its length: 0x45 gives 4 * 5 = 20.
            // Programs use x to reach the transport header behind possible options.
            x = 4 * (load(k, 1, ok) & 0x0F);
            break;
          default:
            return 0;
        }
        break;
      case BPF_ST:
        mem[k] = a;
        break;
      case BPF_STX:
        mem[k] = x;
        break;
      case BPF_ALU: {
        const std::uint32_t v = BPF_SRC(in.code) == BPF_X ? x : k;
        switch (BPF_OP(in.code)) {
          case BPF_ADD:
            a += v;
            break;
          case BPF_SUB:
            a -= v;
            break;
          case BPF_AND:
            a &= v;
            break;
          case BPF_OR:
            a |= v;
            break;
          case BPF_LSH:
            a <<= v;
            break;
          case BPF_RSH:
            a >>= v;
            break;
          default:
            return 0;
        }
        break;
      }
      case BPF_JMP: {
        if (BPF_OP(in.code) == BPF_JA) {
          // The loop adds one more afterwards, so k counts from the next instruction and k = 0
          // simply continues.
          pc += k;
          break;
        }
        const std::uint32_t v = BPF_SRC(in.code) == BPF_X ? x : k;
        bool cond;
        switch (BPF_OP(in.code)) {
          case BPF_JEQ:
            cond = a == v;
            break;
          case BPF_JGT:
            cond = a > v;
            break;
          case BPF_JGE:
            cond = a >= v;
            break;
          case BPF_JSET:
            cond = (a & v) != 0;
            break;
          default:
            return 0;
        }
        // Both offsets count from the next instruction as well: jt = 0 with jf = 2 falls through
        // on a match and skips two otherwise.
        pc += cond ? in.jt : in.jf;
        break;
      }
      case BPF_RET:
        return BPF_RVAL(in.code) == BPF_A ? a : k;
      case BPF_MISC:
        if (BPF_MISCOP(in.code) == BPF_TAX)
          x = a;
        else
          a = x;
        break;
      default:
        return 0;
    }
    // Checked once after the switch. The register has already taken the 0 of a failed load by
    // then, but no later instruction sees it.
    if (!ok) return 0;
  }
  // Running off the end without a return instruction counts as a drop.
  return 0;
}

}  // namespace trelvik::platform::testutil
