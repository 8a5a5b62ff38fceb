// The shared receive path against the network lab: two runs of the same kind at once, to
// the same target, each with its own identity (local port or echo identifier); each run
// receives the answers to its own probes, from every hop, and nothing of the other run.
// Frames that arrived before a run's filter are not delivered to it.
// Run inside the lab's client namespace (lab/run-in-client).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/ip.h"
#include "common/traceroute_types.h"
#include "layers/encode.h"
#include "layers/tcp.h"
#include "packets/rawconn.h"
#include "testsupport/lab.h"

namespace trelvik::packets {
namespace {

using Clock = std::chrono::steady_clock;

struct Way {
  int family;
  ProbeProtocol protocol;
};

std::string wayText(const Way& w) {
  const char* p = w.protocol == ProbeProtocol::kUDP   ? "Udp"
                  : w.protocol == ProbeProtocol::kTCP ? "Tcp"
                                                      : "Echo";
  return fmt::format("{}V{}", p, w.family);
}
void PrintTo(const Way& w, std::ostream* os) { *os << wayText(w); }
std::string wayName(const ::testing::TestParamInfo<Way>& info) { return wayText(info.param); }

uint16_t be16(std::span<const uint8_t> f, size_t off) {
  return static_cast<uint16_t>(f[off] << 8 | f[off + 1]);
}

// The sender of a frame as RawConn::Read returns it, and the identity it carries: the
// quoted source port (UDP, TCP) or echo identifier of an ICMP error, the identifier of an
// echo reply, the destination port of a TCP segment. Nothing for a frame too short.
std::optional<std::pair<IPAddr, uint16_t>> classify(std::span<const uint8_t> f, bool echo) {
  if (f.size() < 20) return std::nullopt;
  if (f[0] >> 4 == 6) {
    if (f.size() < 46) return std::nullopt;
    const IPAddr from = IPAddr::From16(f.subspan<8, 16>());
    if (f[6] == IPPROTO_TCP) return std::pair{from, be16(f, 42)};
    if (f[40] == 129) return std::pair{from, be16(f, 44)};
    if (f.size() < 94) return std::nullopt;
    return std::pair{from, be16(f, echo ? 92 : 88)};
  }
  const IPAddr from = IPAddr::From4(f.subspan<12, 4>());
  const size_t ihl = 4 * static_cast<size_t>(f[0] & 0x0f);
  if (f[9] == IPPROTO_TCP) {
    if (f.size() < ihl + 4) return std::nullopt;
    return std::pair{from, be16(f, ihl + 2)};
  }
  if (f.size() < ihl + 8) return std::nullopt;
  if (f[ihl] == 0) return std::pair{from, be16(f, ihl + 4)};
  const size_t quoted = ihl + 8;
  if (f.size() < quoted + 20) return std::nullopt;
  const size_t transport = quoted + 4 * static_cast<size_t>(f[quoted] & 0x0f);
  if (f.size() < transport + 6) return std::nullopt;
  return std::pair{from, be16(f, echo ? transport + 4 : transport)};
}

class FrameRouterLabTest : public ::testing::TestWithParam<Way> {
 protected:
  // One run: its sockets, the socket that holds its local port, and its identity.
  struct Run {
    std::shared_ptr<RawConn> conn;
    UniqueFd port;
    uint16_t id = 0;  // local port, or echo identifier
  };

  void SetUp() override {
    env_ = testsupport::ReadLabVars();
    if (const auto why = testsupport::LabUnusableReason(env_); !why.empty()) GTEST_SKIP() << why;
    hops_ = std::stoi(env_["TRV_LAB_HOPS"]);
    port_ = static_cast<uint16_t>(
        std::stoi(env_[GetParam().protocol == ProbeProtocol::kTCP ? "TRV_LAB_OPEN_TCP"
                                                                  : "TRV_LAB_CLOSED_UDP"]));
  }

