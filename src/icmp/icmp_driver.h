// icmpDriver: the probe driver of one ICMP echo traceroute run. It sends one echo request
// per TTL through a packet sink and matches captured frames to them: time exceeded
// quoting one of its requests, or an echo reply from the target carrying its echo
// identifier. The driver
// owns the source and sink it is given and closes them (source, then sink) once. Under
// the parallel scheduler SendProbe and ReceiveProbe run on two threads at once; the probe
// table is guarded by its own mutex, everything else belongs to one of the two roles.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "common/probe_table.h"
#include "common/traceroute_types.h"
#include "icmp/icmp.h"
#include "icmp/icmp_packet.h"
#include "layers/encode.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "packets/probe_io.h"

namespace trelvik::icmp {

// A run of echo identifiers: next() returns the one after the last (the first call
// start + 1), cut to 16 bits, so 65536 calls in a row never repeat one. Thread-safe.
class echoIDSequence {
 public:
  explicit echoIDSequence(uint16_t start) : counter_(start) {}
  uint16_t next() {
    return static_cast<uint16_t>(counter_.fetch_add(1, std::memory_order_relaxed) + 1);
  }

 private:
  std::atomic<uint32_t> counter_;
};

// Where this process's echo identifiers start: drawn once, on first use, from the
// kernel's random source. Every process on a host sees every echo reply and time-exceeded
// message that reaches it, so processes that started their identifiers at one fixed value
// (a server and a command-line run, parallel scripted runs) would take each other's
// answers for their own.
uint16_t processEchoIDStart();

// The next echo identifier of the process, from a sequence starting at
// processEchoIDStart(): identifiers stay distinct among the process's runs.
uint16_t nextEchoID();

// The error for frames of a kind this driver never uses (not ICMP, not an answer to an
// echo request). Retryable, with the same text as common::ErrPacketDidNotMatchTraceroute
// but a separate instance.
const Error& errICMPPacketDidNotMatch();

class icmpDriver : public common::TracerouteDriver {
 public:
  static constexpr size_t kReceiveBufferLen = 1024;

  // `localAddr` is the address the system sends from towards `params.Target`; it selects
  // the probe format (IPv6, also when IPv4-mapped, or IPv4).
  icmpDriver(const Params& params, AddrPort localAddr, std::shared_ptr<packets::Sink> sink,
             std::shared_ptr<packets::Source> source, uint16_t echoID);
  icmpDriver(const icmpDriver&) = delete;
  icmpDriver& operator=(const icmpDriver&) = delete;
  ~icmpDriver() override;

  common::TracerouteDriverInfo GetDriverInfo() override;
  // Fails for a TTL outside MinTTL..MaxTTL or one already sent; the send time is
  // recorded before the packet is built and stays recorded if building or writing fails.
  Result<void> SendProbe(uint8_t ttl) override;
  // Reads one frame until now + timeout and classifies it (see handleProbeLayers).
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  bool WakeOn(int fd) override { return io_.WakeOn(fd); }
  bool ArmWake(bool on) override { return io_.ArmWake(on); }
  void Wake() override { io_.Wake(); }
  // Closes the source, then the sink, ignoring their errors. Acts once.
  void Close();

  uint16_t echoID() const { return echoID_; }
  bool isIPV6() const { return isIPV6_; }

  // The probes sent, by TTL (the sequence number cut to 8 bits).
  const common::ProbeTable<uint8_t>& probes() const { return sentProbes_; }
  // The time from sending the probe with this TTL to `received`.
  Result<Duration> getRTTFromRelSeq(uint8_t relSeq, SteadyTime received);
  // Classifies the frame the parser holds, received at `received`: a reply to one of our
  // probes, or a retryable error (bad packet, or no-match) for anything else. Only a frame
  // without an IP address pair is a hard error.
  Result<common::ProbeResponsePtr> handleProbeLayers(SteadyTime received);

 private:
  Result<common::ProbeResponsePtr> handleEchoReply(const IPAddr& from, uint16_t id, uint16_t seq,
                                                   SteadyTime received);
  Result<common::ProbeResponsePtr> handleQuotedProbe(SteadyTime received);

  const Params params_;
  const AddrPort localAddr_;
  const uint16_t echoID_;
  const bool isIPV6_;
  const icmpPacketGen gen_;

  // Sending role: the encoding buffer, reused for every probe.
  layers::Buffer sendBuf_;

  common::ProbeTable<uint8_t> sentProbes_;
  // The receiving role's buffer and parser are reused for every frame.
  packets::ProbeIO io_;
};

// The driver of one run, with the next echo identifier of the process. Cannot fail.
std::unique_ptr<icmpDriver> newICMPDriver(const Params& params, AddrPort localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source);

}  // namespace trelvik::icmp
