/*
 * Completes a results document after the probing is done and can then strip private hops from it.
 * Normalize assigns fresh identifiers, marks answered hops reachable and derives the hop-count and
 * probe statistics from the raw lists, writing everything into the same document.
 * RemovePrivateHops belongs after it, because hop counting relies on the addresses that the
 * removal erases. Absent lists are skipped, so their statistics keep the values they had.
 */
#include "result/result.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cmath>
#include <random>

#include "base/json.h"

namespace trelvik::result {
namespace {

// Fills `buf` from the system's random source. getrandom only fails on kernels
// without it; fall back to a generator seeded from the clock and the stack address so
// identifiers stay distinct rather than aborting the request.
void randomBytes(std::span<uint8_t> buf) {
  // getrandom may deliver fewer bytes than asked for, so the loop continues at the offset reached.
  // An interrupted call is repeated; any other failure leaves the loop for the fallback, which
  // refills the whole buffer.
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == buf.size()) return;
  std::seed_seq seq{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                    reinterpret_cast<uint64_t>(&got)};
  std::mt19937_64 gen(seq);
  for (auto& b : buf) b = static_cast<uint8_t>(gen());
}

// The position of the last hop with an address, or the full length when none answered. Answered,
// silent, answered, silent, silent gives 3; five silent hops give 5.
int hopCount(const TracerouteRun& run) {
  if (!run.Hops) return 0;
  const auto& hops = *run.Hops;
  for (size_t i = hops.size(); i > 0; --i) {
    if (hops[i - 1] && hops[i - 1]->IPAddress.IsValid()) return static_cast<int>(i);
  }
  return static_cast<int>(hops.size());
}

void normalizeTracerouteRuns(Results& r) {
  if (!r.Traceroute.Runs) return;
  for (auto& run : *r.Traceroute.Runs) run.RunID = newBase64UUID();
}

void normalizeTracerouteHops(Results& r) {
  if (!r.Traceroute.Runs) return;
  for (auto& run : *r.Traceroute.Runs) {
    if (!run.Hops) continue;
    // The flag is only ever raised here; a hop without an address keeps what it had.
    for (auto& hop : *run.Hops) {
      if (hop && hop->IPAddress.IsValid()) hop->Reachable = true;
    }
  }
}

void normalizeTracerouteHopsCount(Results& r) {
  if (!r.Traceroute.Runs || r.Traceroute.Runs->empty()) return;
  const auto& runs = *r.Traceroute.Runs;
  int64_t sum = 0;
  int min = 0, max = 0;
  for (const auto& run : runs) {
    int n = hopCount(run);
    sum += n;
    max = std::max(max, n);
    // A running minimum that starts at 0: a run without hops only counts as the
    // minimum when it comes after a run with hops.
    if (n < min || min == 0) min = n;
  }
  // Runs without hops add 0 to the sum but still count in the divisor.
  r.Traceroute.HopCount.Avg = static_cast<double>(sum) / static_cast<double>(runs.size());
  r.Traceroute.HopCount.Min = min;
  r.Traceroute.HopCount.Max = max;
}

// The mean absolute difference between neighbouring received times: 10, 30, 20 gives (20 + 10) / 2
// = 15. Lost probes are already filtered out, so the times on either side of a gap are compared
// directly.
double calculateJitter(const std::vector<double>& received) {
  if (received.size() < 2) return 0;
  double total = 0;
  for (size_t i = 1; i < received.size(); ++i) total += std::abs(received[i] - received[i - 1]);
  return total / static_cast<double>(received.size() - 1);
}

void normalizeE2eProbe(Results& r) {
  auto& e = r.E2eProbe;
  if (!e.RTTs || e.RTTs->empty()) return;
  std::vector<double> received;
  for (double rtt : *e.RTTs) {
    if (rtt > 0) received.push_back(rtt);
  }
  e.PacketsSent = static_cast<int>(e.RTTs->size());
  e.PacketsReceived = static_cast<int>(received.size());
  e.PacketLossPercentage = static_cast<float>(e.PacketsSent - e.PacketsReceived) /
                           static_cast<float>(e.PacketsSent);
  // With every probe lost there is no time to average, and the check avoids a division by zero.
  if (!received.empty()) {
    double sum = 0;
    e.RTT.Min = e.RTT.Max = received[0];
    for (double v : received) {
      sum += v;
      e.RTT.Min = std::min(e.RTT.Min, v);
      e.RTT.Max = std::max(e.RTT.Max, v);
    }
    e.RTT.Avg = sum / static_cast<double>(received.size());
  }
  e.Jitter = calculateJitter(received);
}

}  // namespace

HopPtr TracerouteRun::GetDestinationHop() const {
  if (!Hops) return nullptr;
  for (const auto& hop : *Hops) {
    if (hop && hop->IsDest) return hop;
  }
  return nullptr;
}

void Results::Normalize() {
  TestRunID = newBase64UUID();
  normalizeTracerouteRuns(*this);
  normalizeTracerouteHops(*this);
  normalizeTracerouteHopsCount(*this);
  normalizeE2eProbe(*this);
}

void Results::RemovePrivateHops() {
  if (!Traceroute.Runs) return;
  for (auto& run : *Traceroute.Runs) {
    if (!run.Hops) continue;
    for (auto& hop : *run.Hops) {
      if (hop && hop->IPAddress.IsPrivate()) {
        // A new hop is put in the slot instead of clearing the old one, so other holders of the
        // shared pointer still see the full data. IsDest is dropped too, so a private destination
        // is no longer found by GetDestinationHop.
        auto bare = std::make_shared<TracerouteHop>();
        bare->TTL = hop->TTL;
        hop = std::move(bare);
      }
    }
  }
}

std::string newBase64UUID() {
  std::array<uint8_t, 16> u;
  randomBytes(u);
  u[6] = (u[6] & 0x0F) | 0x40;  // version 4
  u[8] = (u[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  // acc collects bits and gives them out six at a time from the top. At most 5 bits wait when a
  // byte is added, so older bits shifted out of the 32 have already been used.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : u) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // 128 bits make 21 full digits and leave 2 bits, which are padded with four zero bits to form
  // the 22nd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

}  // namespace trelvik::result
