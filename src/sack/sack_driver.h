// sackDriver: the probe driver of one SACK traceroute run, the probe engine over sackCodec.
// It first reads the target's SYN-ACK from the packet source to learn the connection's
// sequence numbers and options (ReadHandshake); the codec then writes one data segment
// per TTL into the connection and matches what is captured: the target's
// acknowledgements by their lowest SACK edge, routers' ICMP (ICMPv6 over IPv6) time
// exceeded by the quoted sequence number: a probe's sequence number is its TTL's offset in
// the connection, so IPv6, which has no identification, needs nothing else. The driver owns the
// connection, the source and the sink and closes them in that order (connection, source, sink)
// once. The handshake state lives in the codec: written by DialStarting and ReadHandshake before
// the scheduler starts, only read afterwards, so the parallel scheduler's sending and receiving
// threads share nothing mutable but the engine's probe table (which has its own mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "common/probe_engine.h"
#include "common/traceroute_types.h"
#include "layers/encode.h"
#include "layers/tcp.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "sack/sack.h"
#include "sack/sack_conn.h"
#include "sack/sack_packet.h"

namespace trelvik::sack {

// How long ReadHandshake waits for the SYN-ACK, counted from its start. The SYN-ACK
// filter is set before the connection is dialled, so the SYN-ACK is normally waiting.
inline constexpr Duration kHandshakeReadTimeout = 500ms;
// The longest single read while ReadHandshake waits: how late it notices cancellation.
inline constexpr Duration kHandshakePollSlice = 100ms;

// A SACK block's edges relative to the connection's initial sequence number.
struct sackBlock {
  uint32_t Left = 0;
  uint32_t Right = 0;
};
// The SACK block with the smallest left edge of all in `options`, relative to
// `localInitSeq` (32-bit wrap, unsigned comparison). Fails with "sackDriver found no SACK
// options" when no complete block is present.
Result<sackBlock> getMinSack(uint32_t localInitSeq, const layers::TCPOptions& options);

// The probes of one run inside the connection, keyed by their TTL (which is also their
// sequence number relative to localInitSeq).
class sackCodec : public common::ProbeCodec<uint8_t> {
 public:
  // `localAddr` is the address the system sends from towards the target; `clock` (which
  // must outlive the codec) is the one the engine stores send times with.
  sackCodec(const IPAddr& localAddr, const Params& params, const Clock& clock);

  // Set before the scheduler starts (see the header comment).
  void setDialStart(SteadyTime t) { dialStart_ = t; }
  void setLocalPort(uint16_t port) { localPort_ = port; }
  void setState(const sackTCPState& state);
  const std::optional<sackTCPState>& state() const { return state_; }
  uint16_t localPort() const { return localPort_; }
  // The probe builder of this connection (an empty state before the handshake).
  sackPacketGen packetGen() const;
  const IPAddr& localAddr() const { return localAddr_; }
  const IPAddr& target() const { return target_; }
  uint16_t targetPort() const { return params_.Target.Port(); }

  // The TTL itself, within MinTTL..MaxTTL, once the handshake is read.
  Result<uint8_t> KeyFor(uint8_t ttl) override;
  // The data segment for `ttl`, its timestamp kept ahead of the system's own segments by
  // the time since the dial (tsValueOffsetFor) read on the engine's clock.
  Result<layers::Bytes> Encode(uint8_t ttl, const uint8_t& key) override;
  void LogProbe(uint8_t ttl, const uint8_t& key, layers::Bytes packet) const override;

  // Fails until the handshake state is set.
  Result<void> CanReceive() const override;
  // An acknowledgement from the target on the connection: a destination reply for its
  // lowest SACK edge. A router's time exceeded in transit, ICMPv4 for an IPv4 connection
  // and ICMPv6 for an IPv6 one, quoting a probe of the connection (its source not checked
  // with LoosenICMPSrc): a reply for the quoted sequence number.
  // An acknowledgement without SACK blocks ends the run (NotSupportedError): the target
  // agreed to SACK but does not; data the target sends on its own without blocks, and
  // every other frame, is not ours.
  Result<std::optional<common::CodecReply<uint8_t>>> Classify(const packets::FrameParser& p,
                                                              std::string* why) const override;
  std::string Unmatched(const common::CodecReply<uint8_t>& reply) const override;

 private:
  // The TTL a sequence number relative to localInitSeq stands for: MinTTL..MaxTTL.
  std::optional<uint8_t> ttlOf(uint32_t relSeq) const;
  Result<std::optional<common::CodecReply<uint8_t>>> classifyAck(const packets::FrameParser& p,
                                                                 const packets::IPPair& pair,
                                                                 std::string* why) const;
  std::optional<common::CodecReply<uint8_t>> classifyICMP(const packets::FrameParser& p,
                                                          const packets::IPPair& pair,
                                                          std::string* why) const;

  const IPAddr localAddr_;
  const IPAddr target_;
  const Params params_;
  const Clock& clock_;

  uint16_t localPort_ = 0;
  std::optional<SteadyTime> dialStart_;
  std::optional<sackTCPState> state_;
  std::optional<sackPacketGen> gen_;

  // Sending half: the encoding buffer, reused for every probe.
  layers::Buffer sendBuf_;
};

class sackDriver : public common::CodecDriver<sackCodec> {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // The driver starts before the handshake: no state, local port 0, nothing sent, no
  // connection. `clock` (which must outlive the driver) times the probes' sending.
  sackDriver(const IPAddr& localAddr, std::shared_ptr<packets::Sink> sink,
             std::shared_ptr<packets::Source> source, const Params& params,
             const Clock& clock = RealClock());
  // Closes the connection, the source and the sink if Close has not.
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
  void DialStarting() { codec().setDialStart(clock_.Now()); }
  // Examines the frame the parser holds during ReadHandshake: sets the state when it is
  // the SYN-ACK (a NotSupportedError when it lacks SACK-permitted), does nothing for any
  // other frame.
  Result<void> handleHandshake();
  // Hands the driver the connection its probes ride in; closed first by Close.
  void adoptConnection(tcpConn conn) { conn_ = std::move(conn); }

  // Closes the connection, then the source, then the sink, ignoring their errors. Acts
  // once.
  void Close();

  // For the run and for tests.
  const std::optional<sackTCPState>& state() const { return codec().state(); }
  uint16_t localPort() const { return codec().localPort(); }
  sackPacketGen packetGen() const { return codec().packetGen(); }

 private:
  const Clock& clock_;
  tcpConn conn_;
};

// The driver of one run. Cannot fail.
std::unique_ptr<sackDriver> newSackDriver(const IPAddr& localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source,
                                          const Params& params, const Clock& clock = RealClock());

}  // namespace trelvik::sack
