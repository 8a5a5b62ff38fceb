// Whole SACK runs on loopback (127.0.0.1 and ::1): a real listener accepts the connection the run
// dials (so the dial, the local address check and the connection's port are real), and a scripted
// packet source plays the target and the routers: it delivers the SYN-ACK the driver
// would capture and answers each written probe. Also the parameters, the dial, and every
// failure of the run's steps with the errors that are, or are not, "not supported".
#include "sack/sack.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "layers/encode.h"
#include "layers/icmp.h"
#include "layers/tcp.h"
#include "packets/testing/fake_source_sink.h"
#include "sack/sack_conn.h"
#include "sack/sack_run.h"

namespace trelvik::sack {
namespace {

using packets::PacketFilterType;
using packets::testing::FakeSourceSink;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Frame = std::vector<uint8_t>;

const IPAddr kLoop = IPAddr::V4(127, 0, 0, 1);
const IPAddr kLoop6 = *IPAddr::Parse("::1");
// The handshake the scripted target answers with.
constexpr uint32_t kTargetSeq = 1000;
constexpr uint32_t kLocalInitSeq = 0xfffffffa;  // probes' sequence numbers wrap

// The router that answers for `ttl` in the family of `loop`.
IPAddr routerFor(uint8_t ttl, const IPAddr& loop = kLoop) {
  if (loop.Is4()) return IPAddr::V4(10, 0, 0, ttl);
  return *IPAddr::Parse(fmt::format("2001:db8::{}", ttl));
}

// A listening TCP socket on `addr` (127.0.0.1 or ::1) with a port of the kernel's choice.
struct Listener {
  UniqueFd fd;
  IPAddr addr;
  uint16_t port = 0;

  static Listener Open(const IPAddr& addr = kLoop) {
    Listener l;
    l.addr = addr;
    sockaddr_storage sa{};
    socklen_t len = AddrPort(addr, 0).ToSockaddr(sa);
    l.fd = UniqueFd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(l.fd.Get(), 8) != 0 ||
        ::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listener on " << addr.String() << ": " << errno;
      return l;
    }
    l.port = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len)->Port();
    return l;
  }
  // The next connection, waiting at most `wait`, with the peer's port.
  std::optional<std::pair<UniqueFd, uint16_t>> Accept(Duration wait) {
    pollfd pfd{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (::poll(&pfd, 1, ms) != 1) return std::nullopt;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    UniqueFd c(::accept4(fd.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!c.Valid()) return std::nullopt;
    auto peerAddr = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), len);
    if (!peerAddr) return std::nullopt;
    return std::make_pair(std::move(c), peerAddr->Port());
  }
};

// A loopback port nobody listens on.
uint16_t closedPort() {
  Listener l = Listener::Open();
  return l.port;  // closed when `l` goes
}

// A segment on loopback address `loop` (to and from itself).
Frame encodeTCP(const IPAddr& loop, uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint32_t ack,
                uint16_t flags, const layers::TCPOptionBuilder& opts) {
  auto o = opts.Finish();
  const layers::TCPFields tcp{.src_port = srcPort,
                              .dst_port = dstPort,
                              .seq = seq,
                              .ack = ack,
                              .flags = flags,
                              .window = 65535,
                              .options = *o};
  layers::Buffer buf;
  auto enc = loop.Is4()
                 ? layers::EncodeTCP(buf, layers::IPv4Fields{.src = loop.As4(), .dst = loop.As4()},
                                     tcp, {})
                 : layers::EncodeTCP(
                       buf, layers::IPv6Fields{.src = loop.As16(), .dst = loop.As16()}, tcp, {});
  return Frame(enc->packet.begin(), enc->packet.end());
}

// Where a probe's TTL (hop limit) and its TCP header lie.
size_t ttlOffset(const IPAddr& loop) { return loop.Is4() ? 8 : 7; }
size_t tcpOffset(const IPAddr& loop) { return loop.Is4() ? 20 : 40; }

// How the scripted target behaves.
struct Script {
  // kSack offers SACK-permitted and kNoSack leaves it out. With kNone the kernel still accepts the
  // connection, but no SYN-ACK frame is ever delivered to the run, so the handshake read has
  // nothing to find.
  enum class SynAck { kSack, kNoSack, kNone };
  SynAck synAck = SynAck::kSack;
  uint8_t destTTL = 3;     // probes with this TTL or more reach the target
  bool sackInAcks = true;  // the target's acknowledgements carry SACK blocks
  // Refuses only the connection's own TCP filter. The SYN-ACK filter still succeeds, so this
  // failure comes after the dial and not before it.
  bool failTCPFilter = false;
};

