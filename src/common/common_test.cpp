/*
 * Checks the steps that turn probe replies into a run's document, and the helpers around them. A
 * reply table indexed by TTL is clipped to start at MinTTL, so that slot i holds TTL MinTTL + i;
 * the conversion to hops relies on that position and rejects a reply that sits elsewhere. Replies
 * here are built by hand, so these tests need no network, while the local address tests open real
 * UDP sockets. The last part uses a recording driver to check that cancelling a run ends its
 * reads, and that the wake-up is undone when the reads are over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <vector>

#include "common/traceroute_types.h"
#include "common/utils.h"
#include "layers/testdata.h"

namespace trelvik::common {
namespace {

// Dereferences the parse result unchecked, so pass only literals that parse.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// By default an intermediate hop that answered after 1 ms. The positional initialiser depends on
// the field order TTL, IP, RTT, IsDest, and leaves Detail at its default.
ProbeResponsePtr resp(uint8_t ttl, std::string_view addr = "198.18.1.1", bool dest = false,
                      Duration rtt = 1ms) {
  return std::make_shared<const ProbeResponse>(ProbeResponse{ttl, ip(addr), rtt, dest});
}

TEST(TracerouteParams, ValidateAndProbeCount) {
  struct Case {
    uint8_t min, max;
    const char* err;  // nullptr: valid
    // The count is max - min + 1 and does not depend on validity: 5 to 4 gives 0 and 0 to 5 gives
    // 6, though both ranges are refused. The last case sits at the top of uint8_t, where the count
    // must still come out as 1.
    int count;
  } cases[] = {
      {0, 0, "min TTL must be at least 1", 1},
      {5, 4, "min TTL must be less than or equal to max TTL", 0},
      {0, 5, "min TTL must be at least 1", 6},
      {1, 30, nullptr, 30},
      {255, 255, nullptr, 1},
  };
  for (const auto& c : cases) {
    TracerouteParams p{.MinTTL = c.min, .MaxTTL = c.max};
    auto v = p.validate();
    if (c.err) {
      ASSERT_FALSE(v.has_value()) << int(c.min) << "-" << int(c.max);
      EXPECT_EQ(v.error().Message(), c.err);
    } else {
      EXPECT_TRUE(v.has_value());
    }
    EXPECT_EQ(p.ProbeCount(), c.count);
  }
}

TEST(TracerouteParallelParams, MaxTimeout) {
  TracerouteParallelParams p;
  p.MinTTL = 1;
  p.MaxTTL = 30;
  p.TracerouteTimeout = 3s;
  p.SendDelay = 50ms;
  // 30 probes at 50 ms apart make 1.5 s of sending, plus the 3 s timeout: 4.5 s.
  EXPECT_EQ(p.MaxTimeout(), 4500ms);
}

// Both ends of the TTL range are inclusive. A null reply that comes without an error is reported
// as a driver bug and is not taken for a timeout.
TEST(TracerouteParams, ValidateProbe) {
  TracerouteParams p{.MinTTL = 2, .MaxTTL = 10};
  EXPECT_TRUE(p.validateProbe(resp(2)).has_value());
  EXPECT_TRUE(p.validateProbe(resp(10)).has_value());
  EXPECT_EQ(p.validateProbe(nullptr).error().Message(),
            "ReceiveProbe() returned nil without an error (this indicates a bug in the "
            "TracerouteDriver)");
  EXPECT_EQ(p.validateProbe(resp(0)).error().Message(),
            "ReceiveProbe() received an invalid TTL: expected TTL in [2, 10], got 0");
  EXPECT_EQ(p.validateProbe(resp(11)).error().Message(),
            "ReceiveProbe() received an invalid TTL: expected TTL in [2, 10], got 11");
}

TEST(ErrorKinds, MessagesAndRetryable) {
  EXPECT_EQ(ErrNoReplyBeforeDeadline().Message(),
            "ReceiveProbe() didn't find any new packets: no reply before the deadline");
  // Two separate calls must yield the same error identity, so callers can compare against a fresh
  // one.
  EXPECT_TRUE(ErrNoReplyBeforeDeadline().SameAs(ErrNoReplyBeforeDeadline()));
  Error bad = BadPacketError::New(errors::New("truncated"));
  EXPECT_EQ(bad.Message(), "Failed to parse packet: truncated");
  EXPECT_EQ(CanceledError::New("poll canceled").Message(), "poll canceled");

  struct Case {
    std::optional<Error> err;
    bool retryable;
  } cases[] = {
      {ErrNoReplyBeforeDeadline(), true},
      {errors::Wrapf(bad, "reading: {}", bad), true},
      {ReceiveProbeNoPktError::New(errors::New("timeout")), true},
      {errors::New("plain"), false},
      {CanceledError::New("poll canceled"), false},
      {std::nullopt, false},
  };
  // A missing reply or an unparsable packet may be retried; a cancellation, an error of no special
  // kind and the absence of an error may not.
  for (const auto& c : cases)
    EXPECT_EQ(CheckProbeRetryable(c.err), c.retryable) << (c.err ? c.err->Message() : "none");
}

TEST(ClipResults, CutsAtFirstDestinationAndDropsBelowMinTTL) {
  // Builds a table indexed by TTL: max + 1 slots, with slot 0 unused and slot 2 left null as a hop
  // that never answered.
  auto table = [](std::vector<int> destAt, int max) {
    std::vector<ProbeResponsePtr> t(static_cast<size_t>(max) + 1);
    for (int ttl = 1; ttl <= max; ++ttl) {
      if (ttl == 2) continue;  // a silent hop
      bool dest = std::find(destAt.begin(), destAt.end(), ttl) != destAt.end();
      t[static_cast<size_t>(ttl)] = resp(static_cast<uint8_t>(ttl), "198.18.1.1", dest);
    }
    return t;
  };
  // With destinations at 3 and 4 the cut falls after the first, leaving TTLs 1 to 3. The silent
  // hop keeps its place as a null entry, because later steps derive the TTL from the position.
  auto got = clipResults(1, table({3, 4}, 5));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->TTL, 1);
  EXPECT_EQ(got[1], nullptr);
  EXPECT_EQ(got[2]->TTL, 3);
  EXPECT_TRUE(got[2]->IsDest);

  // Without a destination everything from MinTTL up stays: of the six slots only slot 0 goes, and
  // with MinTTL 3 the entries are TTLs 3, 4 and 5.
  EXPECT_EQ(clipResults(1, table({}, 5)).size(), 5u);
  auto fromThree = clipResults(3, table({}, 5));
  ASSERT_EQ(fromThree.size(), 3u);
  EXPECT_EQ(fromThree[0]->TTL, 3);
  // A destination below MinTTL cannot be in the table; an empty table stays empty.
  EXPECT_TRUE(clipResults(1, {}).empty());
}

TEST(ToHops, ConvertsEntriesAndEmptySlots) {
  TracerouteParams p{.MinTTL = 1, .MaxTTL = 3};
  // The null slot still becomes a hop: its TTL comes from its position (1 + 1 = 2), its address is
  // invalid and its RTT is 0. Times turn into fractional milliseconds, so 1500000 ns is 1.5 and 2
  // s + 250 ms is 2250.
  auto hops = ToHops(p, {resp(1, "198.18.1.1", false, 1500000ns), nullptr,
                         resp(3, "2001:db8::5", true, 2s + 250ms)});
  ASSERT_TRUE(hops.has_value());
  ASSERT_EQ(hops->size(), 3u);
  EXPECT_EQ((*hops)[0]->TTL, 1);
  EXPECT_EQ((*hops)[0]->RTT, 1.5);
  EXPECT_TRUE((*hops)[0]->IPAddress.Is4());
  EXPECT_FALSE((*hops)[0]->Reachable);  // left to the normalisation
  EXPECT_EQ((*hops)[1]->TTL, 2);
  EXPECT_FALSE((*hops)[1]->IPAddress.IsValid());
  EXPECT_EQ((*hops)[1]->RTT, 0);
  EXPECT_FALSE((*hops)[1]->IsDest);
  EXPECT_EQ((*hops)[2]->IPAddress, ip("2001:db8::5"));
  EXPECT_EQ((*hops)[2]->RTT, 2250);
  EXPECT_TRUE((*hops)[2]->IsDest);
}

// A hop's view of the structures routers send: the structure is the end of each fixture
// frame, after the IP and ICMP headers and 128 bytes of quote.
TEST(DecodeExtensions, WhatTheHopShows) {
  namespace td = layers::testdata;
  // Cuts the frame from offset `at` to its end; the offset must lie within the frame.
  auto structureOf = [](std::string_view hex, size_t at) {
    std::vector<uint8_t> f = td::FromHex(hex);
    return std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(at), f.end());
  };
  // IP header, ICMP header and quote: 156 bytes over IPv4, 176 over IPv6. The IPv4 figure holds
  // only for a header without options.
  constexpr size_t kAt4 = 20 + 8 + 128, kAt6 = 40 + 8 + 128;
  using result::InterfaceRole;
  struct Case {
    std::string_view name;
    std::vector<uint8_t> raw;
    result::ICMPExtensions want;
  };
  // Fields not named in an expectation keep their defaults, so the comparison also catches
  // anything decoded beyond what is listed. Empty input means no structure at all, while a header
  // alone counts as present. With a bad checksum the structure is still present, but none of its
  // objects are shown.
  const Case cases[] = {
      {"none", {}, {}},
      {"header without objects", {0x20, 0x00, 0x00, 0x00}, {.Present = true}},
      {"interface, IPv6",
       structureOf(td::kTimeExceededInterfaceV6, kAt6),
       {.Present = true,
        .Interfaces = {{InterfaceRole::kIncoming, 2, ip("2001:db8:2::2"), "trv-l2b", 1500}}}},
      {"MPLS stack",
       structureOf(td::kTimeExceededMPLSV4, kAt4),
       {.Present = true, .MPLS = {{16005, 0, false, 1}, {24001, 5, true, 255}}}},
      {"unknown class beside MPLS",
       structureOf(td::kTimeExceededUnknownClassV4, kAt4),
       {.Present = true, .MPLS = {{16005, 0, true, 1}}, .Other = {{9, 3, 12}}}},
      {"bad checksum",
       structureOf(td::kTimeExceededMPLSBadChecksumV4, kAt4),
       {.Present = true, .ChecksumValid = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeExtensions(c.raw), c.want);
  }
}

// The hop keeps what the answer said for the views beyond the document; the document
// itself is the same with or without it.
TEST(ToHops, KeepsTheAnswerOutsideTheDocument) {
  TracerouteParams p{.MinTTL = 1, .MaxTTL = 2};
  ProbeResponse said{.TTL = 2, .IP = ip("198.18.2.2"), .RTT = 2ms, .IsDest = false};
  said.Detail = ReplyDetail{.ICMP = true,
                            .ICMPType = 3,
                            .ICMPCode = 13,
                            .ReplyTTL = 63,
                            .QuotedTTL = 1,
                            .SrcPort = 40000,
                            .DstPort = 33434,
                            .ID = 41823,
                            .Extensions = {0x20, 0x00, 0x29, 0x1c}};
  // Differs from `said` only in the missing detail, so any difference between the two documents
  // would come from there.
  ProbeResponse bare = said;
  bare.Detail = {};
  auto with = ToHops(p, {resp(1), std::make_shared<const ProbeResponse>(said)});
  auto without = ToHops(p, {resp(1), std::make_shared<const ProbeResponse>(bare)});
  ASSERT_TRUE(with && without);
  const result::TracerouteHop& h = *(*with)[1];
  EXPECT_TRUE(h.ICMP);
  EXPECT_EQ(h.ICMPType, 3);
  EXPECT_EQ(h.ICMPCode, 13);
  EXPECT_EQ(h.ReplyTTL, 63);
  EXPECT_EQ(h.QuotedTTL, 1);
  // The hop carries both the raw bytes and their decoded form.
  EXPECT_EQ(h.ICMPExtensions, said.Detail.Extensions);
  EXPECT_EQ(h.Extensions, DecodeExtensions(said.Detail.Extensions));

  // Wraps the hops in a one-run result and returns its JSON.
  auto document = [](std::vector<result::HopPtr> hops) {
    result::Results r;
    r.Protocol = "udp";
    result::TracerouteRun run;
    run.Hops = std::move(hops);
    r.Traceroute.Runs = std::vector<result::TracerouteRun>{run};
    r.Normalize();
    // Both identifiers are set after Normalize, so that they are equal in the two documents
    // whatever Normalize put there.
    r.TestRunID = "id";
    (*r.Traceroute.Runs)[0].RunID = "run";
    return result::ToJSON(r, true);
  };
  auto a = document(*with);
  auto b = document(*without);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ToHops, MismatchFailsWholeConversion) {
  TracerouteParams p{.MinTTL = 1, .MaxTTL = 9};
  // TTL 7 is within the range of 1 to 9, but the second slot stands for TTL 2. One misplaced reply
  // fails the whole table, and no partial list of hops is returned.
  auto hops = ToHops(p, {resp(1), resp(7)});
  ASSERT_FALSE(hops.has_value());
  EXPECT_EQ(hops.error().Message(), "probe TTL mismatch: expected 2, got 7");
}

// A run's document: the hops between the ends it probed; a bad reply table fails with
// the method's name before the cause.
TEST(ToTracerouteRun, HopsBetweenTheEndsOrTheMethodsError) {
  TracerouteParams p{.MinTTL = 1, .MaxTTL = 2};
  const RunReplies replies{.LocalAddr = AddrPort(ip("198.18.0.2"), 40000),
                           .Hops = {nullptr, resp(2, "198.18.9.9", true, 2ms)}};
  auto run = ToTracerouteRun("icmp traceroute", p, replies,
                             {.IPAddress = ip("198.18.9.9"), .Port = 0, .ReverseDns = {}});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->Source.IPAddress, ip("198.18.0.2"));
  EXPECT_EQ(run->Source.Port, 40000);
  EXPECT_EQ(run->Destination.IPAddress, ip("198.18.9.9"));
  ASSERT_TRUE(run->Hops);
  ASSERT_EQ(run->Hops->size(), 2u);
  EXPECT_TRUE((*run->Hops)[1]->IsDest);

  // The only reply sits in the slot for TTL 1 but says 2. The given name appears in the error only
  // as a prefix to the cause.
  auto bad = ToTracerouteRun("UDP traceroute", p, {resp(2)}, {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "UDP traceroute ToHops failed: probe TTL mismatch: expected 1, got 2");
}

TEST(ConvertDurationToMs, Values) {
  EXPECT_EQ(ConvertDurationToMs(1500000ns), 1.5);
  EXPECT_EQ(ConvertDurationToMs(0ns), 0);
  EXPECT_EQ(ConvertDurationToMs(3s + 1ms), 3001);
  EXPECT_EQ(ConvertDurationToMs(-2500us), -2.5);
}

// Only lengths 4 and 16 are accepted, and an empty slice is an error too. The IPv4-mapped form,
// ten zero bytes and two of 0xff before the address, comes back as plain IPv4.
TEST(UnmappedAddrFromSlice, Lengths) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  auto a = UnmappedAddrFromSlice(mapped);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->Is4());
  EXPECT_EQ(a->String(), "10.0.0.1");
  const uint8_t v4[4] = {198, 18, 0, 1};
  EXPECT_EQ(UnmappedAddrFromSlice(v4)->String(), "198.18.0.1");
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(UnmappedAddrFromSlice(v6)->String(), "2001:db8::1");
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(UnmappedAddrFromSlice(five).has_value());
  EXPECT_FALSE(UnmappedAddrFromSlice({}).has_value());
}

// Connecting a UDP socket makes the kernel choose the source address and a free port without
// sending anything, so nothing has to listen on port 443.
TEST(LocalAddrForHost, LoopbackDestinations) {
  struct Case {
    const char* dest;
    const char* wantIP;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    auto got = LocalAddrForHost(ip(c.dest), 443);
    ASSERT_TRUE(got.has_value()) << c.dest << ": " << got.error().Message();
    EXPECT_EQ(got->Addr.Addr().Unmap().String(), c.wantIP) << c.dest;
    EXPECT_NE(got->Addr.Port(), 0) << c.dest;
    EXPECT_TRUE(got->Conn.Valid());
  }
}

TEST(LocalAddrForHost, SocketKeepsPortReservedUntilClosed) {
  auto got = LocalAddrForHost(ip("127.0.0.1"), 9);
  ASSERT_TRUE(got.has_value());
  // Binding the same local port while the socket is open fails.
  sockaddr_storage ss{};
  socklen_t len = AddrPort(IPAddr::V4(127, 0, 0, 1), got->Addr.Port()).ToSockaddr(ss);
  UniqueFd other(::socket(AF_INET, SOCK_DGRAM, 0));
  // The failed bind leaves `other` unbound, so the same socket can try again once the port is
  // released.
  EXPECT_NE(::bind(other.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  got->Conn.Close();
  EXPECT_EQ(::bind(other.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
}

TEST(LocalAddrForHost, ConnectFailureIsReturnedWithoutSocket) {
  // Connecting a UDP socket to the broadcast address without SO_BROADCAST is refused
  // locally; nothing is sent.
  auto got = LocalAddrForHost(ip("255.255.255.255"), 33434);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "dial udp 255.255.255.255:33434: connect: Permission denied");
  // The errno must stay reachable behind the message text, so callers can test for it without
  // comparing strings.
  EXPECT_TRUE(errors::IsErrno(got.error(), EACCES));
}

// A driver that only records how the run's wake-up is set up and used: through a
// descriptor (raw sockets), by a call (a completion-port source), or neither.
class wakeRecorder : public TracerouteDriver {
 public:
  enum class kind { descriptor, call, none };
  explicit wakeRecorder(kind k) : kind_(k) {}
  TracerouteDriverInfo GetDriverInfo() override { return {}; }
  Result<void> SendProbe(uint8_t) override { return {}; }
  Result<ProbeResponsePtr> ReceiveProbe(Duration) override { return ProbeResponsePtr{}; }
  // Returning false tells ReadWake that this driver cannot be woken through a descriptor. A driver
  // that also refuses ArmWake has to poll.
  bool WakeOn(int fd) override {
    if (kind_ != kind::descriptor) return false;
    fds.push_back(fd);
    return true;
  }
  bool ArmWake(bool on) override {
    if (kind_ != kind::call) return false;
    armed.push_back(on);
    return true;
  }
  // Atomic, so that the count would hold even if the cancellation came from another thread.
  void Wake() override { ++wakes; }

  std::vector<int> fds;
  std::vector<bool> armed;
  std::atomic<int> wakes{0};

 private:
  const kind kind_;
};

// The zero timeout makes this a check that does not wait, and nothing is read from the descriptor,
// so its state is unchanged.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ReadWake, EndsTheReadsOfTheRunByDescriptorOrByCallOrLetsThemPoll) {
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    wakeRecorder d(wakeRecorder::kind::descriptor);
    auto [ctx, cancel] = WithCancel(Background());
    // Declared outside the inner block so that it can still be compared after the ReadWake is
    // gone.
    int fd = -1;
    {
      const ReadWake w(ctx, d);
      ASSERT_EQ(d.fds.size(), 1u);
      fd = d.fds[0];
      EXPECT_TRUE(w.Wakes());
      EXPECT_TRUE(w.EndsOnTime());
      // Because a cancellation ends the read, it may wait the full 3 s to the deadline instead of
      // waking every 100 ms.
      EXPECT_EQ(w.Timeout(now, now + 3s, 100ms), 3s);
      EXPECT_FALSE(readable(fd));
      cancel();
      // The descriptor is readable as soon as cancel() returns; the test does not wait for it.
      EXPECT_TRUE(readable(fd));
    }
    // The destructor withdraws the descriptor by passing -1, so the driver does not go on polling
    // one that is no longer its own.
    EXPECT_EQ(d.fds, (std::vector<int>{fd, -1}));
    EXPECT_TRUE(d.armed.empty());
  }
  {
    wakeRecorder d(wakeRecorder::kind::call);
    auto [ctx, cancel] = WithCancel(Background());
    {
      const ReadWake w(ctx, d);
      EXPECT_TRUE(w.Wakes());
      EXPECT_FALSE(w.EndsOnTime());  // a port's waits are whole milliseconds
      EXPECT_EQ(w.Timeout(now, now + 3s, 100ms), 3s);
      EXPECT_EQ(d.wakes, 0);
      cancel();
      EXPECT_EQ(d.wakes, 1);
    }
    // Armed on construction and disarmed on destruction, in that order and once each.
    EXPECT_EQ(d.armed, (std::vector<bool>{true, false}));
  }
  {
    // A run that ends after its reads are over wakes nothing.
    wakeRecorder d(wakeRecorder::kind::call);
    auto [ctx, cancel] = WithCancel(Background());
    { const ReadWake w(ctx, d); }
    // The ReadWake is already destroyed, so its hook on the context must be gone too; otherwise a
    // late cancel would call into a driver whose reads are over.
    cancel();
    EXPECT_EQ(d.wakes, 0);
    EXPECT_EQ(d.armed, (std::vector<bool>{true, false}));
  }
  {
    wakeRecorder d(wakeRecorder::kind::none);
    const ReadWake w(Background(), d);
    EXPECT_FALSE(w.Wakes());
    EXPECT_FALSE(w.EndsOnTime());
    // With no way to be woken, a read is cut to the 100 ms interval, so that a cancellation is
    // noticed between reads and not only after 3 s.
    EXPECT_EQ(w.Timeout(now, now + 3s, 100ms), 100ms);
  }
}

}  // namespace
}  // namespace trelvik::common
