#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "layers/encode.h"
#include "layers/tcp.h"
#include "packets/packetid_alloc.h"
#include "packets/packetid_alloc_testing.h"
#include "packets/testing/fake_source_sink.h"
#include "tcp/tcpv4.h"

namespace trelvik::tcp {
namespace {

using packets::testing::FakeSourceSink;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Frame = FakeSourceSink::Frame;

const IPAddr kLoopTarget = IPAddr::V4(127, 0, 0, 2);
const IPAddr kLoopSource = IPAddr::V4(127, 0, 0, 1);

// Binds a fresh IPv4 TCP socket to the port; returns errno (0 on success).
int bindIPv4(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

// A scripted path answering each written probe as the network would: routers 10.0.0.k
// send time exceeded for TTL k (except the silent ones), and the target at `destTTL`
// answers SYN-ACK, or RST-ACK for a closed port, or port unreachable when it rejects.
// A router at `prohibitAt` refuses every probe that reaches it (administratively
// prohibited). Records whether the run's local port could be bound while probing.
struct scriptedPath {
  int destTTL = 4;
  std::set<int> silent;
  bool closedPort = false;
  bool targetRejects = false;
  int prohibitAt = 0;
  std::shared_ptr<std::atomic<int>> bindResult = std::make_shared<std::atomic<int>>(-1);

  std::vector<Frame> operator()(std::span<const uint8_t> probe) const {
    const int ttl = probe[8];
    const uint16_t sport = layers::Load16(probe, 20);
    const uint32_t seq = layers::Load32(probe, 24);
    bindResult->store(bindIPv4(sport));
    layers::Buffer buf;
    layers::IPv4Fields ip;
    ip.ttl = 64;
    ip.dst = kLoopSource.As4();
    Result<layers::Encoded> enc;
    if (prohibitAt != 0 && ttl >= prohibitAt) {
      ip.src = IPAddr::V4(10, 0, 0, static_cast<uint8_t>(prohibitAt)).As4();
      enc = layers::EncodeICMPv4(buf, ip, layers::ICMPFields{.type = 3, .code = 13}, probe);
    } else if (ttl < destTTL) {
      if (silent.contains(ttl)) return {};
      ip.src = IPAddr::V4(10, 0, 0, static_cast<uint8_t>(ttl)).As4();
      enc = layers::EncodeICMPv4(buf, ip, layers::ICMPFields{.type = 11, .code = 0}, probe);
    } else if (targetRejects) {
      ip.src = kLoopTarget.As4();
      enc = layers::EncodeICMPv4(buf, ip, layers::ICMPFields{.type = 3, .code = 3}, probe);
    } else {
      ip.src = kLoopTarget.As4();
      layers::TCPFields tcp;
      tcp.src_port = 443;
      tcp.dst_port = sport;
      tcp.seq = closedPort ? 0 : 777;
      tcp.ack = seq + 1;
      tcp.flags =
          closedPort ? (layers::kTCPRst | layers::kTCPAck) : (layers::kTCPSyn | layers::kTCPAck);
      tcp.window = 65535;
      enc = layers::EncodeTCP(buf, ip, tcp, {});
    }
    if (!enc) return {};
    return {Frame(enc->packet.begin(), enc->packet.end())};
  }
};

SourceSinkFactory factoryOf(std::shared_ptr<FakeSourceSink> fake, bool mustReleasePort) {
  return [fake, mustReleasePort](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return packets::SourceSinkHandle{fake, fake, mustReleasePort};
  };
}

TEST(TCPTraceroute, RunsTheSerialSchedulerOverTheDriver) {
  struct Case {
    const char* name;
    bool paris;
    bool mustReleasePort;
    bool closedPort;
  };
  const Case cases[] = {
      {"normal, raw sockets, open port", false, true, false},
      {"paris, driver-backed, open port", true, false, false},
      {"normal, driver-backed, closed port", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packets::testing::ResetPacketID(100);
    auto fake = std::make_shared<FakeSourceSink>();
    scriptedPath path;
    path.silent = {2};
    path.closedPort = c.closedPort;
    fake->SetResponder(path);

    TCPv4 cfg =
        NewTCPv4(kLoopTarget.AsSlice(), 443, 1, 10, 0ms, 200ms, c.paris, !c.mustReleasePort);
    auto run = cfg.tracerouteWith(factoryOf(fake, c.mustReleasePort));
    ASSERT_TRUE(run) << run.error().Message();

    EXPECT_EQ(run->Source.IPAddress, kLoopSource);
    EXPECT_NE(run->Source.Port, 0);
    EXPECT_EQ(run->Source.Port, cfg.srcPort);
    EXPECT_EQ(run->Destination.IPAddress, kLoopTarget);
    EXPECT_EQ(run->Destination.Port, 443);
    ASSERT_TRUE(run->Hops);
    const auto& hops = *run->Hops;
    ASSERT_EQ(hops.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(hops[k]->TTL, k + 1);
    EXPECT_EQ(hops[0]->IPAddress, IPAddr::V4(10, 0, 0, 1));
    EXPECT_FALSE(hops[1]->IPAddress.IsValid());
    EXPECT_EQ(hops[1]->RTT, 0);
    EXPECT_EQ(hops[2]->IPAddress, IPAddr::V4(10, 0, 0, 3));
    EXPECT_EQ(hops[3]->IPAddress, kLoopTarget);
    EXPECT_TRUE(hops[3]->IsDest);
    for (int k : {0, 2, 3}) EXPECT_GT(hops[k]->RTT, 0);

    // Probes: one per TTL up to the target, one flow, identifiers by mode.
    const auto written = fake->Written();
    ASSERT_EQ(written.size(), 4u);
    for (size_t i = 0; i < written.size(); ++i) {
      const uint16_t id = layers::Load16(written[i], 4);
      EXPECT_EQ(id, c.paris ? kParisPacketID : 100 + i + 1);
      EXPECT_EQ(layers::Load16(written[i], 20), cfg.srcPort);
      EXPECT_EQ(fake->WrittenTo()[i], AddrPort(kLoopTarget, 443));
    }

    // The filter asks for the target's port to our local port.
    const auto filters = fake->Filters();
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].FilterType, packets::PacketFilterType::FilterTypeTCP);
    EXPECT_EQ(filters[0].FilterConfig.Src, AddrPort(kLoopTarget, 443));
    EXPECT_EQ(filters[0].FilterConfig.Dst, AddrPort(kLoopSource, cfg.srcPort));
    EXPECT_EQ(filters[0].Probes.Protocol, packets::ProbeProtocol::kTCP);
    EXPECT_EQ(filters[0].Probes.Target, AddrPort(kLoopTarget, 443));
    EXPECT_EQ(filters[0].Probes.SrcPort, cfg.srcPort);

    // The port is held while probing whatever the packet source, and released at the end.
    EXPECT_EQ(path.bindResult->load(), EADDRINUSE);
    EXPECT_EQ(bindIPv4(cfg.srcPort), 0);
    // The driver closed the sink and the source (one object here).
    EXPECT_EQ(fake->SourceCloses(), 2);
  }
  packets::testing::ResetPacketID(0);
}

// ICMP destination unreachable quoting a probe: from a router it is that hop, with its
// type and code (the text view's !X) and probing goes on; from the target it ends the path.
TEST(TCPTraceroute, DestinationUnreachableIsAHopOrTheEnd) {
  struct Case {
    const char* name;
    int prohibitAt;
    bool targetRejects;
    size_t wantHops;
  };
  const Case cases[] = {
      {"router 3 prohibits", 3, false, 6},
      {"target rejects", 0, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSourceSink>();
    scriptedPath path;
    path.prohibitAt = c.prohibitAt;
    path.targetRejects = c.targetRejects;
    fake->SetResponder(path);
    TCPv4 cfg = NewTCPv4(kLoopTarget.AsSlice(), 443, 1, 6, 0ms, 200ms, false, false);
    auto run = cfg.tracerouteWith(factoryOf(fake, true));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(run->Hops);
    const auto& hops = *run->Hops;
    ASSERT_EQ(hops.size(), c.wantHops);
    EXPECT_EQ(fake->Written().size(), c.wantHops);
    for (size_t i = 0; i < hops.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "TTL " << i + 1);
      const result::TracerouteHop& h = *hops[i];
      const bool refused = c.prohibitAt != 0 && static_cast<int>(i) + 1 >= c.prohibitAt;
      const bool last = i + 1 == hops.size();
      if (refused) {
        EXPECT_EQ(h.IPAddress, IPAddr::V4(10, 0, 0, 3));
        EXPECT_EQ(h.ICMPType, 3);
        EXPECT_EQ(h.ICMPCode, 13);
        EXPECT_FALSE(h.IsDest);
      } else if (c.targetRejects && last) {
        EXPECT_EQ(h.IPAddress, kLoopTarget);
        EXPECT_EQ(h.ICMPType, 3);
        EXPECT_EQ(h.ICMPCode, 3);
        EXPECT_TRUE(h.IsDest);
      } else {
        EXPECT_EQ(h.IPAddress, IPAddr::V4(10, 0, 0, static_cast<uint8_t>(i + 1)));
        EXPECT_EQ(h.ICMPType, 11);
        EXPECT_EQ(h.ICMPCode, 0);
        EXPECT_FALSE(h.IsDest);
      }
      EXPECT_GT(h.RTT, 0);
    }
  }
}

// A run whose context is cancelled while it waits for a silent hop sends nothing more, returns the
// context's error within 200 ms, and has closed its source and sink and released its port by then.
TEST(TCPTraceroute, CancelStopsTheRunPromptly) {
  auto fake = std::make_shared<FakeSourceSink>();  // nobody answers
  TCPv4 cfg = NewTCPv4(kLoopTarget.AsSlice(), 443, 1, 30, 1s, 5s, false, false);
  auto [ctx, cancel] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelledAt;
  size_t writtenAtCancel = 0;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    writtenAtCancel = fake->Written().size();
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto run = cfg.tracerouteWith(ctx, factoryOf(fake, true));
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled())) << run.error().Message();
  EXPECT_LT(returnedAt - cancelledAt, 200ms);
  EXPECT_EQ(writtenAtCancel, 1u);
  EXPECT_EQ(fake->Written().size(), 1u);
  EXPECT_EQ(fake->SourceCloses(), 2);
  EXPECT_EQ(bindIPv4(cfg.srcPort), 0);
}

TEST(TCPTraceroute, SetupFailuresNameTheStepAndReleaseEverything) {
  auto fake = std::make_shared<FakeSourceSink>();
  fake->FailFilter(errors::New("filter refused"));
  TCPv4 cfg = NewTCPv4(kLoopTarget.AsSlice(), 443, 1, 10, 0ms, 200ms, false, false);
  auto run = cfg.tracerouteWith(factoryOf(fake, false));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "TCP traceroute failed to set packet filter: filter refused");
  EXPECT_EQ(fake->SourceCloses(), 2);
  EXPECT_THAT(fake->Written(), IsEmpty());
  ASSERT_NE(cfg.srcPort, 0);
  EXPECT_EQ(bindIPv4(cfg.srcPort), 0);

