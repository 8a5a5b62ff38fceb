/*
 * Supplies random numbers, a reserved local TCP port and address text to the traceroute. The
 * generator is created and seeded on a thread's first draw and then reused, so drawing needs no
 * lock. A reserved port lasts as long as the listener returned with it, so the caller must keep
 * that descriptor open while using the port.
 */
#include "tcp/utils.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "base/ip.h"

namespace trelvik::tcp {
namespace {

// Seed words for a new generator: the system's entropy, or, should that be unavailable,
// the clock and the thread's identity (still distinct between threads and runs).
std::array<uint32_t, 8> seedWords() {
  std::array<uint32_t, 8> words{};
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's entropy pool is not
  // ready; anything but the full 8 * 4 = 32 bytes takes the fallback.
  const ssize_t got = ::getrandom(words.data(), sizeof words, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof words)) {
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto self =
        static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    words[0] ^= static_cast<uint32_t>(now);
    words[1] ^= static_cast<uint32_t>(now >> 32);
    words[2] ^= static_cast<uint32_t>(self);
    words[3] ^= static_cast<uint32_t>(self >> 32);
  }
  return words;
}

std::mt19937& generator() {
  // Initialized once per thread; seed_seq spreads the eight words over the generator's much larger
  // state.
  thread_local std::mt19937 gen = [] {
    const std::array<uint32_t, 8> words = seedWords();
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937(seq);
  }();
  return gen;
}

}  // namespace

uint32_t randomUint32() {
  // mt19937 yields every 32-bit value with equal probability; no distribution needed.
  return static_cast<uint32_t>(generator()());
}

Result<reservedPort> reserveLocalPort() {
  // Reads errno, so it must run straight after the failing call, before another call can change
  // it.
  auto fail = [](std::string_view step) {
    Error cause = errors::FromErrno(fmt::format("listen tcp :0: {}", step));
    return Fail(errors::Wrapf(cause, "failed to create TCP listener: {}", cause));
  };

  sockaddr_storage ss{};
  socklen_t len = 0;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.Valid()) {
    // Dual stack, so that the port is held for IPv4 as well.
    const int zero = 0;
    // Must precede bind, after which Linux refuses to change this option.
    if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(ss);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else if (errno == EAFNOSUPPORT) {
    // Reached only when the system lacks IPv6; other socket errors, such as EMFILE, are returned
    // instead.
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.Valid()) return fail("socket");
    auto& sa4 = reinterpret_cast<sockaddr_in&>(ss);
    sa4.sin_family = AF_INET;
    sa4.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  } else {
    return fail("socket");
  }
  // The zeroed ss leaves the port at 0, which asks the system to choose one; getsockname below
  // reads it back.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen");

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail("getsockname");
  }
  auto addr = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), localLen);
  if (!addr || addr->Port() == 0) {
    // No system call failed here, so errno would be stale and the cause is written out instead.
    Error cause = errors::New("listen tcp :0: the system reported no local port");
    return Fail(errors::Wrapf(cause, "failed to create TCP listener: {}", cause));
  }
  return reservedPort{addr->Port(), std::move(fd)};
}

std::string ipBytesText(std::span<const uint8_t> b) {
  if (b.empty()) return "<nil>";
  if (auto ip = IPAddr::FromSlice(b)) return ip->Unmap().String();
  std::string out = "?";
  // Two digits per byte keep the leading zeros: {1, 2, 0xab} becomes "?0102ab".
  for (uint8_t v : b) fmt::format_to(std::back_inserter(out), "{:02x}", v);
  return out;
}

}  // namespace trelvik::tcp
