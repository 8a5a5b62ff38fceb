// RawConn: packet source and sink over raw IPv4 sockets. Packets are sent through a raw
// socket with the IP header included; frames are received from raw ICMP and raw TCP
// sockets (Linux has no raw socket for every protocol), both waited on under one read
// deadline. It filters nothing: drivers match every frame themselves. One thread may
// call WriteTo while another reads; Close acts once and may be called by both roles.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

class RawConn : public Source, public Sink {
 public:
  Result<void> Close() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<void> SetPacketFilter(const PacketFilterSpec& spec) override;
  Result<void> SetReadDeadline(SteadyTime deadline) override;
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) override;

 private:
  friend Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target);
  RawConn() = default;

  std::once_flag closeOnce_;
  SteadyTime deadline_ = kNoDeadline;  // used by the reading thread only
  UniqueFd send_;
  // Receiving sockets: ICMP and TCP. Read alternates between them when both are ready.
  std::array<UniqueFd, 2> recv_;
  size_t next_ = 0;
};

// A RawConn for an IPv4 target. Needs root or CAP_NET_RAW.
Result<std::shared_ptr<RawConn>> NewRawConn(const IPAddr& target);

// The raw-socket pair for `target`, with MustReleasePort set.
Result<SourceSinkHandle> NewSourceSinkRaw(const IPAddr& target);

// The packet source and sink for a run: raw sockets, or the network filter driver when
// `useDriver` is set.
Result<SourceSinkHandle> NewSourceSink(const IPAddr& target, bool useDriver);

}  // namespace trelvik::packets
