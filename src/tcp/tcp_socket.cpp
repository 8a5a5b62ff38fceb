// The TCP SYN method over ordinary sockets: one connection attempt per TTL.
#include "base/errors.h"
#include "tcp/tcpv4.h"

namespace trelvik::tcp {

Result<result::TracerouteRun> TCPv4::TracerouteSequentialSocket() {
  return Fail(errors::New("TracerouteSequentialSocket is not available yet"));
}

Result<result::HopPtr> TCPv4::sendAndReceiveSocket(winconn::ConnWrapper&, int, Duration) {
  return Fail(errors::New("sendAndReceiveSocket is not available yet"));
}

}  // namespace trelvik::tcp
