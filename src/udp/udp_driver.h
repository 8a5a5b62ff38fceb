// udpDriver: the probe driver of one UDP traceroute run. It writes the probes of its
// UDPv4 to a packet sink and matches the ICMP errors read from the packet source to them
// by the quoted destination, source and probe ID. It owns the source and sink for the
// run and closes them once. Under the parallel scheduler one thread may be in SendProbe
// while another is in ReceiveProbe: only the probe table is shared, under its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/traceroute_types.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "udp/udpv4.h"

namespace trelvik::udp {

// What matching a reply needs to know about a sent probe.
struct probeData {
  SteadyTime sendTime{};  // taken just before the packet was written
  uint8_t ttl = 0;
};

class udpDriver : public common::TracerouteDriver {
 public:
  static constexpr size_t kReceiveBufferSize = 1024;

  // `config` must outlive the driver; its srcIP and srcPort must be set.
  udpDriver(UDPv4& config, std::shared_ptr<packets::Sink> sink,
            std::shared_ptr<packets::Source> source);
  ~udpDriver() override;
  udpDriver(const udpDriver&) = delete;
  udpDriver& operator=(const udpDriver&) = delete;

  common::TracerouteDriverInfo GetDriverInfo() override;
  Result<void> SendProbe(uint8_t ttl) override;
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override;
  // Closes the sink, then the source, once; returns their errors joined (nothing when
  // both succeed). Later calls return the first call's outcome.
  Result<void> Close();

  // False, changing nothing, when the ID is already in the table.
  bool storeProbe(uint16_t probeID, SteadyTime sendTime, uint8_t ttl);
  // The stored probe and true, or a zero probeData and false.
  std::pair<probeData, bool> findMatchingProbe(uint16_t probeID);
  // Classifies the frame `parser` holds: a reply to one of this run's probes, the shared
  // no-match error, a retryable BadPacketError, or an error that ends the run.
  Result<common::ProbeResponsePtr> handleProbeLayers();

  // The parser ReceiveProbe decodes into (tests parse frames into it directly).
  packets::FrameParser& parser() { return *parser_; }

 private:
  UDPv4& config_;
  // Unmapped forms of the run's addresses, computed once.
  const IPAddr target_;
  const IPAddr srcIP_;
  std::shared_ptr<packets::Sink> sink_;
  std::shared_ptr<packets::Source> source_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<packets::FrameParser> parser_;

  std::mutex mu_;  // guards sentProbes_ only, never held across I/O
  // The probe table: at most one entry per TTL in a run, so a short vector searched
  // linearly, with room for every TTL reserved up front (no allocation per probe).
  std::vector<std::pair<uint16_t, probeData>> sentProbes_;

  std::once_flag closeOnce_;
  Result<void> closeResult_;
};

}  // namespace trelvik::udp
