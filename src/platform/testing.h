// Test seams of the platform stand-in, in the test-only trelvik_platform_testing (it
// installs itself as the stand-in's seam, seam.h, as a test program starts): put `vexil`
// into any state, make single calls fail, count calls, run the driver without a network
// (frames injected instead of captured, writes recorded instead of sent) and look at what
// a handle has installed. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/seam.h"
#include "platform/win32.h"

namespace trelvik::platform::testing {

// The calls of win32.h, for counting and for failure injection.
using Call = internal::Call;

// Back to the initial state: `vexil` stopped with demand start and no scripted
// behaviour, call counts zero, no injected failures, network mode on, writes sent, no
// write hook, recorded writes dropped. Open handles stay open and valid.
void Reset();

// How many times `call` was made since the last Reset (also the failed ones).
int CallCount(Call call);

// Makes the call of kind `call` that comes after `after` more calls of that kind fail
// with `code`, once, without any effect. Several can be pending per kind.
void FailCall(Call call, DWORD code, int after = 0);

// Service state and configuration, set directly.
void SetServiceState(DWORD state);
void SetServiceStartType(DWORD startType);
// The service is stop pending now and turns stopped `d` later (seen by the next query
// after that).
void SetStopPendingFor(std::chrono::milliseconds d);
// A start moves the service to start pending for `d`, then running (0: running at once,
// the default). The data device can be opened only once it is running.
void SetStartPendingFor(std::chrono::milliseconds d);
// StartServiceW fails with `code` (0: starts normally) without changing the state.
void RefuseStart(DWORD code);

// Network mode (default on): a data handle with filters opens a packet socket to capture
// and writes go to raw sockets; both need CAP_NET_RAW. Off: nothing touches the network,
// captures come only from InjectFrame, writes are recorded (see TakeWrittenPackets).
void SetNetworkMode(bool on);

// Hands an IP packet (IP header first) to every open overlapped data handle as if it
// had been captured on interface `ifindex`, through the same filter matching as captured
// packets. Returns how many handles accepted it (queued for a posted read or held until
// one is posted). Works in both modes.
int InjectFrame(std::span<const std::uint8_t> packet, std::uint8_t direction = kDirectionInbound,
                std::uint32_t ifindex = 0);

// Packets written while network mode is off, oldest first; the list is emptied.
std::vector<std::vector<std::uint8_t>> TakeWrittenPackets();

// Called with every packet written while network mode is off, after it was recorded and
// outside every lock of the platform (so it may call InjectFrame to script an answer).
// An empty function removes the hook.
void SetWriteHook(std::function<void(std::span<const std::uint8_t>)> hook);

// The filter records installed on a data handle, in order (empty for unknown handles).
std::vector<std::vector<std::uint8_t>> InstalledFilters(HANDLE device);
// Reads posted on a data handle and not yet completed.
int OutstandingReads(HANDLE device);
// Packets matched for a handle but waiting for a posted read (injection mode).
int PendingPackets(HANDLE device);
// Handles of any kind currently open.
int OpenHandleCount();

}  // namespace trelvik::platform::testing
