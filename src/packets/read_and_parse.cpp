#include "packets/read_and_parse.h"

namespace trelvik::packets {

Result<void> ReadAndParse(Source& source, std::span<uint8_t> buf, FrameParser& parser) {
  auto n = source.Read(buf);
  if (!n) return Fail(errors::Wrapf(n.error(), "ConnHandle failed to Read: {}", n.error()));
  if (*n == 0) return Fail(errors::New("ConnHandle Read() returned 0 bytes"));
  return parser.Parse(std::span<const uint8_t>(buf.data(), *n));
}

}  // namespace trelvik::packets
