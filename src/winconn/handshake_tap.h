// The wire times of a run's connection attempts: a packet socket that sees the SYNs this
// host sends to one target port and the SYN-ACKs that come back, each with the kernel's
// stamp from where the packet passes the interface. A connect call gives no transmit
// stamp of its SYN; with the tap an attempt is timed from the SYN leaving to its answer
// arriving, both on kernel stamps. Needs CAP_NET_RAW: without it a run keeps its clock
// reads. One tap per run, used by the run's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/fd.h"

namespace trelvik::winconn {

// What a captured packet is to the tap: the SYN of an attempt from local port `Port`, or
// the target's SYN-ACK to it.
struct TapEvent {
  enum class Kind : uint8_t { kSyn, kSynAck };
  Kind What = Kind::kSyn;
  uint16_t Port = 0;
};

// Classifies one captured IPv4 packet (IP header first): a SYN without ACK from `local`
// to (target, port), or a SYN with ACK from (target, port) to `local`. Anything else,
// including a truncated or non-first fragment, is nothing. Pure.
std::optional<TapEvent> ClassifyTapPacket(std::span<const uint8_t> packet,
                                          const std::array<uint8_t, 4>& local,
                                          const std::array<uint8_t, 4>& target, uint16_t port);

// The earliest SYN and SYN-ACK the tap saw for one attempt, on the steady clock.
struct HandshakeStamps {
  std::optional<SteadyTime> Syn;
  std::optional<SteadyTime> SynAck;
};

class HandshakeTap {
 public:
  // Opens the tap on every interface for the handshakes between `local` and
  // (target, port). Fails without CAP_NET_RAW (EPERM) or when a packet socket cannot be
  // opened.
  static Result<HandshakeTap> Open(const std::array<uint8_t, 4>& local,
                                   const std::array<uint8_t, 4>& target, uint16_t port);

  // A tap reading IP packets from `sock`, an already open datagram socket with receive
  // stamps on (Open's packet socket; tests pass other sockets).
  static HandshakeTap Adopt(UniqueFd sock, const std::array<uint8_t, 4>& local,
                            const std::array<uint8_t, 4>& target, uint16_t port) {
    return HandshakeTap(std::move(sock), local, target, port);
  }

  HandshakeTap(HandshakeTap&&) = default;
  HandshakeTap& operator=(HandshakeTap&&) = default;

  // Reads what the tap has captured since the last call and returns the stamps of the
  // attempt from `localPort` that lie at or after `notBefore` (an earlier attempt from
  // the same port, left unread, is not this one); every other packet is dropped. The
  // packets an attempt draws are queued by the time its answer is seen (the kernel hands
  // a packet to the tap before it reaches a socket), so call this once the attempt has
  // ended. A packet the kernel captured without a stamp (stamping was not yet on) gives
  // none: the stamp it gets when read is not its time.
  HandshakeStamps Take(uint16_t localPort, SteadyTime notBefore);

 private:
  HandshakeTap(UniqueFd sock, const std::array<uint8_t, 4>& local,
               const std::array<uint8_t, 4>& target, uint16_t port)
      : sock_(std::move(sock)), local_(local), target_(target), port_(port) {}

  UniqueFd sock_;
  std::array<uint8_t, 4> local_{};
  std::array<uint8_t, 4> target_{};
  uint16_t port_ = 0;
};

}  // namespace trelvik::winconn
