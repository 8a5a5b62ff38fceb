// The ICMP extension structure (RFC 4884) that routers append to time exceeded and
// destination unreachable messages, and the objects traceroute reads from it: MPLS label
// stacks (RFC 4950) and interface information (RFC 5837). Views into the caller's bytes,
// as the other records of the codec: decoding checks sizes and never allocates; the
// caller keeps the bytes alive while reading. Pure functions and plain values; one thread
// per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "layers/bytes.h"

namespace trelvik::layers {

inline constexpr std::uint8_t kExtensionVersion = 2;
inline constexpr std::size_t kExtensionHeaderLen = 4;
inline constexpr std::size_t kExtensionObjectHeaderLen = 4;
// Object classes: MPLS label stack (C-Type 1: incoming stack), interface information.
inline constexpr std::uint8_t kExtensionClassMPLS = 1;
inline constexpr std::uint8_t kExtensionClassInterfaceInfo = 2;

// What the structure's checksum field says about the bytes it covers.
enum class ExtensionChecksum : std::uint8_t {
  kAbsent,  // the field is zero: the sender computed none
  kValid,
  kInvalid,  // the objects cannot be trusted and are not to be read
};

// One object: its header fields and the bytes after the 4-byte header.
struct ExtensionObject {
  std::uint16_t length = 0;  // as the header says, header included
  std::uint8_t classNum = 0;
  std::uint8_t cType = 0;
  Bytes payload;
};

// A decoded extension structure: the header and a walk over the objects.
class ExtensionStructure {
 public:
  // Accepts `ext` (the structure, header first) when it holds a version-2 header; false
  // for anything shorter or of another version.
  bool Decode(Bytes ext);

  ExtensionChecksum checksum() const { return checksum_; }

  // The objects in order: each call hands the next one and returns true; false at the
  // end, or at an object whose length is below its header or runs past the structure,
  // which also sets truncated(). Restart() goes back to the first object.
  bool Next(ExtensionObject& out);
  void Restart() { rest_ = objects_; }
  bool truncated() const { return truncated_; }

 private:
  Bytes objects_;
  Bytes rest_;
  ExtensionChecksum checksum_ = ExtensionChecksum::kAbsent;
  bool truncated_ = false;
};

// One MPLS label stack entry as RFC 4950 quotes it (the top of the stack first).
struct MPLSEntry {
  std::uint32_t label = 0;        // 20 bits
  std::uint8_t trafficClass = 0;  // 3 bits (formerly EXP)
  bool bottomOfStack = false;
  std::uint8_t ttl = 0;
};

// The entries of an incoming MPLS label stack object (class 1, C-Type 1): zero when the
// object is another one or its payload is empty or not a whole number of entries.
std::size_t MPLSEntryCount(const ExtensionObject& object);
// Entry `i` of such an object; `i` below MPLSEntryCount.
MPLSEntry MPLSEntryAt(const ExtensionObject& object, std::size_t i);

// The interface an RFC 5837 object describes, from its role.
enum class InterfaceRole : std::uint8_t {
  kIncoming = 0,  // the interface the datagram arrived on
  kSubIP = 1,     // a sub-IP component of the incoming interface
  kOutgoing = 2,  // the interface it would have left by
  kNextHop = 3,   // the IP next hop it would have been sent to
};

// An interface-information object (class 2). The C-Type's flag bits say which parts are
// present; a part that is absent reads as zero or empty.
struct InterfaceInfo {
  InterfaceRole role = InterfaceRole::kIncoming;
  bool hasIfIndex = false;
  std::uint32_t ifIndex = 0;
  // The IP address sub-object: 4 bytes (AFI 1) or 16 bytes (AFI 2); empty when absent.
  Bytes address;
  // The name sub-object's text without its zero padding; hasName with an empty name is a
  // sub-object holding only padding.
  bool hasName = false;
  std::string_view name;
  bool hasMTU = false;
  std::uint32_t mtu = 0;
};

// Reads an interface-information object into `out`. False when the object is of another
// class, or when its sub-objects do not fill its payload exactly as its flags announce
// them (a truncated part, an unknown address family, a name sub-object whose length is
// not a multiple of 4 from 4 to 64), which leaves `out` unspecified.
bool DecodeInterfaceInfo(const ExtensionObject& object, InterfaceInfo& out);

}  // namespace trelvik::layers
