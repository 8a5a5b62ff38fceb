// Frame parser and probe encoder benchmarks, each beside libtins doing the same job on the
// same bytes in the same run. A pair is BM_<Op>_<Frame> (ours) and BM_Libtins<Op>_<Frame>;
// after the runs a table gives our time over libtins' for every pair (medians when run
// with repetitions). Every benchmark also reports its heap allocations per iteration,
// counted by the operator new replacement below. Single-threaded.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <tins/icmp.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include "layers/encode.h"
#include "layers/tcp.h"
#include "layers/testdata.h"
#include "packets/frame_parser.h"

#include "testsupport/counting_new.h"

namespace trelvik::bench {
namespace {

namespace td = layers::testdata;
using Frame = std::vector<std::uint8_t>;

const Frame& icmpv4TimeExceeded() {
  static const Frame f = td::FromHex(td::kTimeExceededV4);
  return f;
}
const Frame& icmpv6TimeExceeded() {
  static const Frame f = td::FromHex(td::kTimeExceededV6);
  return f;
}
const Frame& tcpSynAck() {
  static const Frame f = td::FromHex(td::kSynAckV4);
  return f;
}

// Heap allocations per iteration of the loop that ran since `before`.
void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(trelvik::testsupport::ThreadAllocations() - before),
      benchmark::Counter::kAvgIterations);
}

// --- Parse -------------------------------------------------------------------------

void parse(benchmark::State& state, const Frame& frame) {
  auto parser = packets::NewFrameParser();
  if (!parser->Parse(frame)) state.SkipWithError("the frame does not parse");
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Result<void> r = parser->Parse(frame);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(parser->Layers);
  }
  reportAllocations(state, before);
}

template <typename PDU>
void libtinsParse(benchmark::State& state, const Frame& frame) {
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    PDU pdu(frame.data(), static_cast<std::uint32_t>(frame.size()));
    benchmark::DoNotOptimize(pdu.inner_pdu());
  }
  reportAllocations(state, before);
}

void BM_Parse_ICMPv4TimeExceeded(benchmark::State& s) { parse(s, icmpv4TimeExceeded()); }
void BM_LibtinsParse_ICMPv4TimeExceeded(benchmark::State& s) {
  libtinsParse<Tins::IP>(s, icmpv4TimeExceeded());
}
void BM_Parse_ICMPv6TimeExceeded(benchmark::State& s) { parse(s, icmpv6TimeExceeded()); }
void BM_LibtinsParse_ICMPv6TimeExceeded(benchmark::State& s) {
  libtinsParse<Tins::IPv6>(s, icmpv6TimeExceeded());
}
void BM_Parse_TCPSynAck(benchmark::State& s) { parse(s, tcpSynAck()); }
void BM_LibtinsParse_TCPSynAck(benchmark::State& s) { libtinsParse<Tins::IP>(s, tcpSynAck()); }

// Two TCP segments whose option lists differ (the SYN-ACK's, and an acknowledgement's
// timestamps and SACK blocks), parsed in turn: no header has the option layout of the one
// before it, so every parse walks its options. Two parses per iteration.
const Frame& sackAck() {
  static const Frame f = td::FromHex(td::kSackAckV4);
  return f;
}

void BM_Parse_TCPTwoLayouts(benchmark::State& state) {
  auto parser = packets::NewFrameParser();
  if (!parser->Parse(tcpSynAck()) || !parser->Parse(sackAck())) {
    state.SkipWithError("a frame does not parse");
  }
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Result<void> a = parser->Parse(tcpSynAck());
    benchmark::DoNotOptimize(a);
    Result<void> b = parser->Parse(sackAck());
    benchmark::DoNotOptimize(b);
  }
  reportAllocations(state, before);
}
void BM_LibtinsParse_TCPTwoLayouts(benchmark::State& state) {
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    for (const Frame* f : {&tcpSynAck(), &sackAck()}) {
      Tins::IP pdu(f->data(), static_cast<std::uint32_t>(f->size()));
      benchmark::DoNotOptimize(pdu.inner_pdu());
    }
  }
  reportAllocations(state, before);
}

BENCHMARK(BM_Parse_ICMPv4TimeExceeded);
BENCHMARK(BM_LibtinsParse_ICMPv4TimeExceeded);
BENCHMARK(BM_Parse_ICMPv6TimeExceeded);
BENCHMARK(BM_LibtinsParse_ICMPv6TimeExceeded);
BENCHMARK(BM_Parse_TCPSynAck);
BENCHMARK(BM_LibtinsParse_TCPSynAck);
BENCHMARK(BM_Parse_TCPTwoLayouts);
BENCHMARK(BM_LibtinsParse_TCPTwoLayouts);

// --- Parse + GetICMPInfo -----------------------------------------------------------

void parseAndGetICMPInfo(benchmark::State& state, const Frame& frame) {
  auto parser = packets::NewFrameParser();
  if (!parser->Parse(frame) || !parser->GetICMPInfo()) {
    state.SkipWithError("the frame quotes no packet");
  }
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Result<void> r = parser->Parse(frame);
    benchmark::DoNotOptimize(r);
    Result<packets::ICMPInfo> info = parser->GetICMPInfo();
    benchmark::DoNotOptimize(info);
  }
  reportAllocations(state, before);
}