  std::string fam() const { return GetParam().family == 6 ? "6" : "4"; }
  bool echo() const { return GetParam().protocol == ProbeProtocol::kICMPEcho; }
  IPAddr target() { return *IPAddr::Parse(env_["TRV_LAB_TARGET" + fam()]); }
  IPAddr client() { return *IPAddr::Parse(env_["TRV_LAB_CLIENT" + fam()]); }
  IPAddr hop(int k) { return *IPAddr::Parse(env_[fmt::format("TRV_LAB_HOP{}_{}", k, fam())]); }

  // A run with its own identity: a local port held by a socket of the probes' protocol
  // (the kernel hands it to no one else), or a random echo identifier.
  Run newRun(uint16_t otherID) {
    Run r;
    auto conn = NewRawConn(target(), /*allowIPv6=*/true);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) return r;
    r.conn = *conn;
    if (echo()) {
      std::random_device rd;
      do {
        r.id = static_cast<uint16_t>(rd());
      } while (r.id == otherID);
      return r;
    }
    const bool tcp = GetParam().protocol == ProbeProtocol::kTCP;
    const int af = GetParam().family == 6 ? AF_INET6 : AF_INET;
    r.port = UniqueFd(::socket(af, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    const socklen_t len = AddrPort(client(), 0).ToSockaddr(ss);
    EXPECT_EQ(::bind(r.port.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (tcp) {
      EXPECT_EQ(::listen(r.port.Get(), 1), 0);
    }
    socklen_t got = sizeof ss;
    EXPECT_EQ(::getsockname(r.port.Get(), reinterpret_cast<sockaddr*>(&ss), &got), 0);
    r.id = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), got)->Port();
    return r;
  }

  // The filter the run's driver would set.
  PacketFilterSpec specFor(const Run& r) {
    PacketFilterSpec s;
    s.FilterType = PacketFilterType::FilterTypeICMP;
    s.Probes.Protocol = GetParam().protocol;
    s.Probes.Target = AddrPort(target(), echo() ? 0 : port_);
    if (echo()) {
      s.Probes.EchoID = r.id;
    } else {
      s.Probes.SrcPort = r.id;
    }
    if (GetParam().protocol == ProbeProtocol::kTCP) {
      s.FilterType = PacketFilterType::FilterTypeTCP;
      s.FilterConfig = {.Src = AddrPort(target(), port_), .Dst = AddrPort(client(), r.id)};
    }
    return s;
  }

  layers::TCPFields synOf(const Run& r, uint8_t ttl) const {
    return {.src_port = r.id,
            .dst_port = port_,
            .seq = 1000u * ttl,
            .flags = layers::kTCPSyn,
            .window = 1024};
  }

  // Sends run `r`'s probe with `ttl` through `via`.
  void sendProbe(RawConn& via, const Run& r, uint8_t ttl) {
    layers::Buffer buf;
    Result<layers::Encoded> enc;
    const std::vector<uint8_t> payload(8, ttl);
    if (GetParam().family == 6) {
      const layers::IPv6Fields ip{.hop_limit = ttl, .src = client().As16(), .dst = target().As16()};
      if (echo()) {
        enc = layers::EncodeICMPv6(buf, ip, {.type = 128, .id = r.id, .seq = ttl}, payload);
      } else if (GetParam().protocol == ProbeProtocol::kUDP) {
        enc = layers::EncodeUDP(buf, ip, {.src_port = r.id, .dst_port = port_}, payload);
      } else {
        enc = layers::EncodeTCP(buf, ip, synOf(r, ttl), {});
      }
    } else {
      const layers::IPv4Fields ip{
          .id = ttl, .ttl = ttl, .src = client().As4(), .dst = target().As4()};
      if (echo()) {
        enc = layers::EncodeICMPv4(buf, ip, {.type = 8, .id = r.id, .seq = ttl}, payload);
      } else if (GetParam().protocol == ProbeProtocol::kUDP) {
        enc = layers::EncodeUDP(buf, ip, {.src_port = r.id, .dst_port = port_}, payload);
      } else {
        enc = layers::EncodeTCP(buf, ip, synOf(r, ttl), {});
      }
    }
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    auto w = via.WriteTo(enc->packet, AddrPort(target(), port_));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
  }

  // Every frame `r` delivers until a read finds nothing for 300 ms (at most 60).
  std::vector<std::pair<IPAddr, uint16_t>> readAll(const Run& r) {
    std::vector<std::pair<IPAddr, uint16_t>> seen;
    std::vector<uint8_t> buf(1500);
    for (int i = 0; i < 60; ++i) {
      (void)r.conn->SetReadDeadline(Clock::now() + 300ms);
      auto n = r.conn->Read(buf);
      if (!n) {
        EXPECT_TRUE(common::CheckProbeRetryable(n.error())) << n.error().Message();
        break;
      }
      auto c = classify(std::span<const uint8_t>(buf.data(), *n), echo());
      EXPECT_TRUE(c.has_value()) << "a frame of " << *n << " bytes";
      if (c) seen.push_back(*c);
    }
    return seen;
  }

  std::map<std::string, std::string> env_;
  int hops_ = 0;
  uint16_t port_ = 0;
};

TEST_P(FrameRouterLabTest, TwoConcurrentRunsEachReceiveOnlyTheirOwnAnswers) {
  Run a = newRun(0);
  Run b = newRun(a.id);
  ASSERT_TRUE(a.conn && b.conn);
  ASSERT_NE(a.id, b.id);
  ASSERT_TRUE(a.conn->SetPacketFilter(specFor(a)).has_value());
  ASSERT_TRUE(b.conn->SetPacketFilter(specFor(b)).has_value());
  for (int ttl = 1; ttl <= hops_; ++ttl) {
    sendProbe(*a.conn, a, static_cast<uint8_t>(ttl));
    sendProbe(*b.conn, b, static_cast<uint8_t>(ttl));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  for (const Run* r : {&a, &b}) {
    SCOPED_TRACE(fmt::format("run {}", r->id));
    const auto seen = readAll(*r);
    std::set<IPAddr> from;
    for (const auto& [addr, id] : seen) {
      EXPECT_EQ(id, r->id) << "a frame from " << addr.String() << " of another run";
      from.insert(addr);
    }
    std::set<IPAddr> every;
    for (int k = 1; k <= hops_; ++k) every.insert(hop(k));
    EXPECT_EQ(from, every);
    // One answer per probe: the other run's answers never arrived.
    EXPECT_EQ(seen.size(), static_cast<size_t>(hops_));
  }
}

TEST_P(FrameRouterLabTest, FramesQueuedBeforeTheFilterAreDropped) {
  Run a = newRun(0);
  Run b = newRun(a.id);
  ASSERT_TRUE(a.conn && b.conn);
  // Answers to run b's probes reach run a's sockets while they have no filter.
  for (int ttl = 1; ttl <= hops_; ++ttl) sendProbe(*a.conn, b, static_cast<uint8_t>(ttl));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a.conn->SetPacketFilter(specFor(a)).has_value());
  sendProbe(*a.conn, a, 1);
  std::this_thread::sleep_for(50ms);
  const auto seen = readAll(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::pair(hop(1), a.id));
}

INSTANTIATE_TEST_SUITE_P(Ways, FrameRouterLabTest,
                         ::testing::Values(Way{4, ProbeProtocol::kUDP}, Way{6, ProbeProtocol::kUDP},
                                           Way{4, ProbeProtocol::kICMPEcho},
                                           Way{6, ProbeProtocol::kICMPEcho},
                                           Way{4, ProbeProtocol::kTCP},
                                           Way{6, ProbeProtocol::kTCP}),
                         wayName);

}  // namespace
}  // namespace trelvik::packets
