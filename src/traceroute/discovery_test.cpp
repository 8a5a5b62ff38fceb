/*
 * Checks the multipath codec on packets built by hand, then whole discoveries against a scripted
 * packet source and sink. The codec test encodes probes, inspects their header bytes, and feeds
 * the errors and replies made by icmpError and destAnswer back through Classify. The discovery
 * tests give discoverMultipathWith a factory returning one fake object as both source and sink,
 * whose responder builds each answer from the probe just written. They then look at the graph, the
 * packets written and the number of closes.
 */
#include "traceroute/discovery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "layers/bytes.h"
#include "layers/checksum.h"
#include "layers/encode.h"
#include "layers/icmp.h"
#include "layers/tcp.h"
#include "packets/frame_parser.h"
#include "packets/testing/fake_source_sink.h"

namespace trelvik::traceroute {
namespace {

// For valid address literals only: the parse result is dereferenced without a check.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

constexpr uint16_t kPort = 33434;
constexpr uint16_t kEchoID = 0x4242;

// One address family's cast: the probing host, a router on the way and the target. They differ so
// that a mix-up of sender and target shows in From and IsDest.
struct Family {
  const char* Name;
  IPAddr Local, Router, Target;
};

// Addresses from the ranges reserved for documentation; the codec test only builds and parses
// packets with them and sends nothing.
const Family kFamilies[] = {
    {"IPv4", ip("192.0.2.1"), ip("198.51.100.7"), ip("203.0.113.9")},
    {"IPv6", ip("2001:db8::1"), ip("2001:db8:7::7"), ip("2001:db8:9::9")},
};

const MultipathMethod kMethods[] = {MultipathMethod::kUDP, MultipathMethod::kTCP,
                                    MultipathMethod::kICMP};

std::string methodName(MultipathMethod m) {
  return m == MultipathMethod::kUDP ? "udp" : m == MultipathMethod::kTCP ? "tcp" : "icmp";
}

// IPv4 gives its header length in 32-bit words in the low half of the first byte: 0x45 means 5 * 4
// = 20 bytes. IPv6 is taken as the fixed 40 bytes, which holds for probes without extension
// headers.
size_t ipHeaderLen(layers::Bytes packet) {
  return (packet[0] >> 4) == 4 ? size_t(packet[0] & 0x0f) * 4 : 40;
}

// What a router (type 11, or the target: `unreachable`) sends back about `probe`: the IP
// header and 8 bytes of it after an ICMP error header (IPv6: the first 48 bytes).
std::vector<uint8_t> icmpError(const Family& f, const IPAddr& from, layers::Bytes probe,
                               bool unreachable) {
  layers::Buffer buf;
  const bool v6 = f.Local.Is6();
  // That is 28 bytes for IPv4 and 48 for IPv6. The 8 transport bytes are just enough for each
  // method's serial: the UDP checksum, the TCP sequence number or the echo sequence number. The
  // UDP payload word is cut off, so the codec cannot depend on it.
  const size_t quote = std::min(probe.size(), ipHeaderLen(probe) + 8);
  const layers::Bytes quoted(probe.data(), quote);
  Result<layers::Encoded> enc;
  if (v6) {
    // The families number their errors differently. ICMPv6 uses 3 for time exceeded and 1 with
    // code 4 for port unreachable; ICMPv4, below, uses 11 and 3 with code 3.
    const layers::ICMPFields icmp{.type = uint8_t(unreachable ? 1 : 3),
                                  .code = uint8_t(unreachable ? 4 : 0)};
    enc = layers::EncodeICMPv6(buf, {.hop_limit = 64, .src = from.As16(), .dst = f.Local.As16()},
                               icmp, quoted);
  } else {
    const layers::ICMPFields icmp{.type = uint8_t(unreachable ? 3 : 11),
                                  .code = uint8_t(unreachable ? 3 : 0)};
    enc = layers::EncodeICMPv4(buf, {.ttl = 64, .src = from.As4(), .dst = f.Local.As4()}, icmp,
                               quoted);
  }
  EXPECT_TRUE(enc);
  // Copied out because the encoded packet lies in the local buffer, which ends with this function.
  return std::vector<uint8_t>(enc->packet.begin(), enc->packet.end());
}

// The target's own answer to `probe` with serial number `serial`: port unreachable (UDP),
// SYN-ACK (TCP), echo reply (ICMP).
std::vector<uint8_t> destAnswer(MultipathMethod m, const Family& f, layers::Bytes probe,
                                uint32_t serial, uint16_t srcPort) {
  // A closed UDP port answers with an ICMP error, so the serial travels in the quote and the
  // `serial` argument is not needed.
  if (m == MultipathMethod::kUDP) return icmpError(f, f.Target, probe, true);
  layers::Buffer buf;
  const bool v6 = f.Local.Is6();
  Result<layers::Encoded> enc;
  const layers::IPv4Fields ip4{.ttl = 64, .src = f.Target.As4(), .dst = f.Local.As4()};
  const layers::IPv6Fields ip6{.hop_limit = 64, .src = f.Target.As16(), .dst = f.Local.As16()};
  if (m == MultipathMethod::kTCP) {
    // Ports are swapped against the probe's, and the acknowledgement is one past the serial
    // because the SYN counts as one. The sequence number 777 is arbitrary and must not turn up as
    // the probe key.
    const layers::TCPFields tcp{.src_port = kPort,
                                .dst_port = srcPort,
                                .seq = 777,
                                .ack = serial + 1,
                                .flags = layers::kTCPSyn | layers::kTCPAck,
                                .window = 1000};
    enc = v6 ? layers::EncodeTCP(buf, ip6, tcp, {}) : layers::EncodeTCP(buf, ip4, tcp, {});
  } else {
    const layers::ICMPFields echo{.type = v6 ? layers::kICMPv6EchoReply : layers::kICMPv4EchoReply,
                                  .code = 0,
                                  .id = kEchoID,
                                  .seq = uint16_t(serial)};
    // The data after the IP header and the 8-byte echo header, returned unchanged as an echo reply
    // must.
    const layers::Bytes data = probe.subspan(ipHeaderLen(probe) + 8);
    enc = v6 ? layers::EncodeICMPv6(buf, ip6, echo, data)
             : layers::EncodeICMPv4(buf, ip4, echo, data);
  }
  EXPECT_TRUE(enc);
  return std::vector<uint8_t>(enc->packet.begin(), enc->packet.end());
}

// The checksum of the probe's transport header over its pseudo-header (UDP, TCP, ICMPv6)
// or alone (ICMPv4): 0 when the field written is right.
uint16_t verify(layers::Bytes probe, uint8_t protocol) {
  const size_t h = ipHeaderLen(probe);
  const layers::Bytes transport = probe.subspan(h);
  // ICMPv4 is the one protocol here whose checksum covers no pseudo-header.
  if (protocol == 1) return layers::Checksum(transport);
  uint64_t pseudo = 0;
  if ((probe[0] >> 4) == 4) {
    // Source and destination addresses start at bytes 12 and 16 of an IPv4 header, and at 8 and 24
    // of an IPv6 header.
    layers::Addr4 s{}, d{};
    std::copy_n(probe.data() + 12, 4, s.begin());
    std::copy_n(probe.data() + 16, 4, d.begin());
    pseudo = layers::PseudoHeaderSum(s, d, protocol, uint32_t(transport.size()));
  } else {
    layers::Addr6 s{}, d{};
    std::copy_n(probe.data() + 8, 16, s.begin());
    std::copy_n(probe.data() + 24, 16, d.begin());
    pseudo = layers::PseudoHeaderSum(s, d, protocol, uint32_t(transport.size()));
  }
  // The sum takes in the checksum field itself, so a correct packet comes out as 0.
  return layers::Checksum(transport, pseudo);
}

// A probe as sent, with its own copy of the bytes, since the codec builds the next probe in the
// same buffer.
struct Sent {
  multipath::FlowID Flow;
  uint32_t Serial;
  std::vector<uint8_t> Packet;
};

TEST(MultipathCodecTest, FlowsAreTheMethodsFlowFieldsAndAnswersNameTheirProbe) {
  for (const Family& f : kFamilies) {
    for (MultipathMethod m : kMethods) {
      SCOPED_TRACE(std::string(f.Name) + " " + methodName(m));
      const bool v6 = f.Local.Is6();
      const uint8_t protocol = m == MultipathMethod::kUDP   ? 17
                               : m == MultipathMethod::kTCP ? 6
                               : v6                         ? 58
                                                            : 1;
      multipathCodec codec(m, f.Local, f.Target, kPort, kEchoID);
      std::vector<Sent> sent;
      // Two probes on each of two flows, so that fields tied to the flow can be told from fields
      // tied to the serial. The TTL goes from 3 to 6 along with them.
      for (multipath::FlowID flow : {5, 5, 6, 6}) {
        codec.SetFlow(flow);
        const uint8_t ttl = uint8_t(3 + sent.size());
        auto key = codec.KeyFor(ttl);
        ASSERT_TRUE(key);
        auto packet = codec.Encode(ttl, *key);
        ASSERT_TRUE(packet);
        sent.push_back({flow, *key, std::vector<uint8_t>(packet->begin(), packet->end())});
      }
      // Serial numbers 1, 2, ...; the TTL is the one asked for.
      for (size_t i = 0; i < sent.size(); ++i) {
        const layers::Bytes pkt = sent[i].Packet;
        EXPECT_EQ(sent[i].Serial, i + 1);
        // The hop limit is byte 7 of an IPv6 header, the TTL byte 8 of an IPv4 one.
        EXPECT_EQ(v6 ? pkt[7] : pkt[8], 3 + i);
        EXPECT_EQ(verify(pkt, protocol), 0) << "checksum of probe " << i;
        if (v6) {
          // The flow label is the low 20 bits of the first header word.
          EXPECT_EQ(layers::Load32(pkt, 0) & 0xfffff, 0u) << "flow label";
        }
      }
      const size_t h = ipHeaderLen(sent[0].Packet);
      if (m == MultipathMethod::kICMP) {
        // One checksum per flow, whatever the sequence number; the identifier is the run's.
        auto checksum = [&](size_t i) { return layers::Load16(sent[i].Packet, h + 2); };
        EXPECT_EQ(checksum(0), checksum(1));
        EXPECT_EQ(checksum(2), checksum(3));
        // Without this, a checksum that is constant for all flows would pass the two checks above.
        EXPECT_NE(checksum(0), checksum(2));
        for (const Sent& s : sent) {
          EXPECT_EQ(layers::Load16(s.Packet, h + 4), kEchoID);
          EXPECT_EQ(layers::Load16(s.Packet, h + 6), s.Serial);
        }
      } else {
        for (const Sent& s : sent) {
          // For flow 5 this is 24576 + 5 = 24581. Both probes of a flow must show the same port,
          // as the port is what a balancer hashes.
          EXPECT_EQ(layers::Load16(s.Packet, h), multipathCodec::PortOf(s.Flow));
          EXPECT_EQ(layers::Load16(s.Packet, h + 2), kPort);
          if (m == MultipathMethod::kUDP) {
            EXPECT_EQ(layers::Load16(s.Packet, h + 6), s.Serial) << "UDP checksum";
          } else {
            EXPECT_EQ(layers::Load32(s.Packet, h + 4), s.Serial) << "TCP sequence";
          }
        }
      }

      // Answers come back to the probe they quote or acknowledge.
      for (const Sent& s : sent) {
        packets::FrameParser p;
        const auto te = icmpError(f, f.Router, s.Packet, false);
        ASSERT_TRUE(p.Parse(te));
        std::string why;
        auto r = codec.Classify(p, &why);
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << why;
        EXPECT_EQ((*r)->ProbeKey, s.Serial);
        EXPECT_EQ((*r)->Detail.Seq, s.Serial);
        EXPECT_EQ((*r)->From, f.Router);
        EXPECT_FALSE((*r)->IsDest);

        // The same probe is now answered by the target, so only the sender and IsDest should
        // change while the serial stays. The port argument matters for TCP only.
        const auto answer = destAnswer(m, f, s.Packet, s.Serial, multipathCodec::PortOf(s.Flow));
        ASSERT_TRUE(p.Parse(answer));
        r = codec.Classify(p, &why);
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << why;
        EXPECT_EQ((*r)->ProbeKey, s.Serial);
        EXPECT_EQ((*r)->Detail.Seq, s.Serial);
        EXPECT_EQ((*r)->From, f.Target);
        EXPECT_TRUE((*r)->IsDest);
      }

      // Not ours: another echo identifier, or a source port outside the flows' range.
      multipathCodec other(m, f.Local, f.Target, kPort, kEchoID + 1);
      // Flow 8202 gives port 32778, past the last flow port 32767, which makes UDP and TCP quotes
      // foreign. Echo requests have no ports, and for them the different identifier does it.
      other.SetFlow(uint16_t(kMultipathFlows + 10));  // a port past the range
      auto key = other.KeyFor(1);
      ASSERT_TRUE(key);
      auto foreign = other.Encode(1, *key);
      ASSERT_TRUE(foreign);
      packets::FrameParser p;
      const auto te = icmpError(f, f.Router, *foreign, false);
      ASSERT_TRUE(p.Parse(te));
      // Also covers a caller that wants no reason and passes a null `why`.
      auto r = codec.Classify(p, nullptr);
      // A foreign frame must come back as a success without a value; an error here would end a
      // discovery on unrelated traffic.
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
  }
}

// A path of two routers to a target on loopback, as a scripted source and sink: the
// discovery's probes go out one per TTL asked for, every answer comes back to its probe,
// and the pair is closed once at the end.
TEST(DiscoverMultipathTest, ProbesThroughTheSinkAndReadsTheAnswersBack) {
  // Loopback addresses let the real local address lookup work without a network, while the packets
  // themselves go to the fake.
  const Family f{"loopback", ip("127.0.0.1"), ip("10.0.0.1"), ip("127.0.0.2")};
  auto fake = std::make_shared<packets::testing::FakeSourceSink>();
  fake->SetResponder([&](std::span<const uint8_t> probe) {
    const uint8_t ttl = probe[8];
    if (ttl >= 3) return std::vector<std::vector<uint8_t>>{icmpError(f, f.Target, probe, true)};
    const IPAddr router = IPAddr::V4(10, 0, 0, ttl);
    return std::vector<std::vector<uint8_t>>{icmpError(f, router, probe, false)};
  });
  auto factory = [&](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return packets::SourceSinkHandle{.Source = fake, .Sink = fake, .MustReleasePort = true};
  };
  MultipathParams p{.Method = MultipathMethod::kUDP,
                    .Target = f.Target,
                    .Port = kPort,
                    .MaxTTL = 8,
                    .Budget = 100,
                    .Timeout = 2s,
                    .Pace = 0ms};
  auto g = discoverMultipathWith(Background(), p, factory);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Nodes.size(), 3u);
  EXPECT_EQ(g->Nodes[0].Addr, ip("10.0.0.1"));
  EXPECT_EQ(g->Nodes[1].Addr, ip("10.0.0.2"));
  EXPECT_EQ(g->Nodes[2].Addr, f.Target);
  EXPECT_TRUE(g->Nodes[2].IsDest);
  EXPECT_TRUE(g->Reached);
  EXPECT_EQ(g->Links.size(), 2u);
  EXPECT_TRUE(g->Branches.empty());
  // 6 flows at each TTL: no next hop beyond the one seen, at 95 %.
  EXPECT_EQ(g->ProbesSent, 18);
  // Three TTLs times six flows, counted at the sink this time, so the graph's own count is checked
  // against what was really written.
  EXPECT_EQ(fake->Written().size(), 18u);
  // Six answers at each node means that no answer was lost or credited to another hop.
  for (const multipath::Node& n : g->Nodes) EXPECT_EQ(n.RTT.Received, 6);
  ASSERT_EQ(fake->Filters().size(), 1u);
  EXPECT_EQ(fake->Filters()[0].Probes.SrcPort, 0) << "any quoted source port";
  EXPECT_EQ(fake->SourceCloses(), 2) << "source and sink (one object here) closed once each";
}

// A discovery's flows start where FirstFlow says, else at a random flow: a balancer's hash
// puts the same flows on the same next hops every time, so fixed flows would miss the same
// next hop in every discovery.
TEST(DiscoverMultipathTest, FlowsStartAtARandomFlowUnlessTold) {
  const Family f{"loopback", ip("127.0.0.1"), ip("10.0.0.1"), ip("127.0.0.2")};
  // Runs one short discovery in which the target answers at once, and returns the source port of
  // the first probe written.
  auto firstPortOf = [&](std::optional<uint16_t> firstFlow) {
    auto fake = std::make_shared<packets::testing::FakeSourceSink>();
    fake->SetResponder([&](std::span<const uint8_t> probe) {
      return std::vector<std::vector<uint8_t>>{icmpError(f, f.Target, probe, true)};
    });
    auto factory = [&](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
      return packets::SourceSinkHandle{.Source = fake, .Sink = fake, .MustReleasePort = true};
    };
    MultipathParams p{.Method = MultipathMethod::kUDP,
                      .Target = f.Target,
                      .Port = kPort,
                      .MaxTTL = 2,
                      .Budget = 10,
                      .Timeout = 2s,
                      .Pace = 0ms,
                      .FirstFlow = firstFlow};
    auto g = discoverMultipathWith(Background(), p, factory);
    EXPECT_TRUE(g) << g.error().Message();
    const auto written = fake->Written();
    // A return of 0 lies below the flow ports, so a discovery that sent nothing fails the checks
    // on the result.
    if (written.empty()) return 0;
    const auto& probe = written.front();  // IPv4, no options: the UDP source port at 20
    return (probe[20] << 8) | probe[21];
  };
  // The two ends of the range: flow 0 goes out from port 24576 and flow 8191 from 32767.
  EXPECT_EQ(firstPortOf(0), kMultipathPortBase);
  EXPECT_EQ(firstPortOf(kMultipathFlows - 1), kMultipathPortBase + kMultipathFlows - 1);
  // The set folds equal ports together. Three independent draws from 8192 flows all agree once in
  // 8192 * 8192, about 67 million runs, so a chance failure is negligible.
  const std::set<int> random = {firstPortOf(std::nullopt), firstPortOf(std::nullopt),
                                firstPortOf(std::nullopt)};
  EXPECT_GT(random.size(), 1u) << "three discoveries, one first flow";
  for (int port : random) {
    EXPECT_GE(port, kMultipathPortBase);
    EXPECT_LT(port, kMultipathPortBase + kMultipathFlows);
  }
}

// The end of the request ends the discovery within a read, with the context's error, and
// the source and sink are closed; a failing write ends it with that write's error.
TEST(DiscoverMultipathTest, CancellationAndWriteFailuresEndItAndReleaseThePair) {
  for (bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite ? "write fails" : "cancelled");
    auto fake = std::make_shared<packets::testing::FakeSourceSink>();  // answers nothing
    // Only the first write fails, which is enough as the discovery must stop there and not go on
    // to the next probe.
    if (failWrite) fake->FailNextWrite(errors::New("no route"));
    auto factory = [&](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
      return packets::SourceSinkHandle{.Source = fake, .Sink = fake, .MustReleasePort = true};
    };
    // The port is left at 0, as echo requests have none. The 30 s probe timeout is far longer than
    // the context's 200 ms, so in the cancelled case only the context can end the wait this early.
    MultipathParams p{.Method = MultipathMethod::kICMP,
                      .Target = ip("127.0.0.2"),
                      .MaxTTL = 8,
                      .Budget = 100,
                      .Timeout = 30s,
                      .Pace = 1ms};
    auto limited = WithTimeout(Background(), 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto g = discoverMultipathWith(limited.ctx, p, factory);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(g);
    if (failWrite) {
      // The full text is compared to show that the sink's own error is kept behind the engine's
      // prefix.
      EXPECT_EQ(g.error().Message(), "multipath failed to write a probe: no route");
    } else {
      EXPECT_TRUE(errors::Is(g.error(), ErrDeadlineExceeded())) << g.error().Message();
      EXPECT_GE(took, 200ms);
    }
    // Far below the probe timeout, so a discovery that sat out its unanswered probes would fail
    // here.
    EXPECT_LT(took, 2s);
    // One object plays source and sink, so two closes mean one for each role, on the error paths
    // as on success.
    EXPECT_EQ(fake->SourceCloses(), 2);
    limited.cancel();
  }
}

}  // namespace
}  // namespace trelvik::traceroute