void BM_ParseAndGetICMPInfo_ICMPv4TimeExceeded(benchmark::State& s) {
  parseAndGetICMPInfo(s, icmpv4TimeExceeded());
}
void BM_ParseAndGetICMPInfo_ICMPv6TimeExceeded(benchmark::State& s) {
  parseAndGetICMPInfo(s, icmpv6TimeExceeded());
}
BENCHMARK(BM_ParseAndGetICMPInfo_ICMPv4TimeExceeded);
BENCHMARK(BM_ParseAndGetICMPInfo_ICMPv6TimeExceeded);

// --- Encoding probes ---------------------------------------------------------------

constexpr std::uint8_t kProbePayload[] = {'N', 'S', 'M', 'N', 'C', 0, 0xa3, 0x60};

void BM_Encode_UDPProbe(benchmark::State& state) {
  layers::Buffer buf;
  if (!buf.Reserve(128)) state.SkipWithError("no memory");
  const layers::IPv4Fields ip{.id = 0xa360, .ttl = 3, .src = td::kClient4, .dst = td::kTarget4};
  const layers::UDPFields udp{.src_port = 40000, .dst_port = 33434};
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Result<layers::Encoded> e = layers::EncodeUDP(buf, ip, udp, kProbePayload);
    benchmark::DoNotOptimize(e);
  }
  reportAllocations(state, before);
}

void BM_LibtinsEncode_UDPProbe(benchmark::State& state) {
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Tins::IP ip(Tins::IPv4Address("198.18.9.9"), Tins::IPv4Address("198.18.0.2"));
    ip.id(0xa360);
    ip.ttl(3);
    ip /= Tins::UDP(33434, 40000);
    ip /= Tins::RawPDU(kProbePayload, sizeof kProbePayload);
    Tins::PDU::serialization_type bytes = ip.serialize();
    benchmark::DoNotOptimize(bytes.data());
  }
  reportAllocations(state, before);
}

void BM_Encode_TCPSynProbe(benchmark::State& state) {
  layers::Buffer buf;
  if (!buf.Reserve(128)) state.SkipWithError("no memory");
  const layers::IPv4Fields ip{.id = 7, .ttl = 4, .src = td::kClient4, .dst = td::kTarget4};
  const layers::TCPFields tcp{.src_port = 40000,
                              .dst_port = 443,
                              .seq = 0x01020304,
                              .flags = layers::kTCPSyn,
                              .window = 1024};
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Result<layers::Encoded> e = layers::EncodeTCP(buf, ip, tcp, {});
    benchmark::DoNotOptimize(e);
  }
  reportAllocations(state, before);
}

void BM_LibtinsEncode_TCPSynProbe(benchmark::State& state) {
  const long before = trelvik::testsupport::ThreadAllocations();
  for (auto _ : state) {
    Tins::IP ip(Tins::IPv4Address("198.18.9.9"), Tins::IPv4Address("198.18.0.2"));
    ip.id(7);
    ip.ttl(4);
    Tins::TCP tcp(443, 40000);
    tcp.seq(0x01020304);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(1024);
    ip /= tcp;
    Tins::PDU::serialization_type bytes = ip.serialize();
    benchmark::DoNotOptimize(bytes.data());
  }
  reportAllocations(state, before);
}

BENCHMARK(BM_Encode_UDPProbe);
BENCHMARK(BM_LibtinsEncode_UDPProbe);
BENCHMARK(BM_Encode_TCPSynProbe);
BENCHMARK(BM_LibtinsEncode_TCPSynProbe);

// --- Ratios ------------------------------------------------------------------------

// The console output, plus the CPU time per iteration of every benchmark: the median
// when repetitions give one, else the time of the (last) single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = r.GetAdjustedCPUTime();
      } else {
        singles_[name] = r.GetAdjustedCPUTime();
      }
    }
  }

  // Prints ours / libtins for every BM_<Op>_<Frame> that has a BM_Libtins<Op>_<Frame>.
  void PrintRatios() const {
    std::printf("\n%-40s %12s %12s %10s\n", "ours / libtins (CPU time)", "ours", "libtins",
                "ratio");
    const std::map<std::string, double> t = times();
    for (const auto& [name, ours] : t) {
      constexpr std::string_view kPrefix = "BM_";
      if (name.rfind(kPrefix, 0) != 0 || name.rfind("BM_Libtins", 0) == 0) continue;
      const auto peer = t.find("BM_Libtins" + name.substr(kPrefix.size()));
      if (peer == t.end()) continue;
      std::printf("%-40s %12.1f %12.1f %10.3f  (%.1fx faster)\n",
                  name.substr(kPrefix.size()).c_str(), ours, peer->second, ours / peer->second,
                  peer->second / ours);
    }
  }

 private:
  std::map<std::string, double> times() const {
    std::map<std::string, double> t = singles_;
    for (const auto& [name, median] : medians_) t[name] = median;
    return t;
  }

  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

}  // namespace
}  // namespace trelvik::bench

int main(int argc, char** argv) {
  // Every benchmark first runs unmeasured for a while (a flag given on the command line
  // wins): on a shared virtual machine the first one measured would otherwise pay for the
  // processor coming up to speed.
  std::vector<char*> args(argv, argv + argc);
  char warmUp[] = "--benchmark_min_warmup_time=0.3";
  args.insert(args.begin() + 1, warmUp);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  trelvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