// The scripted packet source and sink of one loopback run, in the family of the listener.
class LoopbackTarget : public FakeSourceSink {
 public:
  // The responder captures `this`, so the object must stay where it was built, and `listener` is
  // kept by reference and must outlive it.
  LoopbackTarget(Listener& listener, Script script) : listener_(listener), script_(script) {
    SetResponder([this](std::span<const uint8_t> probe) { return answer(probe); });
  }

  Result<packets::Frame> ReadFrame(std::span<uint8_t> buf) override {
    // Accepting can wait until the first read because the kernel completes the TCP handshake from
    // the listen backlog, without accept being called. If no connection arrives in time, accepted_
    // stays false and the next read tries again.
    if (!accepted_) acceptAndAnswerHandshake();
    return FakeSourceSink::ReadFrame(buf);
  }
  Result<void> SetPacketFilter(const packets::PacketFilterSpec& spec) override {
    auto r = FakeSourceSink::SetPacketFilter(spec);
    // The base class sees the specification first, even when the call is then made to fail.
    if (script_.failTCPFilter && spec.FilterType == PacketFilterType::FilterTypeTCP) {
      return Fail(errors::New("filter refused"));
    }
    return r;
  }
  Result<void> Close() override {
    // The first close is the source's: by then the run must have closed its connection.
    if (SourceCloses() == 0 && accepted_) {
      pollfd pfd{.fd = conn_.Get(), .events = POLLIN, .revents = 0};
      char c;
      // A recv of 0 means end of stream, so the run has closed its end. An open connection lets
      // the poll run out after 200 ms and leaves the flag false. Probes can't show up here as
      // data, since they go to the fake sink and never reach the kernel's socket.
      peerClosedFirst_ = ::poll(&pfd, 1, 200) == 1 && ::recv(conn_.Get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    return FakeSourceSink::Close();
  }

  std::optional<uint16_t> PeerPort() const { return peerPort_; }
  bool PeerClosedBeforeSourceClose() const { return peerClosedFirst_; }

 private:
  void acceptAndAnswerHandshake() {
    auto c = listener_.Accept(500ms);
    if (!c) return;
    accepted_ = true;
    conn_ = std::move(c->first);
    peerPort_ = c->second;
    if (script_.synAck == Script::SynAck::kNone) return;
    layers::TCPOptionBuilder o;
    o.MSS(65495);
    if (script_.synAck == Script::SynAck::kSack) o.SACKPermitted();
    o.Timestamps(777, 888).NOP().WindowScale(7);
    Push(encodeTCP(listener_.addr, listener_.port, *peerPort_, kTargetSeq, kLocalInitSeq,
                   layers::kTCPSyn | layers::kTCPAck, o));
  }

  std::vector<Frame> answer(std::span<const uint8_t> probe) const {
    const IPAddr& loop = listener_.addr;
    const uint8_t ttl = probe[ttlOffset(loop)];
    if (ttl < script_.destTTL) {
      layers::Buffer buf;
      const IPAddr router = routerFor(ttl, loop);
      auto enc =
          loop.Is4()
              ? layers::EncodeICMPv4(
                    buf, layers::IPv4Fields{.src = router.As4(), .dst = loop.As4()},
                    layers::ICMPFields{.type = layers::kICMPv4TimeExceeded, .code = 0}, probe)
              : layers::EncodeICMPv6(
                    buf, layers::IPv6Fields{.src = router.As16(), .dst = loop.As16()},
                    layers::ICMPFields{.type = layers::kICMPv6TimeExceeded, .code = 0}, probe);
      return {Frame(enc->packet.begin(), enc->packet.end())};
    }
    layers::TCPOptionBuilder o;
    o.NOP().NOP().Timestamps(900, 1000);
    // Every probe from destTTL on has arrived: one block from its byte to this one's.
    const layers::SACKBlock block{kLocalInitSeq + script_.destTTL, kLocalInitSeq + ttl + 1u};
    if (script_.sackInAcks) o.NOP().NOP().SACK(std::span(&block, 1));
    return {encodeTCP(loop, listener_.port, *peerPort_, kTargetSeq + 1, kLocalInitSeq,
                      layers::kTCPAck, o)};
  }

  Listener& listener_;
  const Script script_;
  // Written by the thread that reads first (the run's), read later by the others.
  std::atomic<bool> accepted_{false};
  // The target's end of the connection. It is held open until this object goes, so an end of
  // stream seen on it can only come from the run's side.
  UniqueFd conn_;
  std::optional<uint16_t> peerPort_;
  bool peerClosedFirst_ = false;
};

// With the default maximum of 6 and a target at TTL 3, the TTLs 3 to 6 would all reach the target,
// so a run also has to cope with probes sent past it.
Params paramsFor(uint16_t port, uint8_t maxTTL = 6) {
  Params p;
  p.Target = AddrPort(kLoop, port);
  p.HandshakeTimeout = 2s;
  p.FinTimeout = 0s;
  p.ParallelParams.MinTTL = 1;
  p.ParallelParams.MaxTTL = maxTTL;
  p.ParallelParams.TracerouteTimeout = 300ms;
  p.ParallelParams.PollFrequency = 20ms;
  p.ParallelParams.SendDelay = 1ms;
  p.LoosenICMPSrc = false;
  p.UseWindowsDriver = true;
  return p;
}

// Source and sink are the same object, so releasing both shows up as two closes on one counter.
// The lambda shares ownership of the fake, and the tests keep their own pointer to inspect it
// after the run. The address and flag passed in are ignored.
sourceSinkFactory factoryFor(std::shared_ptr<FakeSourceSink> fake, bool mustReleasePort = false) {
  return [fake, mustReleasePort](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return packets::SourceSinkHandle{
        .Source = fake, .Sink = fake, .MustReleasePort = mustReleasePort};
  };
}

TEST(Params, MaxTimeout) {
  Params p = paramsFor(443, 30);
  p.HandshakeTimeout = 3s;
  p.FinTimeout = 500s;
  p.ParallelParams.TracerouteTimeout = 2s;
  p.ParallelParams.SendDelay = 10ms;
  // TTLs 1 to 30 make 30 sends of 10 ms each: 3 + 500 + 2 + 0.3 = 505.3 s.
  EXPECT_EQ(p.MaxTimeout(), 3s + 500s + 2s + 30 * 10ms);
  p.ParallelParams.MinTTL = 31;  // no TTL to send: no send delay counted
  EXPECT_EQ(p.MaxTimeout(), 3s + 500s + 2s);
}

TEST(Params, ValidateChecksTheAddressOnly) {
  struct Case {
    const char* name;
    IPAddr addr;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IPv4", IPAddr::V4(198, 18, 5, 2), std::nullopt},
      {"unset", IPAddr(), "SACK traceroute provided invalid IP address"},
      {"IPv6", *IPAddr::Parse("2001:db8:5::2"), std::nullopt},
      {"IPv4-mapped", *IPAddr::Parse("::ffff:198.18.5.2"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = paramsFor(443);
    p.Target = AddrPort(c.addr, 443);
    p.ParallelParams.MinTTL = 0;  // TTL bounds are the scheduler's to check
    auto v = p.validate();
    if (!c.want) {
      EXPECT_TRUE(v);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), *c.want);
  }
}

TEST(RunSackTraceroute, FindsTheRoutersAndTheTarget) {
  struct Case {
    const char* name;
    IPAddr loop;    // where the listener listens, and so the connection's family
    IPAddr target;  // as the request names it
  };
  const Case cases[] = {
      {"IPv4", kLoop, kLoop},
      {"IPv6", kLoop6, kLoop6},
      {"IPv4-mapped target, traced as IPv4", kLoop, *IPAddr::Parse("::ffff:127.0.0.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener = Listener::Open(c.loop);
    auto target = std::make_shared<LoopbackTarget>(listener, Script{.destTTL = 3});
    Params params = paramsFor(listener.port);
    params.Target = AddrPort(c.target, listener.port);

    auto run = runSackTracerouteWith(Background(), params, factoryFor(target));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(target->PeerPort().has_value());
    const uint16_t localPort = *target->PeerPort();

    EXPECT_EQ(run->Source.IPAddress, c.loop);
    EXPECT_EQ(run->Source.Port, localPort);
    EXPECT_EQ(run->Destination.IPAddress, c.loop);
    EXPECT_EQ(run->Destination.Port, listener.port);
    ASSERT_TRUE(run->Hops.has_value());
    ASSERT_EQ(run->Hops->size(), 3u);  // clipped at the target
    for (int ttl = 1; ttl <= 3; ++ttl) {
      SCOPED_TRACE(ttl);
      const auto& hop = *(*run->Hops)[ttl - 1];
      EXPECT_EQ(hop.TTL, ttl);
      EXPECT_EQ(hop.IPAddress, ttl < 3 ? routerFor(static_cast<uint8_t>(ttl), c.loop) : c.loop);
      EXPECT_EQ(hop.IsDest, ttl == 3);
      EXPECT_GT(hop.RTT, 0);
      EXPECT_LT(hop.RTT, 2000);
    }

    // The SYN-ACK filter before the dial, then the connection's own TCP filter.
    const auto filters = target->Filters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].FilterType, PacketFilterType::FilterTypeSYNACK);
    EXPECT_EQ(filters[0].FilterConfig.Src, AddrPort(c.loop, listener.port));
    EXPECT_FALSE(filters[0].FilterConfig.Dst.IsValid());
    EXPECT_EQ(filters[1].FilterType, PacketFilterType::FilterTypeTCP);
    EXPECT_EQ(filters[1].FilterConfig.Src, AddrPort(c.loop, listener.port));
    EXPECT_EQ(filters[1].FilterConfig.Dst, AddrPort(c.loop, localPort));

    // Probes ride in the connection: its ports, sequence localInitSeq + TTL.
    const auto written = target->Written();
    ASSERT_GE(written.size(), 3u);
    const size_t tcp = tcpOffset(c.loop);
    for (const Frame& p : written) {
      const uint8_t ttl = p[ttlOffset(c.loop)];
      EXPECT_EQ(p[0] >> 4, c.loop.Is4() ? 4 : 6);
      EXPECT_EQ(layers::Load16(p, tcp), localPort);
      EXPECT_EQ(layers::Load16(p, tcp + 2), listener.port);
      EXPECT_EQ(layers::Load32(p, tcp + 4), kLocalInitSeq + ttl);
      EXPECT_EQ(layers::Load32(p, tcp + 8), kTargetSeq + 1);
      EXPECT_EQ(p.back(), ttl);
    }

    // The connection was closed before the source, and both source and sink were closed.
    EXPECT_TRUE(target->PeerClosedBeforeSourceClose());
    EXPECT_EQ(target->SourceCloses(), 2);
  }
}

// A caller that gives up while the run waits between probes: nothing more is sent, the run returns
// the context's error (no reason to fall back) within 200 ms, and its connection, source and sink
// are closed by then.
TEST(RunSackTraceroute, CancelStopsTheRunPromptly) {
  Listener listener = Listener::Open();
  // The target sits beyond the maximum TTL of 30, so only routers can answer and no reply from the
  // target can end the run before the cancel.
  auto target = std::make_shared<LoopbackTarget>(listener, Script{.destTTL = 100});
  Params params = paramsFor(listener.port, 30);
  params.ParallelParams.TracerouteTimeout = 5s;
  params.ParallelParams.PollFrequency = 100ms;
  // The cancel comes at about 400 ms, well inside the 1 s wait after the first probe, so exactly
  // one probe has been written by then.
  params.ParallelParams.SendDelay = 1s;
  auto [ctx, cancel] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelledAt;
  size_t writtenAtCancel = 0;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(400ms);
    writtenAtCancel = target->Written().size();
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto run = runSackTracerouteWith(ctx, params, factoryFor(target));
  // Read before the join, so the time spent waiting for the canceller thread isn't counted as the
  // run's.
  const auto returnedAt = std::chrono::steady_clock::now();
  // The join must come before cancelledAt and writtenAtCancel are read: both are plain variables
  // written by the other thread.
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), ErrCanceled())) << run.error().Message();
  EXPECT_EQ(errors::As<NotSupportedError>(run.error()), nullptr);
  EXPECT_LT(returnedAt - cancelledAt, 200ms);
  EXPECT_EQ(writtenAtCancel, 1u);
  // The same count as at the moment of cancelling, so no probe followed it.
  EXPECT_EQ(target->Written().size(), 1u);
  EXPECT_TRUE(target->PeerClosedBeforeSourceClose());
  EXPECT_EQ(target->SourceCloses(), 2);
}

