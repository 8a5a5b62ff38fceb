/*
 * Chains one read and one parse, stopping at a failed read, an empty frame or a parse error.
 */
#include "packets/read_and_parse.h"

namespace trelvik::packets {

Result<SteadyTime> ReadAndParse(Source& source, std::span<uint8_t> buf, FrameParser& parser) {
  auto f = source.ReadFrame(buf);
  if (!f) return Fail(errors::Wrapf(f.error(), "ConnHandle failed to Read: {}", f.error()));
  if (f->Length == 0) return Fail(errors::New("ConnHandle Read() returned 0 bytes"));
  // Parses only the first Length bytes, since the rest of buf may hold an older frame.
  if (auto p = parser.Parse(std::span<const uint8_t>(buf.data(), f->Length)); !p) {
    return Fail(p.error());
  }
  return f->Received;
}

}  // namespace trelvik::packets
