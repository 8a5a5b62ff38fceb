// libFuzzer target for the frame parser: every input is one captured frame. Besides what
// the sanitizers catch, it traps when the parser breaks its own contract: a successful
// Parse must leave an IP and a transport layer that GetIPPair can read, and the quoted
// payload of an ICMP error can never be longer than the frame that carried it; and a TCP
// record that remembers an option layout judges headers as one that does not.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "common/traceroute_types.h"
#include "layers/kind.h"
#include "layers/tcp.h"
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

// A TCP record remembers the last valid option layout across decodes, as the parser's
// record does across frames; with it, every header must get the verdict of a record that
// never saw one. The input is read as a TCP header here.
void checkTCPLayoutMemory(trelvik::layers::Bytes b) {
  static trelvik::layers::TCP warm;
  const bool known = warm.TryDecodeKnownLayout(b);
  const bool accepted = warm.Decode(b).has_value();
  trelvik::layers::TCP fresh;
  check(accepted == fresh.Decode(b).has_value());
  if (known) check(accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One parser for the whole run, as a driver keeps one: stale records from earlier
  // inputs must not leak into the next result.
  static const std::unique_ptr<FrameParser> parser = trelvik::packets::NewFrameParser();
  const trelvik::layers::Bytes frame(data, size);

  readFirstBytes(frame);
  checkTCPLayoutMemory(frame);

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
