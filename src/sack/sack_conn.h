// The TCP connection a SACK traceroute probes inside: opened with the system's own TCP
// stack, never written to or read from, kept open until the run ends so that the target
// keeps the connection's state. One owner, one thread; Close acts once.
#pragma once

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/ip.h"
#include "sack/sack.h"

namespace trelvik::sack {

class tcpConn {
 public:
  tcpConn() = default;
  tcpConn(UniqueFd fd, AddrPort local, AddrPort remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}

  // The connection's local end as the kernel bound it, and the target.
  const AddrPort& LocalAddr() const { return local_; }
  const AddrPort& RemoteAddr() const { return remote_; }
  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Closes the socket; later calls do nothing.
  void Close() { fd_.Close(); }

 private:
  UniqueFd fd_;
  AddrPort local_;
  AddrPort remote_;
};

// Connects to params.Target with a timeout of HandshakeTimeout (none when zero), also
// bounded by `ctx`, which must carry a deadline ("dialTcp: expected a deadline"). A
// failed connect reads "failed to dial <addr:port>: ..."; the socket's send and receive
// time-outs are then set to the context's deadline ("failed to set deadline: ...").
Result<tcpConn> dialSackTCP(const ContextPtr& ctx, const Params& params);

}  // namespace trelvik::sack
