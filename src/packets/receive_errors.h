// The error kinds by which a packet source, and the drivers reading through it, tell the
// caller to read on (retryable) rather than to end the run: nothing of ours arrived, or
// a captured frame could not be parsed. Values are immutable and safe to share between
// threads.
#pragma once

#include <optional>

#include "base/errors.h"

namespace trelvik::packets {

// A captured frame could not be parsed or is not a frame any traceroute uses.
class BadPacketError : public Error::Node {
 public:
  explicit BadPacketError(Error err);
  static Error New(Error err);
  Error Err;
};

// Nothing new arrived for this traceroute (time-out, or someone else's packet).
class ReceiveProbeNoPktError : public Error::Node {
 public:
  explicit ReceiveProbeNoPktError(Error err);
  static Error New(Error err);
  Error Err;
};

// True when the error is, or wraps, a ReceiveProbeNoPktError or a BadPacketError.
bool CheckProbeRetryable(const Error& err);
bool CheckProbeRetryable(const std::optional<Error>& err);

}  // namespace trelvik::packets
