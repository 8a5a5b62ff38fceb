// Which run each frame of the process's shared raw receive sockets belongs to. Every run
// over raw sockets says by its PacketFilterSpec what can answer it; the router indexes the
// runs by the key their answers carry (the quoted probe's destination and source port or
// echo identifier, the echo reply's sender and identifier, a TCP segment's sender and
// local port), so a frame finds its runs by two hash lookups whatever the number of runs,
// and then checks each candidate's spec in full (FramePasses). A frame may reach a run
// whose driver refuses it (the drivers match every frame themselves), never miss one it
// answers. Not thread-safe: the owner serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "packets/packet_source.h"

namespace trelvik::packets {

// A shared receive socket, by what its frames hold: the IPv4 frame from its header on for
// the raw IPv4 sockets; for the raw IPv6 sockets the message behind the 40-byte IPv6 header
// the source rebuilds.
enum class RawSocketKind : uint8_t {
  kICMPv4,  // raw IPPROTO_ICMP socket, AF_INET
  kTCPv4,   // raw IPPROTO_TCP socket, AF_INET
  kICMPv6,  // raw IPPROTO_ICMPV6 socket, AF_INET6
  kTCPv6,   // raw IPPROTO_TCP socket, AF_INET6
};

// Whether a frame on a socket of `kind` can answer a run under `spec`:
//  - FilterTypeNone (and a type not known here) passes everything.
//  - On the ICMP sockets, with spec.Probes.Protocol kNone, every message passes (the socket
//    carries nothing else). Otherwise only the errors (IPv4: destination unreachable, time
//    exceeded, parameter problem; IPv6: destination unreachable, packet too big, time
//    exceeded, parameter problem) whose quoted packet is of the probes' protocol, to the
//    probes' target address and, for UDP and TCP, to its port and from SrcPort when that is
//    set; for echo probes, quoting EchoID. Echo probes also get the echo replies from the
//    target carrying EchoID.
//  - On the TCP sockets, FilterTypeTCP passes segments from FilterConfig.Src to
//    FilterConfig.Dst and FilterTypeSYNACK segments from FilterConfig.Src (each address and
//    port as far as it is set); FilterTypeICMP and FilterTypeUDP pass nothing.
// A field the frame is too short to hold fails the check.
bool FramePasses(const PacketFilterSpec& spec, RawSocketKind kind, std::span<const uint8_t> frame);

// Whether a raw TCP socket can receive anything under `spec`: false for FilterTypeICMP and
// FilterTypeUDP.
bool FilterPassesTCP(const PacketFilterSpec& spec);

class FrameRouter {
 public:
  using RunID = uint64_t;

  // Files `run` (of an IPv6 source when `ipv6`) under `spec`, replacing what it had. Fails,
  // changing nothing, for a probe target or TCP endpoint of the other family than the
  // source's.
  Result<void> Set(RunID run, bool ipv6, const PacketFilterSpec& spec);
  void Remove(RunID run);
  // Appends to `out` every run a frame received on a socket of `kind` can answer, each once.
  void Route(RawSocketKind kind, std::span<const uint8_t> frame, std::vector<RunID>& out) const;
  // Whether some run of the family lets TCP segments through (the family's raw TCP socket
  // is needed).
  bool WantsTCP(bool ipv6) const { return tcpRuns_[ipv6 ? 1 : 0] > 0; }
  bool Empty() const { return runs_.empty(); }

 private:
  struct Key {
    RawSocketKind kind{};
    uint8_t protocol = 0;  // quoted (ICMP sockets) or 6 (the TCP socket)
    uint16_t port = 0;     // local port or echo identifier; 0: any
    std::array<uint8_t, 16> addr{};
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    PacketFilterSpec spec;
    bool ipv6 = false;
    std::vector<Key> keys;
    std::vector<RawSocketKind> everything;  // kinds on which the run takes every frame
    bool tcp = false;
  };

  static void keysOf(const PacketFilterSpec& spec, bool ipv6, Entry& e);
  void unfile(RunID run, const Entry& e);
  void candidates(const Key& k, std::vector<RunID>& out) const;

  std::unordered_map<RunID, Entry> runs_;
  std::unordered_map<Key, std::vector<RunID>, KeyHash> index_;
  std::array<std::vector<RunID>, 4> everything_;  // per RawSocketKind
  std::array<size_t, 2> tcpRuns_{};               // per family: IPv4, IPv6
};

}  // namespace trelvik::packets
