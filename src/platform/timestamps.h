// Kernel packet timestamps on Linux sockets: switching them on, reading them out of a
// message's control data, and placing them on the steady clock that every RTT and deadline
// of the library uses. The kernel stamps frames on CLOCK_REALTIME; a stamp is moved to the
// steady clock by its age (realtime now minus the stamp), so a step of the wall clock
// between stamp and read is the only thing that can spoil it, and such stamps are refused.
// Free functions without shared state; thread-safe.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"

namespace trelvik::platform {

// Asks the kernel for a software receive stamp on every frame the socket delivers
// (SO_TIMESTAMPING: software receive, reported as SCM_TIMESTAMPING), including the
// entries of its error queue.
Result<void> EnableReceiveStamps(int fd);

// The kernel switches arrival stamps on for the whole host from a work item it queues when
// the first socket asks for them; until that runs, frames are stamped when they are read,
// not when they arrive. Called after asking, this yields the CPU once so that a work item
// queued on it runs before the caller's first packet (no guarantee on a busy host).
void YieldToStampSwitch();

// Asks the kernel for a software transmit stamp of every packet the socket sends, queued
// on its error queue without the packet (SO_TIMESTAMPING: software transmit, stamp only).
// Fails on kernels or sockets that do not offer it; callers then keep their clock reads.
Result<void> EnableTransmitStamps(int fd);

// The software stamp in a received message's control data (SCM_TIMESTAMPING's first
// entry, or SCM_TIMESTAMPNS / SCM_TIMESTAMP), on CLOCK_REALTIME; nothing when the message
// carries none.
std::optional<timespec> RealtimeStampOf(const msghdr& msg);

// `stamp` (CLOCK_REALTIME) as a steady-clock time point, or nothing when the stamp lies
// in the future or more than a minute back (the wall clock was stepped since). `now` is
// ReadClocks(): steady now and the realtime that corresponds to it by the process's one
// measured offset between the clocks, so two stamps converted at any times differ on the
// steady clock by exactly what they differ in the kernel.
struct ClockPair {
  timespec Real{};
  SteadyTime Steady{};
};
ClockPair ReadClocks();
std::optional<SteadyTime> SteadyFromRealtime(const timespec& stamp, const ClockPair& now);
std::optional<SteadyTime> SteadyFromRealtime(const timespec& stamp);

// When a message just read arrived: its kernel stamp on the steady clock, or the steady
// clock now when it carries none (or one that cannot be placed).
SteadyTime ReceivedAt(const msghdr& msg);

// Takes the transmit stamps waiting on fd's error queue (never blocking), oldest first, up
// to the first that lies within [notBefore, notAfter], and returns that one: the stamp of
// the one packet sent between those two clock reads. Older stamps before it are dropped;
// anything queued behind it stays for the next call. Nothing when there is none (no
// stamps on this socket, or the packet is still queued in the kernel).
std::optional<SteadyTime> TakeTransmitStamp(int fd, SteadyTime notBefore, SteadyTime notAfter);

// Room for the control data of a received frame: the stamp plus a few small entries.
inline constexpr std::size_t kStampControlSpace = 256;

}  // namespace trelvik::platform
