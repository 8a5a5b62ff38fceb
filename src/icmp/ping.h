// The ICMP echo traceroute without privileges, through the kernel's ping socket
// (packets/queued_errors.h): the same echo requests as over raw sockets (sequence number
// and data byte the TTL, or in Paris mode the data that keeps the checksum), with the TTL
// set on the socket before each send. The kernel
// writes the IP header and the echo identifier (the socket's bound one: the run's, where
// the kernel can give it) and matches the answers to the socket: the target's echo replies
// arrive as packets, the routers' errors on the error queue with the echo request they
// quote. What a ping socket does not report: the quoted packet's IP header (its TTL left
// on arrival is 0 in the reply's detail). A pingDriver is one run's, used by its scheduler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/fd.h"
#include "common/traceroute_types.h"
#include "icmp/icmp.h"
#include "icmp/icmp_packet.h"
#include "layers/encode.h"
#include "packets/queued_errors.h"

namespace trelvik::icmp {

class pingDriver final : public common::TracerouteDriver {
 public:
  // A ping socket from `local` to params.Target, asking the kernel for `echoID` (another
  // one when that is taken). Fails when the system does not let this user open ping
  // sockets (net.ipv4.ping_group_range).
  static Result<std::unique_ptr<pingDriver>> Open(const Params& params, const AddrPort& local,
                                                  uint16_t echoID);

  common::TracerouteDriverInfo GetDriverInfo() override {
    return {.SupportsParallel = true, .Protocol = common::ProbeProtocol::kICMP};
  }
  Result<void> SendProbe(uint8_t ttl) override;
  // Waits up to `timeout` for an echo reply from the target or an error quoting one of the
  // run's requests; anything else, or nothing in time, is a retryable error.
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  bool WakeOn(int fd) override {
    wake_ = fd;
    return true;
  }

  // The echo identifier the kernel writes into the run's requests.
  uint16_t EchoID() const { return echoID_; }

 private:
  pingDriver(const Params& params, const AddrPort& local)
      : params_(params), gen_(local.Addr(), params.Target) {}
  // The reply a reading makes, if it answers one of the run's probes.
  std::optional<common::ProbeResponsePtr> replyOf(const packets::SocketReading& r,
                                                  std::span<const uint8_t> data) const;

  const Params params_;
  icmpPacketGen gen_;
  bool ipv6_ = false;
  uint16_t echoID_ = 0;
  UniqueFd fd_;
  int wake_ = -1;
  layers::Buffer buf_;
  std::array<SteadyTime, 256> sent_{};  // by TTL; zero until sent
};

// RunICMPTraceroute through a ping socket.
Result<result::TracerouteRun> RunPingTraceroute(const ContextPtr& ctx, const Params& params);

}  // namespace trelvik::icmp
