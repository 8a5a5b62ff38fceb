// icmpDriver: the probe driver of one ICMP echo traceroute run, the probe engine over
// icmpCodec. The codec writes one echo request per TTL and matches time exceeded and
// destination unreachable quoting one of its requests, and echo replies from the target
// carrying its echo identifier. The driver owns the source and sink it is given and
// closes them (source, then sink) once. Under the parallel scheduler SendProbe and
// ReceiveProbe run on two threads at once: only the probe table is shared, under its own
// mutex; the codec's receiving half reads constants only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/ip.h"
#include "common/probe_engine.h"
#include "common/traceroute_types.h"
#include "icmp/icmp.h"
#include "icmp/icmp_packet.h"
#include "layers/encode.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"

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

// The probes of one run, keyed by their TTL: the echo sequence number, cut to 8 bits,
// that every answer quotes or echoes.
class icmpCodec : public common::ProbeCodec<uint8_t> {
 public:
  // `localAddr` is the address the system sends from towards `params.Target`; it selects
  // the probe format (IPv6, also when IPv4-mapped, or IPv4).
  icmpCodec(const Params& params, AddrPort localAddr, uint16_t echoID);

  // Fails for a TTL outside MinTTL..MaxTTL.
  Result<uint8_t> KeyFor(uint8_t ttl) override;
  Result<layers::Bytes> Encode(uint8_t ttl, const uint8_t& key) override;
  void LogProbe(uint8_t ttl, const uint8_t& key, layers::Bytes packet) const override;
  // Echo replies from the target with the run's echo identifier (IsDest), and time
  // exceeded (any code) and destination unreachable quoting an echo request with it from
  // the local address to the target (IsDest when the target itself sent it). A frame
  // without an IP address pair is the one error.
  Result<std::optional<common::CodecReply<uint8_t>>> Classify(const packets::FrameParser& p,
                                                              std::string* why) const override;
  std::string Unmatched(const common::CodecReply<uint8_t>& reply) const override;

  uint16_t echoID() const { return echoID_; }
  bool isIPV6() const { return isIPV6_; }

 private:
  std::optional<common::CodecReply<uint8_t>> classifyEchoReply(const packets::FrameParser& p,
                                                               const IPAddr& from, uint16_t id,
                                                               uint16_t seq,
                                                               std::string* why) const;
  std::optional<common::CodecReply<uint8_t>> classifyQuotedProbe(const packets::FrameParser& p,
                                                                 std::string* why) const;

  const Params params_;
  const AddrPort localAddr_;
  const uint16_t echoID_;
  const bool isIPV6_;
  const icmpPacketGen gen_;
  // Sending role: the encoding buffer, reused for every probe.
  layers::Buffer sendBuf_;
};

class icmpDriver : public common::CodecDriver<icmpCodec> {
 public:
  static constexpr size_t kReceiveBufferLen = 1024;

  // See icmpCodec. Close (and the destructor) closes the source, then the sink, ignoring
  // their errors.
  icmpDriver(const Params& params, AddrPort localAddr, std::shared_ptr<packets::Sink> sink,
             std::shared_ptr<packets::Source> source, uint16_t echoID);

  uint16_t echoID() const { return codec().echoID(); }
  bool isIPV6() const { return codec().isIPV6(); }
};

// The driver of one run, with the next echo identifier of the process. Cannot fail.
std::unique_ptr<icmpDriver> newICMPDriver(const Params& params, AddrPort localAddr,
                                          std::shared_ptr<packets::Sink> sink,
                                          std::shared_ptr<packets::Source> source);

}  // namespace trelvik::icmp
