// Reads one frame from a packet source and decodes it, the first step of every
// driver's ReceiveProbe. The source's read time-out stays recognisable as retryable
// through the wrapping.
#pragma once

#include <span>

#include "packets/frame_parser.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

// On success `parser` holds the decoded frame, whose records point into `buf`, and the
// result is the frame's receive time (see Frame::Received).
Result<SteadyTime> ReadAndParse(Source& source, std::span<uint8_t> buf, FrameParser& parser);

}  // namespace trelvik::packets
