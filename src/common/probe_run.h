// The one run every packet-level method goes through: it finds the local address, opens
// the packet source and sink with the method's filter, lets the method build its driver
// over them (and do what else it needs first, such as a handshake), runs the scheduler
// the method asks for and hands back the local end and the replies. Every socket and
// handle it opens is released on every way out, the driver before anything the run
// holds for it. One call per run; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "packets/packet_source.h"

namespace trelvik::common {

// What a run opened for its driver. The driver takes the source and sink; `Held` are
// sockets kept open while the run lasts (a reserved local port), closed after the driver.
struct RunIO {
  AddrPort Local;  // the local address (and the discovery socket's port) for the target
  std::shared_ptr<packets::Source> Source;
  std::shared_ptr<packets::Sink> Sink;
  bool MustReleasePort = false;
  std::vector<UniqueFd> Held;
};

struct RunPlan {
  // The context texts of the set-up's failures, each followed by ": <cause>".
  std::string LocalAddrText{};   // LocalAddrForHost failed
  std::string SourceSinkText{};  // the source and sink could not be opened
  std::string FilterText{};      // the packet filter could not be set
  // Wraps a scheduler's failure as "<text>: <cause>"; empty: returned unchanged.
  std::string ScheduleText{};
  // When set, what a scheduler's failure becomes instead, asked while the driver still
  // exists (a driver that keeps its own account of why the run ended).
  std::function<Error(TracerouteDriver&, const Error&)> ScheduleError{};

  IPAddr Target{};         // the address probed, unmapped
  uint16_t LocalPort = 0;  // the port LocalAddrForHost connects its UDP socket to
  // Keep the discovery socket open for the run: its port stays ours, so no concurrent run
  // is handed it (their probes differ only by it).
  bool HoldLocalPort = false;
  bool UseDriver = false;
  // Opens the packet source and sink; none for a method that probes through sockets of
  // its own (no source, sink or filter is opened then).
  packets::SourceSinkFactory NewSourceSink{};
  // Whether a failed filter closes the source before the sink (or the sink first).
  bool CloseSourceFirst = true;

  // Run after the local address is known and before the source and sink are opened
  // (reserving a port, say); may add to `Held`.
  std::function<Result<void>(RunIO&)> Prepare{};
  // The filter of the source, from what the run has opened.
  std::function<packets::PacketFilterSpec(const RunIO&)> Filter{};
  // Builds the driver over the opened pair, taking them from `io`. A failure before it
  // took them leaves them to the run to close.
  std::function<Result<std::unique_ptr<TracerouteDriver>>(const ContextPtr&, RunIO&)> Start{};

  bool Parallel = true;
  TracerouteParallelParams Timing{};
  // When set, the whole run (Start included) ends this long after it began.
  std::optional<Duration> RunTimeout{};
};

// Hands the replies of the runs that this thread makes while it lives to `onReply` (empty:
// to nobody), restoring the listener before it on its end. RunProbes reads the listener as
// it starts, so that a caller can watch a run's replies come in through a method that knows
// nothing of it. Lives on one thread, around one or more runs.
class ReplyListenerScope {
 public:
  explicit ReplyListenerScope(ReplyFunc onReply);
  ReplyListenerScope(const ReplyListenerScope&) = delete;
  ReplyListenerScope& operator=(const ReplyListenerScope&) = delete;
  ~ReplyListenerScope();

 private:
  ReplyFunc previous_;
};

// A run's timing: TTLs minTTL..maxTTL, `timeout` per TTL (and the base of a parallel
// run's deadline), reads of `poll` at the longest, `delay` between two probes.
TracerouteParallelParams RunTiming(uint8_t minTTL, uint8_t maxTTL, Duration timeout, Duration poll,
                                   Duration delay);

// The local end the run probed from (the driver may report another one, RunReplies's
// LocalAddr, by setting `local` through Start's RunIO) and the scheduler's replies. The
// scheduler tells the listener of this thread's ReplyListenerScope, if any, of each reply
// it records.
Result<RunReplies> RunProbes(const ContextPtr& ctx, const RunPlan& plan);

}  // namespace trelvik::common
