/*
 * Holds the shared parts of classifying a frame: two checks that an ICMP error quotes this run's
 * probe, and two builders that turn a parsed frame into a ReplyDetail. A failed check returns
 * false and leaves its reason in `why` through NotOurs, which formats nothing when `why` is null.
 * The functions keep no state between calls.
 */
#include "common/probe_engine.h"

#include "layers/kind.h"

namespace trelvik::common {

bool QuotesFlow(std::string_view name, const packets::IPPair& quoted, uint16_t quotedSrcPort,
                uint16_t quotedDstPort, const AddrPort& src, const AddrPort& dst, bool loosenSrc,
                std::string* why) {
  // The destination must match even with `loosenSrc`: with `dst` on port 33434, a quoted port of
  // 33435 is refused though the addresses agree.
  if (quoted.DstAddr != dst.Addr() || quotedDstPort != dst.Port()) {
    NotOurs(why, "{} ignored ICMP packet which had another destination: expected={}, actual={}",
            name, dst, AddrPort(quoted.DstAddr, quotedDstPort));
    return false;
  }
  if (!loosenSrc && (quoted.SrcAddr != src.Addr() || quotedSrcPort != src.Port())) {
    NotOurs(why, "{} ignored packet which had another source: expected={}, actual={}", name, src,
            AddrPort(quoted.SrcAddr, quotedSrcPort));
    return false;
  }
  return true;
}

bool QuotesProtocol(std::string_view name, const packets::ICMPErrorInfo& info, uint8_t protocol,
                    std::string* why) {
  if (info.QuotedProtocol == protocol) return true;
  NotOurs(why, "{} ignored an ICMP error quoting another protocol: expected={}, actual={}", name,
          protocol, info.QuotedProtocol);
  return false;
}

ReplyDetail ICMPErrorDetail(const packets::FrameParser& frame, const packets::ICMPErrorInfo& info,
                            uint16_t srcPort, uint16_t dstPort, uint16_t id, uint32_t seq) {
  return ReplyDetail{
      .ICMP = true,
      .ICMPType = info.Type,
      .ICMPCode = info.Code,
      .ReplyTTL = frame.ReplyTTL(),
      .QuotedTTL = info.QuotedTTL,
      .SrcPort = srcPort,
      .DstPort = dstPort,
      .ID = id,
      .Seq = seq,
      .QuotedSrc = info.QuotedPair.SrcAddr,
      .Extensions = info.Extensions,
  };
}

ReplyDetail DirectDetail(const packets::FrameParser& frame, bool icmp, uint16_t id, uint32_t seq) {
  ReplyDetail d{.ICMP = icmp, .ReplyTTL = frame.ReplyTTL(), .ID = id, .Seq = seq};
  if (icmp) {
    // Anything but ICMPv4 is read as ICMPv6, so `icmp` may be true only for a frame that carries
    // one of the two.
    const bool v4 = frame.GetTransportLayer() == layers::LayerKind::kICMPv4;
    d.ICMPType = v4 ? frame.ICMP4.type() : frame.ICMP6.type();
    d.ICMPCode = v4 ? frame.ICMP4.code() : frame.ICMP6.code();
  } else {
    d.TCPFlags = frame.TCP.flags();
    // The ports are as the answer carries them: SrcPort is the answering end's.
    d.SrcPort = frame.TCP.src_port();
    d.DstPort = frame.TCP.dst_port();
  }
  return d;
}

}  // namespace trelvik::common
