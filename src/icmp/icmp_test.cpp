// Whole ICMP runs over the scripted packet source/sink on loopback addresses (so that the
// local address lookup works without a network): hops, run record, resource release,
// cancellation, and every failure of the run's set-up steps.
#include "icmp/icmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "layers/encode.h"
#include "layers/icmp.h"
#include "log/log.h"
#include "log/testing.h"
#include "packets/testing/fake_source_sink.h"

namespace trelvik::icmp {
namespace {

using packets::testing::FakeSourceSink;
using Frame = std::vector<uint8_t>;

const IPAddr kLoop4 = IPAddr::V4(127, 0, 0, 1);
const IPAddr kLoop6 = *IPAddr::Parse("::1");

IPAddr routerFor(bool v6, uint8_t ttl) {
  return v6 ? *IPAddr::Parse(fmt::format("2001:db8:{}::2", ttl)) : IPAddr::V4(198, 18, ttl, 2);
}

// A path of `destTTL - 1` routers before the target. Routers answer with time exceeded
// quoting the whole probe, the target with an echo reply; `silent` TTLs draw nothing and
// `unreachable` TTLs draw an administratively-prohibited error from their router.
struct Path {
  uint8_t destTTL = 4;
  std::set<uint8_t> silent;
  std::set<uint8_t> unreachable;

  std::vector<Frame> answer(std::span<const uint8_t> probe) const {
    const bool v6 = (probe[0] >> 4) == 6;
    const uint8_t ttl = v6 ? probe[7] : probe[8];
    if (silent.contains(ttl)) return {};
    const size_t ipLen = v6 ? 40 : 20;
    const uint16_t id = layers::Load16(probe, ipLen + 4);
    const uint16_t seq = layers::Load16(probe, ipLen + 6);
    const IPAddr local = *IPAddr::FromSlice(probe.subspan(v6 ? 8 : 12, v6 ? 16 : 4));
    const IPAddr target = *IPAddr::FromSlice(probe.subspan(v6 ? 24 : 16, v6 ? 16 : 4));

    layers::ICMPFields icmp;
    IPAddr from = routerFor(v6, ttl);
    layers::Bytes payload = probe;
    const std::array<uint8_t, 1> data{ttl};
    if (ttl >= destTTL) {
      from = target;
      icmp = {v6 ? layers::kICMPv6EchoReply : layers::kICMPv4EchoReply, 0, id, seq};
      payload = data;
    } else if (unreachable.contains(ttl)) {
      icmp = {v6 ? layers::kICMPv6DestinationUnreachable : layers::kICMPv4DestinationUnreachable,
              static_cast<uint8_t>(v6 ? 1 : 13), 0, 0};
    } else {
      icmp = {v6 ? layers::kICMPv6TimeExceeded : layers::kICMPv4TimeExceeded, 0, 0, 0};
    }
    layers::Buffer buf;
    Result<layers::Encoded> enc =
        v6 ? layers::EncodeICMPv6(buf, layers::IPv6Fields{.src = from.As16(), .dst = local.As16()},
                                  icmp, payload)
           : layers::EncodeICMPv4(buf, layers::IPv4Fields{.src = from.As4(), .dst = local.As4()},
                                  icmp, payload);
    if (!enc) return {};
    return {Frame(enc->packet.begin(), enc->packet.end())};
  }
};

Params paramsFor(const IPAddr& target, uint8_t maxTTL = 6) {
  Params p;
  p.Target = target;
  p.ParallelParams.MinTTL = 1;
  p.ParallelParams.MaxTTL = maxTTL;
  p.ParallelParams.TracerouteTimeout = 200ms;
  p.ParallelParams.PollFrequency = 10ms;
  p.ParallelParams.SendDelay = 1ms;
  return p;
}

// Hands out one fake as both source and sink and remembers what it was asked for.
struct FakeFactory {
  std::shared_ptr<FakeSourceSink> fake = std::make_shared<FakeSourceSink>();
  int calls = 0;
  std::optional<Error> fail;
  IPAddr askedFor;

