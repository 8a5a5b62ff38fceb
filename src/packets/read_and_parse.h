// Reads one frame from a packet source and decodes it, the first step of every
// driver's ReceiveProbe. The source's read time-out stays recognisable as retryable
// through the wrapping; a frame that cannot be decoded, or whose ICMP checksum is wrong,
// is a BadPacketError (retryable), so that no frame off the wire can end a run.
#pragma once

#include <span>

#include "packets/frame_parser.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

// On success `parser` holds the decoded frame, whose records point into `buf`, and the
// result is the frame's receive time (see Frame::Received). Fails with the source's
// error (wrapped), with a BadPacketError for a frame that is malformed or fails its ICMP
// checksum, or with the parser's retryable error for a protocol no traceroute uses.
Result<SteadyTime> ReadAndParse(Source& source, std::span<uint8_t> buf, FrameParser& parser);

// Succeeds unless the parsed frame is ICMP (v4, or v6 with its pseudo-header) and its
// checksum is wrong (a BadPacketError). Raw ICMPv6 sockets have had the kernel check it
// already; the header they synthesise carries the true addresses, so the check here
// agrees with the kernel's and covers the sources that check nothing (packet sockets,
// the driver path).
Result<void> CheckICMPChecksum(const FrameParser& parser);

}  // namespace trelvik::packets
