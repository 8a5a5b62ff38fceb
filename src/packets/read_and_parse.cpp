#include "packets/read_and_parse.h"

#include "layers/checksum.h"
#include "packets/receive_errors.h"

namespace trelvik::packets {

Result<void> CheckICMPChecksum(const FrameParser& parser) {
  switch (parser.GetTransportLayer()) {
    case layers::LayerKind::kICMPv4:
      // A frame the capture cut short cannot be summed; it is judged as before.
      if (parser.IP4.truncated()) return {};
      if (layers::Checksum(parser.IP4.payload()) != 0) {
        return Fail(BadPacketError::New(errors::New("ICMPv4 checksum does not match")));
      }
      return {};
    case layers::LayerKind::kICMPv6: {
      if (parser.IP6.truncated()) return {};
      const layers::Bytes msg = parser.IP6.payload();
      const std::uint64_t pseudo = layers::PseudoHeaderSum(parser.IP6.src(), parser.IP6.dst(), 58,
                                                           static_cast<std::uint32_t>(msg.size()));
      if (layers::Checksum(msg, pseudo) != 0) {
        return Fail(BadPacketError::New(errors::New("ICMPv6 checksum does not match")));
      }
      return {};
    }
    default:
      return {};
  }
}

Result<SteadyTime> ReadAndParse(Source& source, std::span<uint8_t> buf, FrameParser& parser) {
  auto f = source.ReadFrame(buf);
  if (!f) return Fail(errors::Wrapf(f.error(), "ConnHandle failed to Read: {}", f.error()));
  if (f->Length == 0) return Fail(errors::New("ConnHandle Read() returned 0 bytes"));
  if (auto p = parser.Parse(std::span<const uint8_t>(buf.data(), f->Length)); !p) {
    // Whatever the parser makes of a frame, it is one frame off the wire: the source
    // is fine and the read goes on.
    if (CheckProbeRetryable(p.error())) return Fail(p.error());
    return Fail(BadPacketError::New(p.error()));
  }
  if (!f->ChecksumVerified) {
    if (auto sum = CheckICMPChecksum(parser); !sum) return Fail(sum.error());
  }
  return f->Received;
}

}  // namespace trelvik::packets
