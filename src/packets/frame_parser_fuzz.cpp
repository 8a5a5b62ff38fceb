// libFuzzer target for the frame parser: every input is one captured frame. Besides what
// the sanitizers catch, it traps when the parser breaks its own contract: a successful
// Parse must leave an IP and a transport layer that GetIPPair can read, and the quoted
// payload of an ICMP error can never be longer than the frame that carried it; an ICMP
// extension structure lies inside the frame, its objects inside it, and a second walk over
// them finds the same ones; and a TCP record that remembers an option layout judges headers
// as one that does not.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "common/traceroute_types.h"
#include "layers/icmp_extensions.h"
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

// Walks the extension structure twice and reads every object the way hops do; the walks
// must agree, every view must lie inside the structure, and the parts of an object must
// fit its payload.
void checkExtensions(trelvik::layers::Bytes ext, std::size_t frameSize) {
  namespace L = trelvik::layers;
  check(ext.size() + 20 + 4 <= frameSize);
  L::ExtensionStructure st;
  if (!st.Decode(ext)) {
    check(ext.empty() || ext.size() < L::kExtensionHeaderLen || (ext[0] >> 4) != 2);
    return;
  }
  const std::uint8_t* const begin = ext.data();
  const std::uint8_t* const end = ext.data() + ext.size();
  std::size_t objects = 0;
  std::size_t covered = L::kExtensionHeaderLen;
  L::ExtensionObject obj;
  while (st.Next(obj)) {
    ++objects;
    covered += obj.length;
    check(obj.length >= L::kExtensionObjectHeaderLen);
    check(obj.payload.size() + L::kExtensionObjectHeaderLen == obj.length);
    check(obj.payload.data() >= begin && obj.payload.data() + obj.payload.size() <= end);
    if (const std::size_t n = L::MPLSEntryCount(obj); n > 0) {
      check(n * 4 == obj.payload.size());
      check(L::MPLSEntryAt(obj, n - 1).label < (1u << 20));
    }
    L::InterfaceInfo ifi;
    if (L::DecodeInterfaceInfo(obj, ifi)) {
      check(obj.classNum == L::kExtensionClassInterfaceInfo);
      check(ifi.address.empty() || ifi.address.size() == 4 || ifi.address.size() == 16);
      check(ifi.name.size() <= 63);
      check(ifi.hasName || ifi.name.empty());
    }
  }
  check(covered <= ext.size());
  check(st.truncated() == (covered != ext.size()));
  st.Restart();
  std::size_t again = 0;
  while (st.Next(obj)) ++again;
  check(again == objects);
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
    checkExtensions(info->Extensions, size);
  }
  return 0;
}
