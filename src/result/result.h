// The results document of one traceroute request: the runs with their hops, hop-count
// and end-to-end statistics, and the request fields. Built by the orchestration under
// its own lock, then normalised by one task and handed to a front end; the operations
// here are not safe to run concurrently with anything touching the same document.
// Hops are held by shared reference so that an operation can replace one in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/ip.h"
#include "multipath/graph.h"

namespace trelvik::result {

// What the ICMP extension structure (RFC 4884) of a hop's answer said, decoded from the
// raw structure the hop keeps (ICMPExtensions below).

// One MPLS label stack entry (RFC 4950), as the router received the probe.
struct MPLSLabel {
  uint32_t Label = 0;
  uint8_t TrafficClass = 0;
  bool BottomOfStack = false;
  uint8_t TTL = 0;

  friend bool operator==(const MPLSLabel&, const MPLSLabel&) = default;
};

// Which interface an interface-information object (RFC 5837) describes.
enum class InterfaceRole : uint8_t { kIncoming, kSubIP, kOutgoing, kNextHop };

// One interface-information object; what the router left out is unset.
struct InterfaceInfo {
  InterfaceRole Role = InterfaceRole::kIncoming;
  std::optional<uint32_t> IfIndex{};
  IPAddr Address{};
  std::optional<std::string> Name{};
  std::optional<uint32_t> MTU{};

  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

// An object of a class this program does not read, or one too malformed to read.
struct ExtensionObject {
  uint8_t Class = 0;
  uint8_t Type = 0;
  uint16_t Length = 0;  // header included

  friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

struct ICMPExtensions {
  // The answer carried a structure; everything below is empty otherwise.
  bool Present = false;
  // False when the structure's checksum failed: its objects were not read.
  bool ChecksumValid = true;
  // Every MPLS label stack entry, top of the stack first.
  std::vector<MPLSLabel> MPLS{};
  std::vector<InterfaceInfo> Interfaces{};
  std::vector<ExtensionObject> Other{};

  friend bool operator==(const ICMPExtensions&, const ICMPExtensions&) = default;
};

// The AS a hop's address is announced by, as the AS lookup found it.
struct ASInfo {
  uint32_t Number = 0;
  std::string Name;  // empty when the AS record gave none

  friend bool operator==(const ASInfo&, const ASInfo&) = default;
};

struct TracerouteHop {
  int TTL = 0;
  IPAddr IPAddress;  // unset when nothing answered
  double RTT = 0;    // milliseconds; 0 when nothing answered
  bool Reachable = false;
  std::vector<std::string> ReverseDns;
  // Not written to JSON: used by the drivers, the orchestration and the text views.
  bool IsDest = false;
  uint16_t Port = 0;
  // What the answer said: an ICMP message (error or echo reply) with its type and code,
  // else a TCP segment from the target; the answer's own TTL (hop limit) on arrival, the
  // TTL the quoted probe had left at the router (0 when nothing was quoted), and the raw
  // RFC 4884 extension structure of an ICMP error.
  bool ICMP = false;
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
  uint8_t ReplyTTL = 0;
  uint8_t QuotedTTL = 0;
  std::vector<uint8_t> ICMPExtensions{};
  // The same structure decoded.
  result::ICMPExtensions Extensions{};
  // The origin AS of the address, when the request asked for it and it was found. Written
  // to JSON ("asn", "as_name") and shown by the text views whenever set.
  std::optional<ASInfo> AS{};
  // The source address and port of the probe an ICMP error quotes (unset and 0 for
  // other answers, and the port 0 for probes without ports): a NAT shows as a difference
  // from the run's Source.
  IPAddr QuotedSrcAddr{};
  uint16_t QuotedSrcPort = 0;
};
using HopPtr = std::shared_ptr<TracerouteHop>;

struct TracerouteSource {
  IPAddr IPAddress;
  uint16_t Port = 0;
};

struct TracerouteDestination {
  IPAddr IPAddress;
  uint16_t Port = 0;  // 0 for ICMP runs
  std::vector<std::string> ReverseDns;
};

struct TracerouteRun {
  std::string RunID;
  TracerouteSource Source;
  TracerouteDestination Destination;
  // One hop per TTL from the first TTL probed; nullopt (JSON null) when never created.
  std::optional<std::vector<HopPtr>> Hops;
  // Not written to JSON: the run's place among its request's runs in the order they were
  // started (0 for a run made alone). The text form's columns follow it.
  int Index = 0;
  // Not written to JSON: the method the run fell back to when the one asked for could not
  // run ("syn" when prefer_sack's target does not permit SACK); empty when it ran as asked.
  std::string Fallback;

  // The first hop whose IsDest is set, or null.
  HopPtr GetDestinationHop() const;
};

struct HopCountStats {
  double Avg = 0;
  int Min = 0;
  int Max = 0;
};

struct Traceroute {
  std::optional<std::vector<TracerouteRun>> Runs;  // in the order the runs finished
  HopCountStats HopCount;
};

struct E2eProbeRTT {
  double Avg = 0;
  double Min = 0;
  double Max = 0;
};

struct E2eProbe {
  std::optional<std::vector<double>> RTTs;  // milliseconds, 0 for a lost probe
  int PacketsSent = 0;
  int PacketsReceived = 0;
  float PacketLossPercentage = 0;  // a fraction from 0 to 1
  double Jitter = 0;
  E2eProbeRTT RTT;
};

struct Source {
  std::string PublicIP;
};

struct Destination {
  std::string Hostname;
  int Port = 0;
};

struct Results {
  std::string TestRunID;
  std::string Protocol;
  result::Source Source;
  result::Destination Destination;
  result::Traceroute Traceroute;
  result::E2eProbe E2eProbe;
  // Every branch of the way to the destination, when the request asked for the multipath
  // discovery; the document has no "multipath" member without it.
  std::optional<multipath::Graph> Multipath;

  // Fills identifiers, reachability, hop-count and end-to-end statistics.
  void Normalize();
  // Replaces every hop at a private address by a hop that keeps only its TTL. The
  // statistics are not recomputed.
  void RemovePrivateHops();
};

// The document as JSON: compact, or indented by two spaces. Fails only for values JSON
// cannot hold (a NaN or infinite round-trip time).
Result<std::string> ToJSON(const Results& results, bool indent);

// Members a front end adds to the document when its user asks for them; without any, the
// document is exactly ToJSON's.
struct JSONOptions {
  bool Indent = false;
  // "icmp_extensions" in every hop whose answer carried an extension structure.
  bool ICMPExtensions = false;
};
Result<std::string> ToJSON(const Results& results, const JSONOptions& options);

// A random version-4 UUID in URL-safe base64 without padding: 22 characters.
std::string newBase64UUID();

}  // namespace trelvik::result
