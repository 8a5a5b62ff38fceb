/*
 * Builds the two retryable error kinds, each prefixing its cause's message, and recognises them by
 * type rather than text.
 */
#include "packets/receive_errors.h"

#include <memory>
#include <utility>

namespace trelvik::packets {

// The base is initialised before Err, so err is still intact when the message and cause list copy
// from it.
BadPacketError::BadPacketError(Error err)
    : Error::Node("Failed to parse packet: " + err.Message(), {err}), Err(std::move(err)) {}

Error BadPacketError::New(Error err) {
  return Error(std::make_shared<const BadPacketError>(std::move(err)));
}

ReceiveProbeNoPktError::ReceiveProbeNoPktError(Error err)
    : Error::Node("ReceiveProbe() didn't find any new packets: " + err.Message(), {err}),
      Err(std::move(err)) {}

Error ReceiveProbeNoPktError::New(Error err) {
  return Error(std::make_shared<const ReceiveProbeNoPktError>(std::move(err)));
}

bool CheckProbeRetryable(const Error& err) {
  return errors::As<ReceiveProbeNoPktError>(err) != nullptr ||
         errors::As<BadPacketError>(err) != nullptr;
}

// An empty optional gives false; *err picks the overload above, so this does not recurse.
bool CheckProbeRetryable(const std::optional<Error>& err) {
  return err && CheckProbeRetryable(*err);
}

}  // namespace trelvik::packets
