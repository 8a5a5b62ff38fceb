// libFuzzer target for the frame parser: every input is one captured frame. Besides what
// the sanitizers catch, it traps when the parser breaks its own contract: a successful
// Parse must leave an IP and a transport layer that GetIPPair can read, and the quoted
// payload of an ICMP error can never be longer than the frame that carried it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "common/traceroute_types.h"
#include "layers/kind.h"
#include "packets/frame_parser.h"

namespace {

using trelvik::packets::FrameParser;
using K = trelvik::layers::LayerKind;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void readFirstBytes(trelvik::layers::Bytes b) {
  auto tcp = trelvik::packets::ParseTCPFirstBytes(b);
  auto udp = trelvik::packets::ParseUDPFirstBytes(b);
  check(tcp.has_value() == (b.size() >= 8) && udp.has_value() == (b.size() >= 8));
  if (tcp && udp) check(tcp->SrcPort == udp->SrcPort && tcp->DstPort == udp->DstPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One parser for the whole run, as a driver keeps one: stale records from earlier
  // inputs must not leak into the next result.
  static const std::unique_ptr<FrameParser> parser = trelvik::packets::NewFrameParser();
  const trelvik::layers::Bytes frame(data, size);

  readFirstBytes(frame);

  trelvik::Result<void> parsed = parser->Parse(frame);
  if (!parsed) {
    check(!parsed.error().Message().empty());
    return 0;
  }

  const K ip = parser->GetIPLayer();
  const K transport = parser->GetTransportLayer();
  check(ip == K::kIPv4 || ip == K::kIPv6);
  check(transport == K::kTCP || transport == K::kICMPv4 || transport == K::kICMPv6);
  check(!(parser->IsTTLExceeded() && parser->IsDestinationUnreachable()));

  auto pair = parser->GetIPPair();
  check(pair.has_value());
  check(pair->SrcAddr.IsValid() && pair->DstAddr.IsValid());

  // Only ICMP messages quote a packet; their failures end a run, so none is retryable.
  auto info = parser->GetICMPInfo();
  if (transport == K::kTCP) check(!info);
  if (!info) check(!trelvik::common::CheckProbeRetryable(info.error()));
  if (info) {
    check(info->OuterPair == *pair);
    check(info->QuotedPayload.size() + 20 <= size);
    readFirstBytes(info->QuotedPayload);
  }
  return 0;
}
