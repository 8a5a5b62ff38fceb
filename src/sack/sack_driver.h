// sackDriver: the probe driver of one SACK traceroute run. It first reads the target's
// SYN-ACK from the packet source to learn the connection's sequence numbers and options
// (ReadHandshake), then writes one data segment per TTL into the connection and matches
// what it captures: the target's acknowledgements by their lowest SACK edge, routers'
// ICMP time exceeded by the quoted sequence number. The driver owns the source and sink
// it is given and closes them (source, then sink) once. Under the parallel scheduler
// SendProbe and ReceiveProbe run on two threads at once: the send-time table has its own
// mutex, the handshake state is written before probing starts and only read afterwards,
// the sink belongs to the sending thread and the source, buffer and parser to the
// receiving one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/probe_table.h"
#include "common/traceroute_types.h"
#include "layers/encode.h"
#include "layers/tcp.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "packets/probe_io.h"
#include "sack/sack.h"
#include "sack/sack_packet.h"

namespace trelvik::sack {

// How long ReadHandshake waits for the SYN-ACK, counted from its start. The SYN-ACK
// filter is set before the connection is dialled, so the SYN-ACK is normally waiting.
inline constexpr Duration kHandshakeReadTimeout = 500ms;
// The longest single read while ReadHandshake waits: how late it notices cancellation.
inline constexpr Duration kHandshakePollSlice = 100ms;

// The error for well-formed frames that belong to no probe of this run. Retryable, with
// the same text as common::ErrPacketDidNotMatchTraceroute but a separate instance.
const Error& errSackPacketDidNotMatch();

// The smallest left edge of all SACK blocks in `options`, relative to `localInitSeq`
// (32-bit wrap, unsigned comparison; right edges are not read). Fails with "sackDriver
// found no SACK options" when no complete block is present.
Result<uint32_t> getMinSack(uint32_t localInitSeq, const layers::TCPOptions& options);

class sackDriver : public common::TracerouteDriver {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // `localAddr` is the address the system sends from towards the target. The driver
  // starts before the handshake: no state, local port 0, nothing sent. `clock` (which must
  // outlive the driver) times the probes' sending.
  sackDriver(const IPAddr& localAddr, std::shared_ptr<packets::Sink> sink,
             std::shared_ptr<packets::Source> source, const Params& params,
             const Clock& clock = RealClock());
  sackDriver(const sackDriver&) = delete;
  sackDriver& operator=(const sackDriver&) = delete;
  // Closes the source and the sink if Close has not.
  ~sackDriver() override;

  // Reads frames for at most 500 ms until the SYN-ACK of the connection whose local port is
  // `localPort` is found; succeeds only once the handshake state is set. Reads wait in slices of
  // kHandshakePollSlice, so that an ended `ctx` stops the wait within one slice ("sackDriver
  // readHandshake: context canceled").
  Result<void> ReadHandshake(const ContextPtr& ctx, uint16_t localPort);
  // ReadHandshake(Background(), localPort).
  Result<void> ReadHandshake(uint16_t localPort);
  // Records, on the driver's clock, the moment just before the connection is dialled:
  // each probe's timestamp keeps ahead of the system's own from it (tsValueOffsetFor).
  // Without it every probe carries the fixed offset.
  void DialStarting() { dialStart_ = clock_.Now(); }
  // Examines the frame the parser holds during ReadHandshake: sets the state when it is
  // the SYN-ACK (a NotSupportedError when it lacks SACK-permitted), does nothing for any
  // other frame.
  Result<void> handleHandshake();

  // SupportsParallel true.
  common::TracerouteDriverInfo GetDriverInfo() override;
  // Writes the probe for `ttl` (MinTTL..MaxTTL, each at most once). The send time is
  // recorded before the packet is built and stays recorded if building or writing fails.
  Result<void> SendProbe(uint8_t ttl) override;
  // Reads one frame until now + timeout and classifies it with handleProbeLayers; read
  // errors are returned unchanged.
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  // Its source is the driver's capture: woken through its completion port.
  bool ArmWake(bool on) override { return io_.ArmWake(on); }
  void Wake() override { io_.Wake(); }
  // Classifies the frame the parser holds, received at `received`: an acknowledgement
  // from the target (a
  // destination reply for its lowest SACK edge), a router's time exceeded quoting one of
  // our probes, the no-match error, a retryable BadPacketError, or an error that ends
  // the run (no IP pair; an acknowledgement without SACK blocks: NotSupportedError; data
  // the target sends without blocks is no match).
  Result<common::ProbeResponsePtr> handleProbeLayers(SteadyTime received);
  // The time from sending the probe for TTL `relSeq` to `received`; fails for a value
  // outside MinTTL..MaxTTL or a TTL not sent.
  Result<Duration> getRTTFromRelSeq(uint32_t relSeq, SteadyTime received);
  // The probes sent, by TTL.
  const common::ProbeTable<uint8_t>& probes() const { return sentProbes_; }

  // Closes the source, then the sink, ignoring their errors. Acts once.
  void Close();

  // For the run and for tests.
  const std::optional<sackTCPState>& state() const { return state_; }
  uint16_t localPort() const { return localPort_; }
  packets::FrameParser& parser() { return io_.parser(); }
  // The probe builder of this connection; valid once the handshake has been read.
  sackPacketGen packetGen() const;

 private:
  Result<common::ProbeResponsePtr> handleAck(const packets::IPPair& pair, SteadyTime received);
  Result<common::ProbeResponsePtr> handleICMP(const packets::IPPair& pair, SteadyTime received);

  const IPAddr localAddr_;
  const IPAddr target_;
  const Params params_;
  const Clock& clock_;

  // Set by DialStarting and ReadHandshake, before the scheduler starts; only read
  // afterwards.
  uint16_t localPort_ = 0;
  std::optional<SteadyTime> dialStart_;
  std::optional<sackTCPState> state_;
  std::optional<sackPacketGen> gen_;

  // Sending role: the encoding buffer, reused for every probe.
  layers::Buffer sendBuf_;

  // A TTL once stored is never sent again.
  common::ProbeTable<uint8_t> sentProbes_;
  // The receiving role's buffer and parser are reused for every frame.
  packets::ProbeIO io_;
};

// The driver of one run. Cannot fail.
std::unique_ptr<sackDriver> newSackDriver(const IPAddr& localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source,
                                          const Params& params,
                                          const Clock& clock = RealClock());

}  // namespace trelvik::sack
