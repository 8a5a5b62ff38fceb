// RawConn: a run's packet source and sink over the process's shared raw sockets. A process
// opens, once per family and for all its runs, one raw sending socket (IP header included)
// and one raw receiving socket (ICMP for IPv4, ICMPv6 for IPv6), plus a raw TCP socket per
// family while some run of it lets TCP through; one receive thread reads them, with kernel receive
// stamps, and hands each frame to the runs it can answer through a FrameRouter (the key
// each run's filter names: quoted destination and port, echo identifier, TCP endpoints).
// A RawConn is one run's queue on that thread and its way onto the sending sockets: the
// kernel copies an arriving packet to one socket, not to one per run, and a run costs no
// descriptor. Frames of no run are counted and dropped. Linux hands IPv6 raw sockets the
// payload alone, so the receive thread rebuilds the 40-byte IPv6 header from the sender,
// the packet's destination and hop limit. One thread may call WriteTo while another reads;
// Close acts once and may be called by both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "packets/packet_source.h"

namespace trelvik::packets {

namespace hub {
struct Queue;
}

class RawConn : public Source, public Sink {
 public:
  ~RawConn() override;
  Result<void> Close() override;
  // The frame's kernel receive stamp is its receive time (the clock on the receive thread
  // where a frame carries none). Nothing arrives before the first filter is set.
  Result<Frame> ReadFrame(std::span<uint8_t> buf) override;
  // Files the run under `spec` (frame_router.h says what passes); a later filter replaces
  // the one before at once, and frames queued under the earlier one stay for the driver.
  Result<void> SetPacketFilter(const PacketFilterSpec& spec) override;
  Result<void> SetReadDeadline(SteadyTime deadline) override;
  // Armed, a read waits exactly to its deadline (a condition variable's wait, to the
  // nanosecond) and Wake ends it and every later one; disarming forgets the Wake.
  bool ArmWake(bool on) override;
  void Wake() override;
  bool ArmedWaitEndsOnTime() const override { return true; }
  // The send time is the kernel's software transmit stamp when it is there by the time
  // sendto returns, else the clock read right before sendto. Sends of all runs of a family
  // are serialised, so a stamp read in its send's window is that send's.
  Result<SteadyTime> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) override;

 private:
  friend Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6);
  RawConn() = default;

  bool ipv6_ = false;
  uint64_t id_ = 0;
  std::shared_ptr<hub::Queue> queue_;
  std::once_flag closeOnce_;
  SteadyTime deadline_ = kNoDeadline;  // used by the reading thread only
};

// A RawConn for an IPv4 target, or with `allowIPv6` also for an IPv6 one (IPv4-mapped
// targets count as IPv4). The first one of a family opens the family's shared sockets,
// which needs root or CAP_NET_RAW; they stay open for the process's life.
Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target, bool allowIPv6 = false);

// The raw-socket pair for `target`, with MustReleasePort set.
Result<SourceSinkHandle> NewSourceSinkRaw(const IPAddr& target, bool allowIPv6 = false);

// The packet source and sink for a run: raw IPv4 sockets, or the network filter driver
// when `useDriver` is set.
Result<SourceSinkHandle> NewSourceSink(const IPAddr& target, bool useDriver);

// NewSourceSink for the methods whose probes and answers raw sockets carry over both
// families (UDP, ICMP): raw sockets serve IPv6 targets too.
Result<SourceSinkHandle> NewSourceSinkDualStack(const IPAddr& target, bool useDriver);

// What the shared receive thread has done since the process started.
struct SharedReceiveStats {
  uint64_t Frames = 0;     // frames read off the shared sockets
  uint64_t Unclaimed = 0;  // frames that could answer no run, dropped
  uint64_t Overflow = 0;   // frames dropped because their run's queue was full
};
SharedReceiveStats SharedReceiveCounts();

}  // namespace trelvik::packets