  sourceSinkFactory fn() {
    return [this](const IPAddr& target, bool) -> Result<packets::SourceSinkHandle> {
      ++calls;
      askedFor = target;
      if (fail) return Fail(*fail);
      return packets::SourceSinkHandle{fake, fake, true};
    };
  }
};

TEST(RunICMPTraceroute, FindsEveryHopOverIPv4AndIPv6) {
  for (const IPAddr& target : {kLoop4, kLoop6}) {
    const bool v6 = target.Is6();
    SCOPED_TRACE(target.String());
    FakeFactory f;
    Path path{.destTTL = 4, .silent = {}, .unreachable = {}};
    f.fake->SetResponder([&path](std::span<const uint8_t> p) { return path.answer(p); });

    auto run = runICMPTracerouteWith(Background(), paramsFor(target), f.fn());
    ASSERT_TRUE(run.has_value()) << run.error().Message();

    EXPECT_EQ(run->Source.IPAddress, target);  // loopback reaches loopback
    EXPECT_NE(run->Source.Port, 0);
    EXPECT_EQ(run->Destination.IPAddress, target);
    EXPECT_EQ(run->Destination.Port, 0);
    ASSERT_TRUE(run->Hops.has_value());
    ASSERT_EQ(run->Hops->size(), 4u);  // clipped at the destination
    for (int k = 1; k <= 4; ++k) {
      const auto& hop = (*run->Hops)[k - 1];
      SCOPED_TRACE(k);
      EXPECT_EQ(hop->TTL, k);
      EXPECT_EQ(hop->IPAddress, k < 4 ? routerFor(v6, k) : target);
      EXPECT_EQ(hop->IsDest, k == 4);
      EXPECT_GE(hop->RTT, 0.0);
      EXPECT_LT(hop->RTT, 1000.0);
    }

    // One probe per TTL, all of one run, in the family's format, to the target.
    const auto written = f.fake->Written();
    ASSERT_GE(written.size(), 4u);
    std::set<uint16_t> ids;
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].size(), v6 ? 49u : 29u);
      EXPECT_EQ(written[i][v6 ? 7 : 8], i + 1);  // TTL
      ids.insert(layers::Load16(written[i], v6 ? 44 : 24));
      EXPECT_EQ(f.fake->WrittenTo()[i], AddrPort(target, 80));
    }
    EXPECT_EQ(ids.size(), 1u);

    ASSERT_EQ(f.fake->Filters().size(), 1u);
    EXPECT_EQ(f.fake->Filters()[0].FilterType, packets::PacketFilterType::FilterTypeICMP);
    EXPECT_FALSE(f.fake->Filters()[0].FilterConfig.Src.IsValid());
    EXPECT_FALSE(f.fake->Filters()[0].FilterConfig.Dst.IsValid());
    // Raw sockets pass only echo answers to the run's probes: the identifier they carry.
    const packets::ProbeFilter probes = f.fake->Filters()[0].Probes;
    EXPECT_EQ(probes.Protocol, packets::ProbeProtocol::kICMPEcho);
    EXPECT_EQ(probes.Target.Addr(), target);
    EXPECT_EQ(probes.EchoID, *ids.begin());
    EXPECT_EQ(f.fake->SourceCloses(), 2);  // as source, then as sink
  }
}

TEST(RunICMPTraceroute, AnIPv4MappedTargetIsProbedAsIPv4) {
  // ::ffff:127.0.0.1 stands for 127.0.0.1: the source and sink are opened for the IPv4
  // address (raw sockets refuse IPv6), the probes are IPv4, and the routers' answers,
  // which quote the IPv4 address, are matched.
  for (bool useDriver : {false, true}) {
    SCOPED_TRACE(useDriver ? "driver" : "raw sockets");
    FakeFactory f;
    Path path{.destTTL = 3, .silent = {}, .unreachable = {}};
    f.fake->SetResponder([&path](std::span<const uint8_t> p) { return path.answer(p); });
    Params p = paramsFor(*IPAddr::Parse("::ffff:127.0.0.1"));
    p.UseWindowsDriver = useDriver;

    auto run = runICMPTracerouteWith(Background(), p, f.fn());
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_EQ(f.askedFor, kLoop4);
    EXPECT_EQ(run->Destination.IPAddress, kLoop4);
    ASSERT_EQ(run->Hops->size(), 3u);
    EXPECT_EQ((*run->Hops)[0]->IPAddress, routerFor(false, 1));
    EXPECT_EQ((*run->Hops)[1]->IPAddress, routerFor(false, 2));
    EXPECT_EQ((*run->Hops)[2]->IPAddress, kLoop4);
    EXPECT_TRUE((*run->Hops)[2]->IsDest);
    const auto written = f.fake->Written();
    ASSERT_FALSE(written.empty());
    for (const auto& w : written) {
      ASSERT_EQ(w.size(), 29u);
      EXPECT_EQ(*IPAddr::FromSlice(std::span(w).subspan(16, 4)), kLoop4);
    }
    EXPECT_EQ(f.fake->WrittenTo()[0], AddrPort(kLoop4, 80));
  }
}