TEST(RunSackTraceroute, ConcurrentRunsKeepTheirConnectionsApart) {
  constexpr int kRuns = 3;
  struct One {
    Listener listener = Listener::Open();
    std::shared_ptr<LoopbackTarget> target;
    std::optional<Result<result::TracerouteRun>> run;
  };
  // Sized once and never grown. Each target keeps a reference to the listener in its element, and
  // each thread a reference to the element, so a reallocation would leave both dangling.
  std::vector<One> runs(kRuns);
  {
    // The jthreads join when this block ends, so every run has finished before the results are
    // read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      // The targets sit at TTL 2, 3 and 4, so a run that picked up another connection's replies
      // could end with the wrong number of hops.
      runs[i].target = std::make_shared<LoopbackTarget>(
          runs[i].listener, Script{.destTTL = static_cast<uint8_t>(2 + i)});
      // Captures the element itself and not `i`, which the loop goes on changing while the thread
      // runs.
      threads.emplace_back([&one = runs[i]] {
        one.run = runSackTracerouteWith(Background(), paramsFor(one.listener.port),
                                        factoryFor(one.target));
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].run.has_value());
    ASSERT_TRUE(*runs[i].run) << runs[i].run->error().Message();
    const auto& run = **runs[i].run;
    EXPECT_EQ(run.Source.Port, runs[i].target->PeerPort().value_or(0));
    ASSERT_EQ(run.Hops->size(), static_cast<size_t>(2 + i));
    EXPECT_TRUE(run.Hops->back()->IsDest);
  }
}

