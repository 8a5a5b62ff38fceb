// Helpers shared by the schedulers and the protocol drivers: clipping the per-TTL reply
// table at the destination, turning replies into result hops, and the address helpers a
// driver uses while setting up its sockets. Free of shared state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "result/result.h"

namespace trelvik::common {

// Cuts the TTL-indexed reply table (MaxTTL + 1 slots, slot 0 unused) after the first
// destination reply and drops the slots below minTTL: entry k is TTL minTTL + k.
std::vector<ProbeResponsePtr> clipResults(uint8_t minTTL, std::vector<ProbeResponsePtr> results);

// The objects of an RFC 4884 extension structure as a hop shows them (`raw` as
// ReplyDetail::Extensions holds it: header first; empty for none). Under a failed
// checksum only that is said; an object whose parts do not add up is listed as an other
// object.
result::ICMPExtensions DecodeExtensions(std::span<const uint8_t> raw);

// One hop per entry (an empty entry becomes a hop with only its TTL; what an answer said
// beyond the document, its ReplyDetail, goes with its hop for the text views); fails as a
// whole when an entry's TTL is not the one its position stands for.
Result<std::vector<result::HopPtr>> ToHops(const TracerouteParams& params,
                                           const std::vector<ProbeResponsePtr>& probes);

// The document of a finished run: the hops of its reply table (ToHops) between the
// source and destination it probed. A ToHops failure comes back as
// "<method> ToHops failed: <cause>".
Result<result::TracerouteRun> ToTracerouteRun(std::string_view method,
                                              const TracerouteParams& params,
                                              const std::vector<ProbeResponsePtr>& probes,
                                              result::TracerouteSource source,
                                              result::TracerouteDestination destination);
// The same for a run body's replies, from the local end it probed from.
Result<result::TracerouteRun> ToTracerouteRun(std::string_view method,
                                              const TracerouteParams& params,
                                              const RunReplies& replies,
                                              result::TracerouteDestination destination);

// Milliseconds, computed as whole seconds plus the remaining nanoseconds.
double ConvertDurationToMs(Duration d);

// The local address and port the system picks to reach dest:port, found by connecting
// a UDP socket (which sends nothing). The caller owns the returned socket: keeping it
// open keeps the local port reserved.
struct LocalAddr {
  AddrPort Addr;
  UniqueFd Conn;
};
Result<LocalAddr> LocalAddrForHost(const IPAddr& dest, uint16_t port);

// Lets a run's reads wait up to the run's deadline in one call instead of waking every
// PollFrequency: when the driver can be woken (TracerouteDriver::WakeOn), the end of `ctx`
// makes a descriptor readable that ends the read in progress; a driver whose source waits
// on a completion port instead (TracerouteDriver::ArmWake) is woken by a call. Otherwise
// reads go in PollFrequency periods and the run sees the end of its context between them.
// Lives on the reading thread, around the run's reads.
class ReadWake {
 public:
  ReadWake(const ContextPtr& ctx, TracerouteDriver& driver);
  ReadWake(const ReadWake&) = delete;
  ReadWake& operator=(const ReadWake&) = delete;
  // Detaches the driver before the descriptor closes.
  ~ReadWake();

  // The timeout of the next read: the time left until `deadline`, or `period` when the
  // driver cannot be woken.
  Duration Timeout(SteadyTime now, SteadyTime deadline, Duration period) const;
  // Whether the end of `ctx` ends a read in progress: reads may then wait to any time.
  bool Wakes() const { return on_; }
  // Whether a read also ends exactly at its deadline (a descriptor's or a condition
  // variable's wait, to the nanosecond), so that probes may be timed by the reads' ends. A
  // completion port waits in whole milliseconds.
  bool EndsOnTime() const { return on_ && (!armed_ || driver_.ArmedWaitEndsOnTime()); }

 private:
  TracerouteDriver& driver_;
  bool on_ = false;
  bool armed_ = false;  // woken through TracerouteDriver::Wake, not the descriptor
  UniqueFd fd_;
  AfterDoneHandle onEnd_;  // declared after fd_: it goes first
};

// 4 bytes give IPv4, 16 bytes IPv6 (IPv4-mapped ones turned into IPv4), anything else
// nothing.
std::optional<IPAddr> UnmappedAddrFromSlice(std::span<const uint8_t> b);

}  // namespace trelvik::common
