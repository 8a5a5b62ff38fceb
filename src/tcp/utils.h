// Helpers of the TCP SYN traceroute: the random source of sequence numbers, the TCP
// listener that keeps a run's local port from being handed to anyone else, and the text
// form of raw address bytes. The random source keeps one generator per thread; the rest
// is free of shared state. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/fd.h"

namespace trelvik::tcp {

// A uniformly distributed 32-bit number. Each thread draws from its own generator,
// seeded from the system's entropy source, so concurrent runs never contend.
uint32_t randomUint32();

// A local TCP port and the listening socket that holds it; closing the socket releases
// the port.
struct reservedPort {
  uint16_t port = 0;
  UniqueFd listener;
};

// Listens for TCP on all local addresses (IPv6 and IPv4 when the system has IPv6, else
// IPv4 only) on a port the system chooses. Errors read "failed to create TCP listener: ...".
Result<reservedPort> reserveLocalPort();

// Address bytes as text: a dotted quad for 4 bytes and for an IPv4-mapped 16, IPv6 text
// for any other 16, "<nil>" when empty, "?" and the bytes in hex for any other length.
std::string ipBytesText(std::span<const uint8_t> b);

}  // namespace trelvik::tcp
