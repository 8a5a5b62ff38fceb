// The socket-based TCP SYN method's driver: one fresh non-blocking TCP socket per probe,
// whose connection attempt with the probe's TTL the kernel ends with a router's ICMP error
// or the target's answer. Every attempt of a run leaves from the one local port the run
// holds, so that a load balancer hashing on the ports sends them all one way. The serial
// scheduler runs it (TCPv4::TracerouteSequentialSocket). A socketDriver serves one run,
// holds at most one attempt's socket at a time and is used by the run's thread only.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "tcp/tcpv4.h"
#include "winconn/winconn.h"

namespace trelvik::tcp {

class socketDriver final : public common::TracerouteDriver {
 public:
  // Probes t.Target:t.DestPort from `local` (the address and the port the run holds,
  // winconn::ReservePort). `tap`, when given, times the attempts on the wire. The
  // attempts' waits end when `ctx` does.
  socketDriver(const TCPv4& t, AddrPort local, ContextPtr ctx,
               std::optional<winconn::HandshakeTap> tap);
  socketDriver(const socketDriver&) = delete;
  socketDriver& operator=(const socketDriver&) = delete;
  ~socketDriver() override { Close(); }

  common::TracerouteDriverInfo GetDriverInfo() override {
    return {.SupportsParallel = false, .Protocol = common::ProbeProtocol::kTCP};
  }
  // Closes the previous attempt's socket, opens a new one bound to the run's local end
  // with this TTL and starts its connection attempt. Fails when the socket cannot be
  // made, bound or take the TTL.
  Result<void> SendProbe(uint8_t ttl) override;
  // Waits up to `timeout` for the attempt's end: a router's ICMP error (from the socket's
  // error queue: its sender, type and code, timed on its kernel receive stamp) or the
  // connection established (the target). Nothing yet is a retryable error; the end of the
  // driver's context is that context's error; any other failure ends the run.
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  // Closes the attempt's socket, if one is open; always succeeds.
  Result<void> Close();

  // The error that ended the run, as the run reports it: "failed to create raw socket:
  // ...", the context's error, or "failed to run traceroute: ..." around the probe's
  // failure. Nothing while no call has failed.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  Result<void> fail(Error err);

  const TCPv4& t_;
  AddrPort local_;
  ContextPtr ctx_;
  std::optional<winconn::HandshakeTap> tap_;
  std::optional<winconn::Conn> conn_;  // declared after the tap: closed before it
  uint8_t ttl_ = 0;
  SteadyTime sent_{};  // the clock right before the attempt's connect
  std::optional<Error> failure_;
};

}  // namespace trelvik::tcp
