// The contract between the probe schedulers and the protocol drivers: timing parameters
// of a run, the record of one matched reply, the driver interface, and the error kinds
// by which drivers tell a scheduler to read on (retryable) or to end the run. Values
// here are immutable once built and safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"
#include "common/probe_tally.h"
#include "packets/receive_errors.h"

namespace trelvik::common {

// What an answer said besides who sent it and when: kept whole so that views beyond the
// results document (traceroute's marks, the true distance, extensions) can read it.
struct ReplyDetail {
  // An ICMP or ICMPv6 message (an error quoting the probe, or an echo reply); false for a
  // TCP segment from the target.
  bool ICMP = false;
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
  uint16_t TCPFlags = 0;  // a TCP answer's flags
  // The answer's own IP TTL (IPv6 hop limit) as it arrived.
  uint8_t ReplyTTL = 0;
  // The TTL the quoted probe had left at the sender of an ICMP error; 0 for other answers.
  uint8_t QuotedTTL = 0;
  // The transport fields of the probe the method checked, as quoted or acknowledged:
  // ports (UDP, TCP), and the identifier and sequence it was matched by (the IP ID or
  // echo identifier; the TCP sequence or echo sequence number).
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint16_t ID = 0;
  uint32_t Seq = 0;
  // The source address of the probe an ICMP error quotes, as the sender of the error saw
  // it (a NAT on the way shows here); unset for other answers.
  IPAddr QuotedSrc{};
  // The raw RFC 4884 extension structure of an ICMP error (header and objects); empty
  // when it had none.
  std::vector<uint8_t> Extensions{};
};

// One reply matched to a probe. Created by a driver, never changed afterwards.
struct ProbeResponse {
  uint8_t TTL = 0;  // the TTL of the probe this reply answers
  IPAddr IP;        // who replied: a router's ICMP error or the target itself
  Duration RTT{};
  bool IsDest = false;  // the reply came from the target: the path ends here
  ReplyDetail Detail{};
};
using ProbeResponsePtr = std::shared_ptr<const ProbeResponse>;

// Told of every reply a scheduler records in its reply table, as the slot of the reply's TTL
// now holds it: a TTL's first answer, or a destination's answer displacing a router's. Called
// on the thread that read the reply, before the scheduler returns; the calls of one run never
// overlap. Empty: nobody listens, and nothing is done for it.
using ReplyFunc = std::function<void(const ProbeResponsePtr&)>;

// What the body of a run hands back: the local address and port it probed from and the
// scheduler's reply table (clipped at the destination; entries may be empty).
struct RunReplies {
  AddrPort LocalAddr;
  std::vector<ProbeResponsePtr> Hops;
};

// The record form used in trace lines: "&{TTL:3 IP:198.18.1.1 RTT:1.5ms IsDest:false}".
std::string FormatProbe(const ProbeResponse& p);

// Timing of one run. Plain value.
struct TracerouteParams {
  uint8_t MinTTL = 0;
  uint8_t MaxTTL = 0;
  Duration TracerouteTimeout{};  // serial: wait per TTL; parallel: base of the deadline
  Duration PollFrequency{};      // timeout handed to each ReceiveProbe call
  Duration SendDelay{};          // pause between consecutive probes

  // MaxTTL - MinTTL + 1, or 0 when MaxTTL is below MinTTL.
  int ProbeCount() const;
  Result<void> validate() const;
  // Checks one reply of ReceiveProbe against the TTL range; a null reply without an
  // error is a driver bug.
  Result<void> validateProbe(const ProbeResponsePtr& probe) const;
};

struct TracerouteParallelParams : TracerouteParams {
  // The overall deadline of a parallel run: TracerouteTimeout + SendDelay * ProbeCount().
  Duration MaxTimeout() const;
};

struct TracerouteDriverInfo {
  // SendProbe and ReceiveProbe may run at the same time on two threads.
  bool SupportsParallel = false;
  // What the probes travel over: the schedulers count sends and answers under it.
  ProbeProtocol Protocol = ProbeProtocol::kUDP;
};

// What every protocol driver implements. A scheduler never calls SendProbe concurrently
// with itself, nor ReceiveProbe with itself; a driver with SupportsParallel must accept
// one thread in each at once.
class TracerouteDriver {
 public:
  virtual ~TracerouteDriver() = default;
  virtual TracerouteDriverInfo GetDriverInfo() = 0;
  // Sends one probe with this TTL and remembers what matching its replies needs.
  virtual Result<void> SendProbe(uint8_t ttl) = 0;
  // Waits about `timeout` for one frame. Returns a reply, or an error: a retryable one
  // (see CheckProbeRetryable) when nothing of ours arrived, any other to end the run.
  virtual Result<ProbeResponsePtr> ReceiveProbe(Duration timeout) = 0;
  // From now on ReceiveProbe also returns, with a retryable error, as soon as `fd` is
  // readable (-1: no longer); the schedulers then read up to a run's deadline in one call
  // and make `fd` readable when the run ends. False when the driver cannot: its reads go
  // in short periods, and the end of a run is seen between them.
  virtual bool WakeOn(int fd) {
    (void)fd;
    return false;
  }
  // The same for a driver whose source cannot watch a descriptor (Source::ArmWake): armed,
  // ReceiveProbe waits exactly its timeout and Wake, called when the run ends, ends it.
  virtual bool ArmWake(bool on) {
    (void)on;
    return false;
  }
  virtual void Wake() {}
  // Whether an armed ReceiveProbe ends exactly at its timeout (Source::ArmedWaitEndsOnTime).
  virtual bool ArmedWaitEndsOnTime() const { return false; }
};

// The text of the error ends the operation; used by the socket-based TCP method.
class CanceledError : public Error::Node {
 public:
  explicit CanceledError(std::string text) : Error::Node(std::move(text)) {}
  static Error New(std::string text);
};

// What ProbeEngine::ReceiveProbe returns when its read time passed with frames that were
// none of its run's: retryable, like a read that saw nothing.
const Error& ErrNoReplyBeforeDeadline();

// The retryable receive error kinds belong to the packet layer that produces them; the
// drivers and schedulers keep naming them here.
using packets::BadPacketError;
using packets::CheckProbeRetryable;
using packets::ReceiveProbeNoPktError;

}  // namespace trelvik::common