TEST(RunICMPTraceroute, SilentHopsStayEmptyAndProhibitingRoutersAnswer) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    FakeFactory f;
    Path path{.destTTL = 5, .silent = {2}, .unreachable = {3}};
    f.fake->SetResponder([&path](std::span<const uint8_t> p) { return path.answer(p); });

    auto run = runICMPTracerouteWith(Background(), paramsFor(v6 ? kLoop6 : kLoop4), f.fn());
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    ASSERT_EQ(run->Hops->size(), 5u);
    const auto& silent = (*run->Hops)[1];
    EXPECT_EQ(silent->TTL, 2);
    EXPECT_FALSE(silent->IPAddress.IsValid()) << silent->IPAddress.String();
    EXPECT_EQ(silent->RTT, 0.0);
    // The router that refused to forward the probe is hop 3, and the path goes on.
    const auto& prohibiting = (*run->Hops)[2];
    EXPECT_EQ(prohibiting->TTL, 3);
    EXPECT_EQ(prohibiting->IPAddress, routerFor(v6, 3));
    EXPECT_FALSE(prohibiting->IsDest);
    EXPECT_GT(prohibiting->RTT, 0.0);
    EXPECT_EQ((*run->Hops)[0]->IPAddress, routerFor(v6, 1));
    EXPECT_EQ((*run->Hops)[3]->IPAddress, routerFor(v6, 4));
    EXPECT_TRUE((*run->Hops)[4]->IsDest);
  }
}

TEST(RunICMPTraceroute, RepliesOfAnotherRunAreIgnored) {
  // A concurrent run's answers reach this run too (raw sockets deliver every ICMP packet):
  // every probe also draws the answer to the same probe with another echo identifier,
  // ahead of our own answer; none of them may become a hop.
  FakeFactory f;
  Path path{.destTTL = 3, .silent = {}, .unreachable = {}};
  std::vector<Frame> foreign;
  f.fake->SetResponder([&](std::span<const uint8_t> p) {
    Frame other(p.begin(), p.end());
    // Another identifier (and the matching IP id): same TTL, same addresses.
    other[4] ^= 0x80;
    other[24] ^= 0x80;
    auto out = path.answer(other);
    for (auto& fr : path.answer(p)) out.push_back(std::move(fr));
    // Silence the real answer for TTL 2: only the foreign one comes back.
    if (p[8] == 2) out.pop_back();
    return out;
  });
  auto run = runICMPTracerouteWith(Background(), paramsFor(kLoop4), f.fn());
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(run->Hops->size(), 3u);
  EXPECT_EQ((*run->Hops)[0]->IPAddress, routerFor(false, 1));
  EXPECT_FALSE((*run->Hops)[1]->IPAddress.IsValid());
  EXPECT_TRUE((*run->Hops)[2]->IsDest);
}

TEST(RunICMPTraceroute, LogsTheTargetAtDebugLevel) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetLogLevel(log::LogLevel::Debug);
  log::SetWriter([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l.substr(std::min<size_t>(l.size(), 20)));  // after the date and time
  });
  FakeFactory f;
  Path path{.destTTL = 1, .silent = {}, .unreachable = {}};
  f.fake->SetResponder([&path](std::span<const uint8_t> p) { return path.answer(p); });
  auto run = runICMPTracerouteWith(Background(), paramsFor(kLoop4), f.fn());
  log::SetWriter(nullptr);
  log::testing::Reset();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(lines, std::vector<std::string>{"[DEBUG] icmp traceroute dialing 127.0.0.1\n"});
}

