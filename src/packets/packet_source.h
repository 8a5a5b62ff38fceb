// The packet source and sink through which protocol drivers read captured IP frames and
// write hand-built IP packets, independent of how that is done (raw sockets or the
// network filter driver). A driver owns the source and sink it is handed for one run and
// closes both on every way out. One thread may write while another reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"

namespace trelvik::packets {

// Which traffic a source must deliver.
enum class PacketFilterType : int {
  FilterTypeNone = 0,    // everything, IPv4 and IPv6
  FilterTypeICMP = 1,    // ICMP and ICMPv6 messages
  FilterTypeUDP = 2,     // same as FilterTypeICMP
  FilterTypeTCP = 3,     // ICMP plus TCP segments from Src to Dst
  FilterTypeSYNACK = 4,  // ICMP plus TCP segments from Src to any local endpoint
};

// Src: the remote endpoint whose packets are wanted; Dst: the local endpoint they are
// addressed to. Either may be unset.
struct FilterConfig {
  AddrPort Src;
  AddrPort Dst;
};

// The protocol of a run's probes, as the ICMP errors about them quote it.
enum class ProbeProtocol : uint8_t {
  kNone = 0,  // not said: only FilterType narrows
  kUDP,
  kTCP,
  kICMPEcho,  // ICMP or ICMPv6 echo requests
};

// The probes a run sends. Sources that can (raw sockets) then pass, of the ICMP and
// ICMPv6 messages, only the errors quoting such a probe and, for echo probes, the echo
// replies from Target carrying EchoID; the driver-backed source ignores it.
struct ProbeFilter {
  ProbeProtocol Protocol = ProbeProtocol::kNone;
  // The probes' destination (an IPv4-mapped address counts as IPv4); the port is not
  // looked at for echo requests.
  AddrPort Target = {};
  // The probes' source port; 0 when it is not known or when errors quoting another
  // source port must still arrive (a run that accepts a rewritten quoted source).
  uint16_t SrcPort = 0;
  // The echo requests' identifier (kICMPEcho).
  uint16_t EchoID = 0;
};

struct PacketFilterSpec {
  PacketFilterType FilterType = PacketFilterType::FilterTypeNone;
  packets::FilterConfig FilterConfig;
  // Last and defaulted, so that initialisers naming the two fields above stay complete.
  packets::ProbeFilter Probes = {};
};

// The zero time point: no read deadline.
inline constexpr SteadyTime kNoDeadline{};

// One frame a source delivered: its length in the caller's buffer and when it arrived.
// `Received` is the kernel's receive stamp where the source has one (raw sockets: the
// socket's software receive stamp; the driver: the capture time in its read header),
// otherwise the steady clock read as soon as the frame was taken. Either way it is on the
// steady clock, so RTT = Received - the sink's send time.
struct Frame {
  size_t Length = 0;
  SteadyTime Received{};
  // The kernel verified the frame's ICMP checksum before handing it over (a raw ICMPv6
  // socket always does), so the reader need not sum it again.
  bool ChecksumVerified = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // Releases the source; a second call does nothing and succeeds.
  virtual Result<void> Close() = 0;
  // Stores one captured IP frame (IP header first) at the start of `buf` and returns its
  // length and receive time. Waits at most until the read deadline; a deadline that
  // passes without a frame is a retryable ReceiveProbeNoPktError.
  virtual Result<Frame> ReadFrame(std::span<uint8_t> buf) = 0;
  // ReadFrame without the receive time.
  Result<size_t> Read(std::span<uint8_t> buf) {
    auto f = ReadFrame(buf);
    if (!f) return Fail(f.error());
    return f->Length;
  }
  // Narrows the captured traffic as far as the implementation can. Drivers still match
  // every frame themselves.
  virtual Result<void> SetPacketFilter(const PacketFilterSpec& spec) = 0;
  // The absolute deadline of the following reads.
  virtual Result<void> SetReadDeadline(SteadyTime deadline) = 0;
  // From now on a read also ends, as a retryable ReceiveProbeNoPktError, as soon as `fd`
  // is readable (-1: no longer). False when this source cannot watch a descriptor; its
  // reads then end at their deadline only. The caller keeps `fd` open while it is set.
  virtual bool WakeOn(int fd) {
    (void)fd;
    return false;
  }
  // For a source that waits where no descriptor can reach (a completion port): with `on`,
  // reads wait exactly to their deadline and Wake ends them; without, as before. False
  // when the source has no such wake-up.
  virtual bool ArmWake(bool on) {
    (void)on;
    return false;
  }
  // Once armed: ends the read in progress and every later one, as a retryable
  // ReceiveProbeNoPktError. Safe from any thread.
  virtual void Wake() {}
  // Whether an armed read ends at its deadline to the nanosecond (a condition variable's or
  // a descriptor's wait), so that a run may time its probes by the reads' ends; a
  // completion port waits in whole milliseconds.
  virtual bool ArmedWaitEndsOnTime() const { return false; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Releases the sink; a second call does nothing and succeeds.
  virtual Result<void> Close() = 0;
  // Sends one complete IP packet as built; its own destination decides where it goes.
  // `addr` is for implementations that need a socket address. Returns when the packet
  // left: the kernel's software transmit stamp where the socket gives one in time (raw
  // sockets), otherwise the steady clock read right before the send call.
  virtual Result<SteadyTime> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) = 0;
};

struct SourceSinkHandle {
  std::shared_ptr<packets::Source> Source;
  std::shared_ptr<packets::Sink> Sink;
  // True for the raw-socket pair, false for the driver-backed one. The UDP and TCP SYN
  // methods hold their local port for the whole run either way (raw receive sockets see
  // every reply regardless); the SACK method refuses a pair with it set, which cannot be
  // relied on to capture the segments of the host's own connections.
  bool MustReleasePort = false;
};

// Opens the packet source and sink of a run for a target, by the driver or not
// (NewSourceSink and its kin in production; tests hand in fakes).
using SourceSinkFactory =
    std::function<Result<SourceSinkHandle>(const IPAddr& target, bool useDriver)>;

// How long a read waits: 1 s without a deadline, otherwise the time left until it but at
// least 100 ms.
Duration getReadTimeout(SteadyTime deadline);

// The wait of a source's read: exactly the time left until `deadline` (none when it has
// passed) when the read's run can wake it, so that the run may time its probes by the
// reads' ends; getReadTimeout otherwise, which keeps a polling reader from spinning.
Duration readWait(SteadyTime deadline, bool wakeable);

}  // namespace trelvik::packets
