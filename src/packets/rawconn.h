// RawConn: packet source and sink over raw sockets. Packets are sent through a raw
// socket with the IP header included; for IPv4, frames are received from raw ICMP and raw
// TCP sockets (Linux has no raw socket for every protocol), both waited on under one read
// deadline. For IPv6 (UDP and ICMP probes), frames come from a raw ICMPv6 socket whose
// kernel checks the checksum and passes only the error and echo-reply types; Linux hands
// IPv6 raw sockets the payload alone, so Read rebuilds the 40-byte IPv6 header from the
// sender, the packet's destination and hop limit. SetPacketFilter attaches a kernel
// filter per receiving socket (raw_filter.h) passing only what can answer the run; drivers
// still match every frame themselves; the TCP socket is opened by the first filter that lets
// TCP through, so UDP and ICMP runs have none. One thread may call WriteTo while another
// reads once the first filter is set, and a filter that opens the TCP socket is set before
// any read; Close acts once and may be called by both roles.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

class RawConn : public Source, public Sink {
 public:
  Result<void> Close() override;
  // The frame's kernel receive stamp is its receive time (the clock at the read where a
  // frame carries none).
  Result<Frame> ReadFrame(std::span<uint8_t> buf) override;
  Result<void> SetPacketFilter(const PacketFilterSpec& spec) override;
  Result<void> SetReadDeadline(SteadyTime deadline) override;
  bool WakeOn(int fd) override {
    wake_.store(fd);
    return true;
  }
  // The send time is the kernel's software transmit stamp when it is there by the time
  // sendto returns, else the clock read right before sendto.
  Result<SteadyTime> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) override;

 private:
  friend Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6);
  RawConn() = default;
  // Read for an IPv6 connection once its socket is readable: the ICMPv6 message behind a
  // rebuilt IPv6 header.
  Result<Frame> readIPv6(std::span<uint8_t> buf);

  bool ipv6_ = false;
  bool txStamps_ = false;  // the sending socket gives software transmit stamps

  std::once_flag closeOnce_;
  SteadyTime deadline_ = kNoDeadline;  // used by the reading thread only
  std::atomic<int> wake_{-1};          // ends a read when readable (WakeOn)
  UniqueFd send_;
  // Receiving sockets: ICMP and TCP (opened by SetPacketFilter). Read alternates between
  // them when both are ready.
  std::array<UniqueFd, 2> recv_;
  size_t next_ = 0;
  // Whether SetPacketFilter has attached programs (used by SetPacketFilter only).
  bool filtered_ = false;
};

// A RawConn for an IPv4 target, or with `allowIPv6` also for an IPv6 one (IPv4-mapped
// targets count as IPv4). Needs root or CAP_NET_RAW.
Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6 = false);

// The raw-socket pair for `target`, with MustReleasePort set.
Result<SourceSinkHandle> NewSourceSinkRaw(const IPAddr& target, bool allowIPv6 = false);

// The packet source and sink for a run: raw IPv4 sockets, or the network filter driver
// when `useDriver` is set.
Result<SourceSinkHandle> NewSourceSink(const IPAddr& target, bool useDriver);

// NewSourceSink for the methods whose probes and answers raw sockets carry over both
// families (UDP, ICMP): raw sockets serve IPv6 targets too.
Result<SourceSinkHandle> NewSourceSinkDualStack(const IPAddr& target, bool useDriver);

}  // namespace trelvik::packets