TEST(RunSackTraceroute, RawSocketsAreNotSupportedBeforeAnyConnection) {
  Listener listener = Listener::Open();
  auto target = std::make_shared<LoopbackTarget>(listener, Script{});
  auto run = runSackTracerouteWith(Background(), paramsFor(listener.port),
                                   factoryFor(target, /*mustReleasePort=*/true));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(),
            "sack traceroute failed: SACK not supported for this target/source: SACK traceroute "
            "is not supported on this platform");
  // The typed error must still be found under the outer "sack traceroute failed" wrapping, since
  // callers tell this case apart by type and not by message.
  const NotSupportedError* ns = errors::As<NotSupportedError>(run.error());
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->Err.Message(), "SACK traceroute is not supported on this platform");
  // The SYN-ACK filter was asked for, then source and sink closed, and nothing dialled.
  ASSERT_EQ(target->Filters().size(), 1u);
  EXPECT_EQ(target->Filters()[0].FilterType, PacketFilterType::FilterTypeSYNACK);
  EXPECT_EQ(target->SourceCloses(), 2);
  // A dial would have left a completed connection in the backlog, so an empty queue after 50 ms
  // shows that none was made.
  EXPECT_FALSE(listener.Accept(50ms).has_value());
}

TEST(RunSackTraceroute, FailuresAndWhichAreNotSupported) {
  // Picked once, before the table, because the expected message has to contain the number.
  const uint16_t closed = closedPort();
  struct Case {
    const char* name;
    Script script;
    std::string want;  // the whole message, or its start when `prefixOnly`
    bool notSupported;
    bool prefixOnly = false;
    bool useClosedPort = false;
  };
  // Two messages are checked only up to a prefix: the closed port's ends in the system's own error
  // text, and the one without SACK-permitted ends in a listener port that is chosen later, inside
  // the loop. A missing SYN-ACK is a plain time-out and not "not supported", because silence
  // doesn't show what the target can do.
  const std::vector<Case> cases = {
      {"closed port", Script{},
       fmt::format("sack traceroute failed: SACK not supported for this target/source: sack "
                   "traceroute failed to dial: failed to dial 127.0.0.1:{}: dial tcp 127.0.0.1:{}: "
                   "connect: ",
                   closed, closed),
       true, true, true},
      {"SYN-ACK without SACK-permitted", Script{.synAck = Script::SynAck::kNoSack},
       "sack traceroute failed: sack traceroute failed to read handshake: sackDriver failed to "
       "handleHandshakeLayers: SACK not supported for this target/source: SACK not supported by "
       "the target 127.0.0.1:",
       true, true},
      {"no SYN-ACK captured", Script{.synAck = Script::SynAck::kNone},
       "sack traceroute failed: sack traceroute failed to read handshake: sackDriver "
       "readHandshake timed out",
       false},
      {"acknowledgement without SACK blocks", Script{.sackInAcks = false},
       "sack traceroute failed: sack traceroute failed: ReceiveProbe() failed: SACK not "
       "supported for this target/source: endpoint returned SACK-permitted but found no SACK "
       "options: sackDriver found no SACK options",
       true},
      {"TCP filter refused", Script{.failTCPFilter = true},
       "sack traceroute failed: SACK traceroute failed to set packet filter: filter refused",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh pair, since a target accepts one connection and remembers it. The
    // closed-port case dials `closed` instead, so its listener stays unused and its target never
    // accepts.
    Listener listener = Listener::Open();
    auto target = std::make_shared<LoopbackTarget>(listener, c.script);
    auto run = runSackTracerouteWith(
        Background(), paramsFor(c.useClosedPort ? closed : listener.port), factoryFor(target));
    ASSERT_FALSE(run);
    if (c.prefixOnly) {
      EXPECT_THAT(run.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(run.error().Message(), c.want);
    }
    // Checks both directions: the typed error must be present where expected and absent everywhere
    // else.
    EXPECT_EQ(errors::As<NotSupportedError>(run.error()) != nullptr, c.notSupported);
    EXPECT_EQ(target->SourceCloses(), 2);  // source and sink released on the way out
  }
}

TEST(RunSackTraceroute, SetUpFailuresArePlainErrors) {
  auto fake = std::make_shared<FakeSourceSink>();
  struct Case {
    const char* name;
    IPAddr addr;
    sourceSinkFactory factory;
    std::string want;
    int closes;
  };
  const sourceSinkFactory noPair = [](const IPAddr&, bool) -> Result<packets::SourceSinkHandle> {
    return Fail(errors::New("no driver"));
  };
  auto refusing = std::make_shared<FakeSourceSink>();
  refusing->FailFilter(errors::New("refused"));
  const std::vector<Case> cases = {
      {"unset target", IPAddr(), factoryFor(fake),
       "sack traceroute failed: invalid sack driver params: SACK traceroute provided invalid IP "
       "address",
       0},
      {"no source and sink", kLoop, noPair,
       "sack traceroute failed: SACK traceroute failed to make NewSourceSink: no driver", 0},
      {"SYN-ACK filter refused", kLoop, factoryFor(refusing),
       "sack traceroute failed: SACK traceroute failed to set packet filter: refused", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = paramsFor(closedPort());
    p.Target = AddrPort(c.addr, p.Target.Port());
    auto run = runSackTracerouteWith(Background(), p, c.factory);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), c.want);
    EXPECT_EQ(errors::As<NotSupportedError>(run.error()), nullptr);
  }
  EXPECT_EQ(fake->SourceCloses(), 0);
  EXPECT_EQ(refusing->SourceCloses(), 2);
}

TEST(DialSackTCP, NeedsADeadlineAndKeepsTheConnectionOpen) {
  Listener listener = Listener::Open();
  const Params params = paramsFor(listener.port);

  // The background context carries no deadline, and the dial must refuse it instead of risking an
  // unbounded wait.
  auto noDeadline = dialSackTCP(Background(), params);
  ASSERT_FALSE(noDeadline);
  EXPECT_EQ(noDeadline.error().Message(), "dialTcp: expected a deadline");

  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  CancelGuard guard(cancel);
  auto conn = dialSackTCP(ctx, params);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->IsOpen());
  EXPECT_EQ(conn->LocalAddr().Addr(), kLoop);
  EXPECT_EQ(conn->RemoteAddr(), params.Target);
  auto peer = listener.Accept(1s);
  ASSERT_TRUE(peer.has_value());
  // Accept returns the oldest waiting connection. Had the refused call above connected after all,
  // its port would come out first and this comparison would fail.
  EXPECT_EQ(peer->second, conn->LocalAddr().Port());

  // The socket's time-outs follow the context's deadline.
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(::getsockopt(conn->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // The remaining time is a little under 5 s, which normally reads as 4 whole seconds plus a
  // fraction. The bounds accept 4 or 5, leaving room for rounding and a slow machine.
  EXPECT_GT(tv.tv_sec, 3);
  EXPECT_LE(tv.tv_sec, 5);

  // The second call checks that closing an already closed connection does no harm.
  conn->Close();
  conn->Close();
  EXPECT_FALSE(conn->IsOpen());
}

}  // namespace
}  // namespace trelvik::sack
