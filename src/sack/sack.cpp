// The run of a SACK traceroute: parameters, source and sink with their filters, the TCP
// connection, the handshake, and the parallel scheduler over the driver.
#include "sack/sack.h"

namespace trelvik::sack {

Duration Params::MaxTimeout() const {
  return HandshakeTimeout + FinTimeout + ParallelParams.MaxTimeout();
}

Result<void> Params::validate() const {
  if (!Target.Addr().IsValid()) {
    return Fail(errors::New("SACK traceroute provided invalid IP address"));
  }
  if (!Target.Addr().Is4()) return Fail(errors::New("SACK traceroute does not support IPv6"));
  return {};
}

NotSupportedError::NotSupportedError(Error err)
    : Error::Node("SACK not supported for this target/source: " + err.Message(), {err}),
      Err(std::move(err)) {}

Error NotSupportedError::New(Error err) {
  return Error(std::make_shared<const NotSupportedError>(std::move(err)));
}

Result<result::TracerouteRun> RunSackTraceroute(const ContextPtr&, const Params&) {
  return Fail(errors::New("sack traceroute failed: not built yet"));
}

}  // namespace trelvik::sack
