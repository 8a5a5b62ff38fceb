// concurrent_runs: N UDP traceroutes at once in one process, each on its own thread, to one
// target over a known path; prints the process's CPU (getrusage) and whether every run
// found every hop. Used by bench/cost.py inside the lab's client namespace (needs root for
// the raw sockets):
//
//   concurrent_runs <runs> <target> <hop1> ... <hopK>
//
// The hops are the addresses expected at TTL 1..K, the last one being the target. Every
// run probes TTL 1..K+2 with 50 ms between sends and a 500 ms timeout (what
// `trelvik-traceroute -q 1 -Q 0 -m K+2 --timeout 500` asks for). The output is one line of
// JSON. Exit 0 when every run found every hop, 1 when one did not, 2 on a usage error.
#include <fmt/format.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "result/result.h"
#include "udp/udpv4.h"

namespace {

using namespace trelvik;

constexpr int kMaxRuns = 500;
constexpr uint16_t kPort = 33434;
constexpr Duration kDelay = std::chrono::milliseconds(50);
constexpr Duration kTimeout = std::chrono::milliseconds(500);

double cpuSeconds(const rusage& ru) {
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

rusage selfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru;
}

// What one run found: "" when every hop answered from its expected address and the last
// one is the destination, otherwise what went wrong.
std::string checkRun(const Result<result::TracerouteRun>& run, const std::vector<IPAddr>& hops) {
  if (!run) return fmt::format("run failed: {}", run.error().Message());
  if (!run->Hops) return "no hops";
  const auto& got = *run->Hops;
  for (size_t i = 0; i < hops.size(); ++i) {
    if (i >= got.size() || got[i] == nullptr) return fmt::format("hop {} missing", i + 1);
    if (got[i]->IPAddress != hops[i]) {
      return fmt::format("hop {}: got {}, want {}", i + 1, got[i]->IPAddress, hops[i]);
    }
  }
  const result::HopPtr dest = run->GetDestinationHop();
  if (dest == nullptr || dest->TTL != static_cast<int>(hops.size())) {
    return "destination not reached at the last hop";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <runs> <target> <hop1> ... <hopK>\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1 || runs > kMaxRuns) {
    std::fprintf(stderr, "runs must be 1..%d\n", kMaxRuns);
    return 2;
  }
  auto target = IPAddr::Parse(argv[2]);
  if (!target || !target->Is4()) {
    std::fprintf(stderr, "target must be an IPv4 address\n");
    return 2;
  }
  std::vector<IPAddr> hops;
  for (int i = 3; i < argc; ++i) {
    auto hop = IPAddr::Parse(argv[i]);
    if (!hop) {
      std::fprintf(stderr, "bad hop address %s\n", argv[i]);
      return 2;
    }
    hops.push_back(*hop);
  }
  if (hops.back() != *target || hops.size() > 250) {
    std::fprintf(stderr, "the last hop must be the target, at most 250 hops\n");
    return 2;
  }
  const auto maxTTL = static_cast<uint8_t>(hops.size() + 2);
  const std::array<uint8_t, 4> targetBytes = target->As4();

  const double cpuBefore = cpuSeconds(selfUsage());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> failures(static_cast<size_t>(runs));
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(runs));
    for (int r = 0; r < runs; ++r) {
      threads.emplace_back([&, r] {
        udp::UDPv4 cfg = udp::NewUDPv4(targetBytes, kPort, 1, maxTTL, kDelay, kTimeout,
                                       /*useWindowsDriver=*/false);
        failures[static_cast<size_t>(r)] = checkRun(cfg.Traceroute(), hops);
      });
    }
  }  // joins every run
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const rusage after = selfUsage();

  int ok = 0;
  std::string firstFailure;
  for (const std::string& f : failures) {
    if (f.empty()) {
      ++ok;
    } else if (firstFailure.empty()) {
      firstFailure = f;
    }
  }
  std::string escaped;
  for (char c : firstFailure) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += (c == '\n') ? ' ' : c;
  }
  std::printf(
      "{\"runs\": %d, \"ok\": %d, \"cpu_total_s\": %.6f, \"cpu_runs_s\": %.6f, \"wall_s\": %.6f, "
      "\"maxrss_kb\": %ld, \"first_failure\": \"%s\"}\n",
      runs, ok, cpuSeconds(after), cpuSeconds(after) - cpuBefore, wall, after.ru_maxrss,
      escaped.c_str());
  return ok == runs ? 0 : 1;
}