TEST(RunICMPTraceroute, EndsWhenTheCallersContextIsCancelled) {
  FakeFactory f;  // nothing ever answers
  Params p = paramsFor(kLoop4, 30);
  p.ParallelParams.TracerouteTimeout = 20s;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = runICMPTracerouteWith(ctx, p, f.fn());
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled())) << run.error().Message();
  EXPECT_EQ(run.error().Message(),
            "icmp traceroute failed: icmp traceroute failed: context canceled");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(f.fake->SourceCloses(), 2);
}

TEST(RunICMPTraceroute, SetUpFailures) {
  struct Case {
    const char* name;
    Params params;
    std::optional<Error> factoryError;
    std::optional<Error> filterError;
    std::optional<Error> writeError;
    std::string want;
    bool wantPrefixOnly;
    int wantFactoryCalls;
    int wantCloses;
  };
  Params noTarget = paramsFor(kLoop4);
  noTarget.Target = IPAddr();
  Params badTTL = paramsFor(kLoop4);
  badTTL.ParallelParams.MinTTL = 0;
  // A UDP socket may not connect to the broadcast address: no local address.
  Params broadcast = paramsFor(IPAddr::V4(255, 255, 255, 255));

  const Case cases[] = {
      {"unset target",
       noTarget,
       {},
       {},
       {},
       "icmp traceroute failed: invalid icmp driver params: ICMP traceroute provided invalid IP "
       "address",
       false,
       0,
       0},
      {"no local address",
       broadcast,
       {},
       {},
       {},
       "icmp traceroute failed: failed to get local addr: ",
       true,
       0,
       0},
      {"no source/sink",
       paramsFor(kLoop4),
       errors::New("no capture device"),
       {},
       {},
       "icmp traceroute failed: ICMP Traceroute failed to make NewSourceSink: no capture device",
       false,
       1,
       0},
      {"filter refused",
       paramsFor(kLoop4),
       {},
       errors::New("bad filter"),
       {},
       "icmp traceroute failed: ICMP traceroute failed to set packet filter: bad filter",
       false,
       1,
       2},
      {"scheduler refuses the TTLs",
       badTTL,
       {},
       {},
       {},
       "icmp traceroute failed: icmp traceroute failed: min TTL must be at least 1",
       false,
       1,
       2},
      {"first write fails",
       paramsFor(kLoop4),
       {},
       {},
       errors::New("network is down"),
       "icmp traceroute failed: icmp traceroute failed: SendProbe() failed: icmpDriver failed to "
       "WriteToIP: network is down",
       false,
       1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory f;
    f.fail = c.factoryError;
    if (c.filterError) f.fake->FailFilter(*c.filterError);
    if (c.writeError) f.fake->FailNextWrite(*c.writeError);
    auto run = runICMPTracerouteWith(Background(), c.params, f.fn());
    ASSERT_FALSE(run.has_value());
    if (c.wantPrefixOnly) {
      EXPECT_TRUE(run.error().Message().starts_with(c.want)) << run.error().Message();
    } else {
      EXPECT_EQ(run.error().Message(), c.want);
    }
    EXPECT_EQ(f.calls, c.wantFactoryCalls);
    EXPECT_EQ(f.fake->SourceCloses(), c.wantCloses);
  }
}

// Raw sockets carry IPv6 too: ::1 answers the first echo request itself.
TEST(RunICMPTraceroute, IPv6OverRawSocketsReachesLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  auto run = RunICMPTraceroute(Background(), paramsFor(kLoop6));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->Hops.has_value());
  ASSERT_EQ(run->Hops->size(), 1u);
  EXPECT_EQ(run->Hops->front()->IPAddress, kLoop6);
  EXPECT_TRUE(run->Hops->front()->IsDest);
  EXPECT_EQ(run->Destination.IPAddress, kLoop6);
}

}  // namespace
}  // namespace trelvik::icmp
