// Target parsing against a scripted resolver, the TCP method table with scripted runs,
// the SACK parameters, and the dispatch's error texts. The only packets sent go to
// loopback.
#include "traceroute/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/testing.h"

namespace trelvik::traceroute {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// Replaces the forward lookup for one test: names map to scripted answers, and every
// lookup is recorded. Unknown names fail like a resolver that has never heard of them.
class scriptedResolver {
 public:
  // The current lookup is saved in the initialiser list, before the body replaces it. The new one
  // captures this, so the object must stay where it is while installed; the mutex member already
  // rules out copying and moving.
  explicit scriptedResolver(std::map<std::string, Result<std::vector<IPAddr>>> answers)
      : answers_(std::move(answers)), saved_(LookupHostOp()) {
    LookupHostOp() = [this](const std::string& host) -> Result<std::vector<IPAddr>> {
      std::lock_guard lock(mu_);
      // Recorded before the answer is searched, so names that fail are listed too.
      asked_.push_back(host);
      auto it = answers_.find(host);
      if (it == answers_.end()) return Fail(errors::New("lookup " + host + ": no such host"));
      return it->second;
    };
  }
  // Restores while the members used by the scripted lookup are still alive. Without this, later
  // tests would call into a destroyed object.
  ~scriptedResolver() { LookupHostOp() = saved_; }

  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // An answer is a whole Result, so a test can script a failure as well as a list.
  std::map<std::string, Result<std::vector<IPAddr>>> answers_;
  LookupHostFunc saved_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST(HasPort, Table) {
  struct Case {
    std::string_view target;
    bool want;
  } cases[] = {
      {"example.test", false},
      {"example.test:80", true},
      {"192.0.2.1:0", true},
      {"2001:db8::1", false},    // several colons, no brackets: no port
      {"[2001:db8::1]", false},  // brackets without a port
      {"[2001:db8::1]:53", true},
      {"[2001:db8::1]x:53", false},  // "]:" is what counts after a bracket
      {"a:b:", false},
      {":", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasPort(c.target), c.want) << c.target;
}

// Follows a text through the whole path: port added or kept, split, literal or lookup, family
// choice, port check. "[2001:db8::1]x" shows the bracket stripping at work: the front bracket
// goes, the inner one stays, and the rebuilt "[2001:db8::1]x]:443" has its last colon at 15
// instead of 13.
TEST(ParseTarget, Table) {
  // The lists are ordered to tell the rules apart: mixed.test starts with IPv6, so wantV6 changes
  // the answer, and mapped.test has its only IPv4 address in mapped form, which must come back as
  // 192.0.2.9.
  scriptedResolver resolver({
      {"example.test", std::vector{ip("192.0.2.10"), ip("192.0.2.11")}},
      {"mixed.test", std::vector{ip("2001:db8::5"), ip("192.0.2.1"), ip("192.0.2.2")}},
      {"mapped.test", std::vector{ip("2001:db8::6"), ip("::ffff:192.0.2.9")}},
      {"v6only.test", std::vector{ip("2001:db8::7"), ip("2001:db8::8")}},
      {"empty.test", std::vector<IPAddr>{}},
  });
  struct Case {
    std::string_view target;
    int defaultPort;
    bool wantV6;
    std::string wantAddr;  // empty: an error whose text starts with wantErr
    uint16_t wantPort;
    std::string wantErr;
  } cases[] = {
      // Port from the request when the text has none; brackets added for IPv6 literals.
      {"example.test", 443, false, "192.0.2.10", 443, ""},
      {"2001:db8::1", 443, false, "2001:db8::1", 443, ""},
      {"[2001:db8::1]", 443, false, "2001:db8::1", 443, ""},
      {"[[2001:db8::1]]", 443, false, "2001:db8::1", 443, ""},
      // The text's own port wins.
      {"192.0.2.7:8080", 443, false, "192.0.2.7", 8080, ""},
      {"[2001:db8::1]:53", 443, false, "2001:db8::1", 53, ""},
      {"example.test:22", 443, false, "192.0.2.10", 22, ""},
      // Port bounds.
      {"192.0.2.7:1", 443, false, "192.0.2.7", 1, ""},
      {"192.0.2.7:65535", 443, false, "192.0.2.7", 65535, ""},
      {"192.0.2.7:+80", 443, false, "192.0.2.7", 80, ""},
      {"192.0.2.7:0", 443, false, "", 0, "invalid port: 0"},
      {"192.0.2.7:65536", 443, false, "", 0, "invalid port: 65536"},
      {"192.0.2.7:-1", 443, false, "", 0, "invalid port: -1"},
      {"192.0.2.7:http", 443, false, "", 0, "invalid port: http"},
      {"192.0.2.7:", 443, false, "", 0, "invalid port: "},
      {"192.0.2.7", 0, false, "", 0, "invalid port: 0"},
      {"192.0.2.7", 70000, false, "", 0, "invalid port: 70000"},
      // Literals are used as they are, whatever the family wish; zones are kept.
      {"192.0.2.7", 443, true, "192.0.2.7", 443, ""},
      {"::ffff:192.0.2.7", 443, false, "::ffff:192.0.2.7", 443, ""},
      {"fe80::1%eth0", 443, false, "fe80::1%eth0", 443, ""},
      {"[fe80::1%eth0]:80", 443, false, "fe80::1%eth0", 80, ""},
      // The resolver's order decides.
      {"mixed.test", 443, false, "192.0.2.1", 443, ""},
      {"mixed.test", 443, true, "2001:db8::5", 443, ""},
      {"mapped.test", 443, false, "192.0.2.9", 443, ""},
      {"v6only.test", 443, true, "2001:db8::7", 443, ""},
      {"v6only.test", 443, false, "", 0, "failed to resolve host \"v6only.test\""},
      {"empty.test", 443, true, "", 0, "failed to resolve host \"empty.test\""},
      {"nx.test", 443, false, "", 0,
       "failed to resolve host \"nx.test\": lookup nx.test: no such host"},
      // The host is resolved before the port is checked.
      {"nx.test:0", 443, false, "", 0, "failed to resolve host \"nx.test\""},
      // Texts the splitter rejects.
      {"[2001:db8::1]]:80", 443, false, "", 0,
       "invalid address: address [2001:db8::1]]:80: missing port in address"},
      {"[2001:db8::1]x", 443, false, "", 0,
       "invalid address: address [2001:db8::1]x]:443: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.wantV6 ? " (v6)" : ""));
    auto got = parseTarget(c.target, c.defaultPort, c.wantV6);
    if (c.wantAddr.empty()) {
      ASSERT_FALSE(got.has_value()) << got->String();
      EXPECT_THAT(got.error().Message(), StartsWith(c.wantErr));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Addr(), ip(c.wantAddr));
    EXPECT_EQ(got->Addr().Is4(), ip(c.wantAddr).Is4());
    EXPECT_EQ(got->Port(), c.wantPort);
  }
}

TEST(ParseTarget, LiteralsAreNeverLookedUpAndNamesAlwaysAre) {
  scriptedResolver resolver({{"example.test", std::vector{ip("192.0.2.10")}}});
  // These two calls ask for the family opposite to their literal, which shows that the wish does
  // not lead to a lookup.
  ASSERT_TRUE(parseTarget("192.0.2.7", 443, true).has_value());
  ASSERT_TRUE(parseTarget("[2001:db8::1]:53", 443, false).has_value());
  EXPECT_TRUE(resolver.asked().empty());
  // No memory between calls: every parse resolves again.
  ASSERT_TRUE(parseTarget("example.test", 443, false).has_value());
  ASSERT_TRUE(parseTarget("example.test:80", 443, false).has_value());
  // Both entries are the bare name: the ":80" is split off before the lookup.
  EXPECT_EQ(resolver.asked(), (std::vector<std::string>{"example.test", "example.test"}));
}

TEST(ParseTarget, ResolverErrorStaysTheCause) {
  // Kept in a variable so that errors::Is can look for this very error beneath the prefix, beyond
  // the matching text.
  const Error refused = errors::New("lookup down.test: connection refused");
  scriptedResolver resolver({{"down.test", Fail(refused)}});
  auto got = parseTarget("down.test", 443, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed to resolve host \"down.test\": lookup down.test: connection refused");
  EXPECT_TRUE(errors::Is(got.error(), refused));
}

TEST(LookupHostSystem, LocalhostAndLiteral) {
  // Needs no network: "localhost" comes from /etc/hosts, a literal from no lookup at all.
  auto local = lookupHostSystem("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  for (const IPAddr& a : *local) EXPECT_TRUE(a.IsLoopback()) << a.String();
  // std::unique finds only neighbouring equals, so a copy is sorted first; it returns the end
  // exactly when nothing was repeated.
  auto sorted = *local;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "duplicates listed";

  auto literal = lookupHostSystem("127.0.0.1");
  ASSERT_TRUE(literal.has_value()) << literal.error().Message();
  EXPECT_EQ(*literal, std::vector{ip("127.0.0.1")});
}

// Records which of the three TCP runs were made.
struct tcpRuns {
  std::vector<std::string> calls;
  // The scripted runs are marked by destination port, 1 for SYN, 2 for SACK and 3 for the socket
  // method, so a test can tell which one came back. A test overwrites a member to make that run
  // fail.
  Result<result::TracerouteRun> syn = runWithPort(1);
  Result<result::TracerouteRun> sack = runWithPort(2);
  Result<result::TracerouteRun> socket = runWithPort(3);

  static result::TracerouteRun runWithPort(uint16_t port) {
    result::TracerouteRun run;
    run.Destination.Port = port;
    return run;
  }
  // Puts the closures in the order performTCPFallback takes them: SYN, SACK, socket. The
  // parameters share one type, so a swap would compile and show up just in the recorded names and
  // ports.
  Result<result::TracerouteRun> perform(std::string_view method) {
    return performTCPFallback(
        method,
        [&] {
          calls.push_back("syn");
          return syn;
        },
        [&] {
          calls.push_back("sack");
          return sack;
        },
        [&] {
          calls.push_back("syn_socket");
          return socket;
        });
  }
};

TEST(PerformTCPFallback, Table) {
  const Error notSupported = sack::NotSupportedError::New(
      errors::New("SACK traceroute is not supported on this platform"));
  // As the SACK entry returns it: wrapped once more.
  const Error wrappedNotSupported =
      errors::Wrapf(notSupported, "sack traceroute failed: {}", notSupported);
  const Error refused = errors::New("sack traceroute failed: connection refused");
  const Error synFailed = errors::New("syn failed");

  struct Case {
    std::string name;
    std::string method;
    std::optional<Error> sackErr, synErr;
    std::vector<std::string> wantCalls;
    uint16_t wantPort;    // which run came back; 0: an error
    std::string wantErr;  // exact text when wantPort is 0
  } cases[] = {
      {"EmptyIsSyn", "", {}, {}, {"syn"}, 1, ""},
      {"Syn", "syn", {}, {}, {"syn"}, 1, ""},
      {"SynError", "syn", {}, synFailed, {"syn"}, 0, "syn failed"},
      {"SynSocket", "syn_socket", {}, {}, {"syn_socket"}, 3, ""},
      {"Sack", "sack", {}, {}, {"sack"}, 2, ""},
      {"SackNotSupportedDoesNotFallBack",
       "sack",
       wrappedNotSupported,
       {},
       {"sack"},
       0,
       "sack traceroute failed: SACK not supported for this target/source: SACK traceroute "
       "is not supported on this platform"},
      {"PreferSackSuccess", "prefer_sack", {}, {}, {"sack"}, 2, ""},
      {"PreferSackFallsBack", "prefer_sack", wrappedNotSupported, {}, {"sack", "syn"}, 1, ""},
      {"PreferSackFallbackFails",
       "prefer_sack",
       notSupported,
       synFailed,
       {"sack", "syn"},
       0,
       "syn failed"},
      {"PreferSackFatal",
       "prefer_sack",
       refused,
       {},
       {"sack"},
       0,
       "SACK traceroute failed fatally, not falling back: sack traceroute failed: connection "
       "refused"},
      {"UpperCaseIsUnknown", "SYN", {}, {}, {}, 0, "unexpected TCPMethod: SYN"},
      {"Unknown", "fin", {}, {}, {}, 0, "unexpected TCPMethod: fin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcpRuns runs;
    if (c.sackErr) runs.sack = Fail(*c.sackErr);
    if (c.synErr) runs.syn = Fail(*c.synErr);
    auto got = runs.perform(c.method);
    EXPECT_EQ(runs.calls, c.wantCalls);
    if (c.wantPort == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantErr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Destination.Port, c.wantPort);
      // Only a run that traced with SYN in SACK's place says it fell back (to the text
      // form's heading; JSON leaves it out).
      EXPECT_EQ(got->Fallback, c.name == "PreferSackFallsBack" ? "syn" : "");
    }
  }
}

// errors::Is has to find the SACK error under the prefix that the fatal path adds, so callers can
// still test for the cause.
TEST(PerformTCPFallback, ErrorsKeepTheirCause) {
  const Error refused = errors::New("connection refused");
  tcpRuns runs;
  runs.sack = Fail(refused);
  auto fatal = runs.perform("prefer_sack");
  ASSERT_FALSE(fatal.has_value());
  EXPECT_TRUE(errors::Is(fatal.error(), refused));
  // A plain SACK error comes back as it is, no prefix.
  auto plain = runs.perform("sack");
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().SameAs(refused));
}

// prefer_sack's fallback is no failure, so the document does not show it: one info line
// says that SYN traced instead and why; a SACK run that worked, or failed for good, logs none.
TEST(PerformTCPFallback, PreferSackLogsItsFallbackAtInfo) {
  const Error notSupported = sack::NotSupportedError::New(
      errors::New("SACK traceroute is not supported on this platform"));
  struct Case {
    std::string name;
    std::optional<Error> sackErr;
    log::LogLevel level;
    std::vector<std::string> wantLines;  // each line's text after the date and time
  } cases[] = {
      {"FallbackAtInfo",
       notSupported,
       log::LogLevel::Info,
       {"[INFO] prefer_sack: falling back to syn: SACK not supported for this target/source: "
        "SACK traceroute is not supported on this platform"}},
      {"FallbackBelowWarn", notSupported, log::LogLevel::Warn, {}},
      {"SackWorked", {}, log::LogLevel::Trace, {}},
      {"SackFatal", errors::New("connection refused"), log::LogLevel::Trace, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    log::SetWriter([&](std::string_view l) { lines.emplace_back(l); });
    log::SetLogLevel(c.level);
    tcpRuns runs;
    if (c.sackErr) runs.sack = Fail(*c.sackErr);
    (void)runs.perform("prefer_sack");
    log::SetWriter(nullptr);
    log::testing::Reset();
    ASSERT_EQ(lines.size(), c.wantLines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(" " + c.wantLines[i] + "\n")) << lines[i];
    }
  }
}

// The one timeout of 3 s must land in two fields, the handshake's and the traceroute's. Send delay
// and FIN timeout have no argument, so their 10 ms and 500 s can come only from the constants.
TEST(MakeSackParams, Fields) {
  const uint8_t v4[] = {198, 18, 5, 2};
  auto p = makeSackParams(v4, 443, 1, 30, 3s, true);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Target, AddrPort(ip("198.18.5.2"), 443));
  EXPECT_TRUE(p->Target.Addr().Is4());
  EXPECT_EQ(p->HandshakeTimeout, 3s);
  EXPECT_EQ(p->FinTimeout, Duration(500'000'000'000));
  EXPECT_EQ(p->ParallelParams.MinTTL, 1);
  EXPECT_EQ(p->ParallelParams.MaxTTL, 30);
  EXPECT_EQ(p->ParallelParams.TracerouteTimeout, 3s);
  EXPECT_EQ(p->ParallelParams.PollFrequency, 100ms);
  EXPECT_EQ(p->ParallelParams.SendDelay, 10ms);
  EXPECT_TRUE(p->LoosenICMPSrc);
  EXPECT_TRUE(p->UseWindowsDriver);
}

// The length of the bytes alone decides the family: 16 bytes give IPv6 even when they hold a
// mapped IPv4 address.
TEST(MakeSackParams, AddressForms) {
  const IPAddr mapped = ip("::ffff:198.18.5.2");
  auto m = makeSackParams(mapped.AsSlice(), 443, 1, 2, 1s, false);
  ASSERT_TRUE(m.has_value());
  // A 16-byte form stays as given here; the SACK run traces a mapped one as IPv4.
  EXPECT_TRUE(m->Target.Addr().Is6());
  EXPECT_FALSE(m->UseWindowsDriver);

  const IPAddr v6 = ip("2001:db8::1");
  auto six = makeSackParams(v6.AsSlice(), 443, 1, 2, 1s, false);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->Target.Addr(), v6);

  // Lengths next to the two valid ones, 4 and 16, and the empty input. The content is the same
  // filler, so length is the only reason to fail.
  for (size_t len : {0, 3, 5, 15, 17}) {
    std::vector<uint8_t> bytes(len, 1);
    auto bad = makeSackParams(bytes, 443, 1, 2, 1s, false);
    ASSERT_FALSE(bad.has_value()) << len;
    EXPECT_EQ(bad.error().Message(), "invalid target IP");
  }
}

// A small valid request: TTLs 1 to 3, a delay of 1 ms and a 200 ms timeout keep a run that does
// start short. Tests then change what they are about; fields not set here keep their defaults.
TracerouteParams request(std::string protocol, std::string hostname) {
  TracerouteParams p;
  p.Protocol = std::move(protocol);
  p.Hostname = std::move(hostname);
  p.MinTTL = 1;
  p.MaxTTL = 3;
  p.Delay = 1;
  p.Timeout = 200ms;
  return p;
}

// The failing input is either in the text or in the port argument: 65536 in the text wins over a
// good 443, and the icmp row fails on its ":0" since the argument is ignored there. Exact texts
// pin the "invalid target" prefix, its absence for a bad protocol, and the quoting of a line break
// as \n.
TEST(RunTracerouteOnce, TargetAndProtocolErrors) {
  scriptedResolver resolver({});
  struct Case {
    std::string protocol, hostname;
    int port;
    std::string want;
  } cases[] = {
      {"udp", "192.0.2.7", 0, "invalid target: invalid port: 0"},
      {"tcp", "192.0.2.7:65536", 443, "invalid target: invalid port: 65536"},
      {"icmp", "192.0.2.7:0", 0, "invalid target: invalid port: 0"},
      {"udp", "nx.test", 33434,
       "invalid target: failed to resolve host \"nx.test\": lookup nx.test: no such host"},
      {"tcp", "[2001:db8::1]]:80", 443,
       "invalid target: invalid address: address [2001:db8::1]]:80: missing port in address"},
      {"UDP", "192.0.2.7", 33434, "unknown Protocol: \"UDP\""},
      {"", "192.0.2.7", 33434, "unknown Protocol: \"\""},
      {"sctp\n", "192.0.2.7", 33434, "unknown Protocol: \"sctp\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.hostname);
    auto got = runTracerouteOnce(Background(), c.port, request(c.protocol, c.hostname));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An unknown TCP method fails before any probe, with the run's text unprefixed.
  auto tcp = request("tcp", "192.0.2.7");
  // The target is a valid literal, so the run gets past parsing and as far as the method table.
  tcp.TCPMethod = "SYN";
  auto got = runTracerouteOnce(Background(), 443, tcp);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unexpected TCPMethod: SYN");
}

// A driver's own error comes back under the protocol's prefix. The TTLs reach the driver
// narrowed to 8 bits: 258 and 257 become 2 and 1, which the probe engine refuses, and 256
// becomes 0. Nothing leaves loopback.
TEST(RunTracerouteOnce, DriverErrorsAndNarrowedTTLs) {
  // With 256..300 the driver sees 0..44, with 256..3 it sees 0..3, so in both rows the minimum is
  // what it refuses, while 2..1 fails on the order.
  struct Case {
    std::string protocol;
    int minTTL, maxTTL;
    std::string prefix, inner;
  } cases[] = {
      {"udp", 258, 257, "could not generate udp traceroute results: ",
       "min TTL must be less than or equal to max TTL"},
      {"icmp", 258, 257, "could not generate icmp traceroute results: ",
       "min TTL must be less than or equal to max TTL"},
      {"udp", 256, 300,
       "could not generate udp traceroute results: ", "min TTL must be at least 1"},
      {"icmp", 256, 3,
       "could not generate icmp traceroute results: ", "min TTL must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.minTTL) + ".." + std::to_string(c.maxTTL));
    auto p = request(c.protocol, "127.0.0.1");
    p.MinTTL = c.minTTL;
    p.MaxTTL = c.maxTTL;
    auto got = runTracerouteOnce(Background(), 33434, p);
    ASSERT_FALSE(got.has_value());
    // Prefix and inner text are matched separately, which leaves the driver free to add words
    // between them.
    EXPECT_THAT(got.error().Message(), StartsWith(c.prefix));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.inner));
  }
}

}  // namespace
}  // namespace trelvik::traceroute

namespace trelvik::traceroute {
namespace {

// Without privileges only what needs none runs: UDP, ICMP and the socket method, never
// the filter driver; the refusal says what does.
TEST(CheckMethods, AnUnprivilegedRequestNeedsNoPrivilege) {
  struct Case {
    std::string protocol, method;
    bool driver;
    std::string wantError;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"icmp", "", false, ""},
      {"udp", "", false, ""},
      {"tcp", "syn_socket", false, ""},
      {"tcp", "", false,
       "--unprivileged probes with UDP or ICMP; TCP traces without privileges with --tcp-method "
       "syn_socket"},
      {"tcp", "sack", false,
       "--unprivileged probes with UDP or ICMP; TCP traces without privileges with --tcp-method "
       "syn_socket"},
      {"udp", "", true, "--unprivileged probes through ordinary sockets, not the driver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.method);
    TracerouteParams p;
    p.Protocol = c.protocol;
    p.TCPMethod = c.method;
    p.UseWindowsDriver = c.driver;
    p.Unprivileged = true;
    auto got = CheckMethods(p);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace trelvik::traceroute