  cfg = NewTCPv4(kLoopTarget.AsSlice(), 443, 1, 10, 0ms, 200ms, false, false);
  run = cfg.tracerouteWith([](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return Fail(errors::New("no raw sockets here"));
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(),
            "TCP Traceroute failed to make NewSourceSink: no raw sockets here");
  EXPECT_EQ(bindIPv4(cfg.srcPort), 0);

  // An address of no family cannot even be looked up.
  const std::vector<uint8_t> bad = {1, 2, 3};
  cfg = NewTCPv4(bad, 443, 1, 10, 0ms, 200ms, false, false);
  run = cfg.tracerouteWith(factoryOf(fake, true));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(),
              StartsWith("TCP Traceroute failed to get local address for target: "));
}

// A TCP port of `loop`: listening while `listener` stays open, or (listener reset) one
// nobody listens on, taken from a socket that is then closed.
uint16_t loopbackPort(const IPAddr& loop, UniqueFd& listener, bool listen) {
  listener = UniqueFd(::socket(loop.Is6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = AddrPort(loop, 0).ToSockaddr(ss);
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  if (listen) {
    EXPECT_EQ(::listen(listener.Get(), 8), 0);
  }
  len = sizeof ss;
  EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const uint16_t port = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->Port();
  if (!listen) listener.Close();
  return port;
}

// Real raw sockets over the loopback interface, IPv4 and IPv6: the kernel itself answers
// the SYN, with SYN-ACK from a listening port and RST-ACK from a closed one.
TEST(TCPTraceroute, LoopbackWithRawSockets) {
  UniqueFd probeRaw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!probeRaw.Valid()) GTEST_SKIP() << "raw sockets need root or CAP_NET_RAW";

  for (const IPAddr& loop : {kLoopSource, *IPAddr::Parse("::1")}) {
    UniqueFd listener, closer;
    const uint16_t openPort = loopbackPort(loop, listener, true);
    const uint16_t closedPort = loopbackPort(loop, closer, false);
    for (uint16_t port : {openPort, closedPort}) {
      for (bool paris : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << loop.String() << " port " << port << (paris ? " paris" : " normal"));
        TCPv4 cfg = NewTCPv4(loop.AsSlice(), port, 1, 5, 0ms, 1s, paris, false);
        auto run = cfg.Traceroute();
        if (!run && loop.Is6() &&
            run.error().Message().starts_with("TCP Traceroute failed to get local address")) {
          GTEST_SKIP() << "no IPv6 loopback here: " << run.error().Message();
        }
        ASSERT_TRUE(run) << run.error().Message();
        ASSERT_TRUE(run->Hops);
        ASSERT_EQ(run->Hops->size(), 1u);
        const auto& hop = *run->Hops->front();
        EXPECT_EQ(hop.TTL, 1);
        EXPECT_EQ(hop.IPAddress, loop);
        EXPECT_TRUE(hop.IsDest);
        EXPECT_GT(hop.RTT, 0);
        EXPECT_LT(hop.RTT, 1000);
        EXPECT_EQ(run->Source.IPAddress, loop);
        EXPECT_EQ(run->Destination.Port, port);
      }
    }
  }
}

}  // namespace
}  // namespace trelvik::tcp
