#include "common/probe_engine.h"

#include "layers/kind.h"

namespace trelvik::common {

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
      .Extensions = info.Extensions,
  };
}

ReplyDetail DirectDetail(const packets::FrameParser& frame, bool icmp, uint16_t id, uint32_t seq) {
  ReplyDetail d{.ICMP = icmp, .ReplyTTL = frame.ReplyTTL(), .ID = id, .Seq = seq};
  if (icmp) {
    const bool v4 = frame.GetTransportLayer() == layers::LayerKind::kICMPv4;
    d.ICMPType = v4 ? frame.ICMP4.type() : frame.ICMP6.type();
    d.ICMPCode = v4 ? frame.ICMP4.code() : frame.ICMP6.code();
  } else {
    d.TCPFlags = frame.TCP.flags();
    d.SrcPort = frame.TCP.src_port();
    d.DstPort = frame.TCP.dst_port();
  }
  return d;
}

}  // namespace trelvik::common
