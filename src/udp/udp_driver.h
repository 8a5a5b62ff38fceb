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

#include "common/probe_table.h"
#include "common/traceroute_types.h"
#include "packets/frame_parser.h"
#include "packets/packet_source.h"
#include "packets/probe_io.h"
#include "udp/udpv4.h"

namespace trelvik::udp {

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
  bool WakeOn(int fd) override { return io_.WakeOn(fd); }
  bool ArmWake(bool on) override { return io_.ArmWake(on); }
  void Wake() override { io_.Wake(); }
  // Closes the sink, then the source, once; returns their errors joined (nothing when
  // both succeed). Later calls return the first call's outcome.
  Result<void> Close();

  // Classifies the frame `parser` holds, received at `received`: a reply to one of this
  // run's probes, the shared no-match error, a retryable BadPacketError, or an error that
  // ends the run.
  Result<common::ProbeResponsePtr> handleProbeLayers(SteadyTime received);

  // The probes sent, by the IP ID the answers quote.
  const common::ProbeTable<uint16_t>& probes() const { return sentProbes_; }

  // The parser ReceiveProbe decodes into (tests parse frames into it directly).
  packets::FrameParser& parser() { return io_.parser(); }

 private:
  UDPv4& config_;
  // Unmapped forms of the run's addresses, computed once.
  const IPAddr target_;
  const IPAddr srcIP_;

  common::ProbeTable<uint16_t> sentProbes_;

  packets::ProbeIO io_;
};

}  // namespace trelvik::udp
