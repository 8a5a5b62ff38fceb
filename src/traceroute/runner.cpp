/*
 * Turns one traceroute request into one run of a single probing method and returns that run or an
 * error. runTracerouteOnce resolves the host text through parseTarget, packs the settings into a
 * MethodRequest and hands it to RunMethod, which starts the UDP, ICMP, TCP or SACK engine. TCP
 * requests pass through performTCPFallback first, which picks the method by name and may try SACK
 * and then SYN. The run function and the resolver sit behind replaceable process-wide hooks, while
 * the note that a fallback is under way is kept per fiber.
 */
#include "traceroute/runner.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "base/fiber.h"
#include "base/text.h"
#include "common/probe_run.h"
#include "common/traceroute_types.h"
#include "icmp/icmp.h"
#include "icmp/ping.h"
#include "log/log.h"
#include "tcp/tcpv4.h"
#include "udp/udpv4.h"

namespace trelvik::traceroute {
namespace {

// The SACK method sends at this pace whatever the request's delay says.
constexpr Duration kSackSendDelay = 10ms;
// Only bounds the SACK run's deadline; the connection's close is not waited for.
constexpr Duration kSackFinTimeout = 500s;
// Handed to the ICMP and SACK runs; the UDP and TCP constructors take no such value.
constexpr Duration kPollFrequency = 100ms;

// Host and port of "host:port" or "[host]:port", with the error texts of the usual
// splitter ("address <text>: missing port in address", ...).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(errors::New(fmt::format("address {}: {}", hostport, why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon is the candidate separator. An unbracketed host that still holds a colon is
  // refused below, so an IPv6 literal needs brackets here.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j and no ']' before k
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must sit right before the last colon. In "[h]:80" end is 2 and i is 3,
    // which passes. In "[h]:80:90" i is 6 and a colon follows the bracket, so there are too many
    // colons; in "[h]x:80" an x follows it, so the port counts as missing.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // For a bracketed host the searches start past the accepted pair (for "[h]:80", j is 1 and k is
  // 3), so only stray brackets are caught, in the host or in the port.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port text may be empty, as in "h:"; parsePort refuses it later.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// A decimal port in 1..65535. The text is read as a signed decimal integer, so "+80" is
// port 80 and "-1" a number out of range.
std::optional<uint16_t> parsePort(std::string_view text) {
  // from_chars accepts a minus but no plus, so one plus is dropped by hand; "++80" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must consume the whole text, so "80x" is refused, as is a number too large for 64
  // bits.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Picks the address the family rule asks for from a resolver's list.
std::optional<IPAddr> pickAddress(const std::vector<IPAddr>& addrs, bool wantV6) {
  // With wantV6 the resolver's first address wins whatever its family, so it can be IPv4. Without
  // it the first IPv4 address is taken, an IPv4-mapped one being unwrapped, and a list of plain
  // IPv6 addresses yields nothing.
  if (wantV6) {
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
  }
  for (const IPAddr& a : addrs) {
    if (a.Is4()) return a;
    if (a.Is4In6()) return a.Unmap();
  }
  return std::nullopt;
}

std::vector<uint8_t> addrBytes(const IPAddr& addr) {
  const auto b = addr.AsSlice();
  return {b.begin(), b.end()};
}

Duration delayOf(const TracerouteParams& p) {
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(p.Delay));
}

Error unexpectedTCPMethod(std::string_view method) {
  return errors::New(fmt::format("unexpected TCPMethod: {}", method));
}

Error unknownProtocol(std::string_view protocol) {
  return errors::New(fmt::format("unknown Protocol: {}", text::Quote(protocol)));
}

}  // namespace

// Refuses bad combinations without resolving or sending anything. TCPMethod is looked at only for
// TCP, so a leftover value does not fail a UDP or ICMP request.
Result<void> CheckMethods(const TracerouteParams& params) {
  const std::string_view p = params.Protocol;
  if (p != "udp" && p != "tcp" && p != "icmp") return Fail(unknownProtocol(p));
  const std::string_view m = params.TCPMethod;
  if (p == "tcp" && !m.empty() && m != TCPConfigSYN && m != TCPConfigSACK &&
      m != TCPConfigPreferSACK && m != TCPConfigSYNSocket) {
    return Fail(unexpectedTCPMethod(m));
  }
  if (params.Unprivileged && params.UseWindowsDriver) {
    return Fail(errors::New("--unprivileged probes through ordinary sockets, not the driver"));
  }
  // An empty method is refused here too, because it stands for SYN in performTCPFallback.
  if (params.Unprivileged && p == "tcp" && m != TCPConfigSYNSocket) {
    return Fail(
        errors::New("--unprivileged probes with UDP or ICMP; TCP traces without privileges with "
                    "--tcp-method syn_socket"));
  }
  return {};
}

// Returns a reference to the stored function, so assigning through it replaces the function for
// all later callers in the process. Nothing here locks it: assign only while no other thread uses
// it.
RunOnceFunc& RunTracerouteOnceOp() {
  static RunOnceFunc op = runTracerouteOnce;
  return op;
}

LookupHostFunc& LookupHostOp() {
  static LookupHostFunc op = lookupHostSystem;
  return op;
}

Result<std::vector<IPAddr>> lookupHostSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes have their own text in
    // gai_strerror.
    if (rc == EAI_SYSTEM) return Fail(errors::FromErrno(fmt::format("lookup {}", host)));
    return Fail(errors::New(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
  }
  // Takes ownership only after the error check, and frees the list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  std::vector<IPAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto ap = AddrPort::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Entries that do not convert are skipped, so a successful lookup can still return an empty
    // list; pickAddress turns that into nothing found.
    if (!ap) continue;
    // Drops duplicates but keeps the resolver's order, on which pickAddress relies.
    if (std::find(out.begin(), out.end(), ap->Addr()) == out.end()) out.push_back(ap->Addr());
  }
  return out;
}

// A bracketed target has a port only if "]:" occurs. Otherwise exactly one colon marks a port:
// "h:80" has one, while a bare IPv6 literal has at least two and counts as having none.
bool hasPort(std::string_view target) {
  if (target.starts_with('[')) return target.find("]:") != std::string_view::npos;
  return std::count(target.begin(), target.end(), ':') == 1;
}

// A port in the target wins over defaultPort. The port is checked last, so "h:99999" is looked up
// before it fails as an invalid port.
Result<AddrPort> parseTarget(std::string_view target, int defaultPort, bool wantV6) {
  std::string addrText;
  if (hasPort(target)) {
    addrText = target;
  } else {
    // Brackets are stripped from both ends so that exactly one pair can be put back where needed:
    // with default port 443, "[a:b]" becomes "a:b" and then "[a:b]:443", while "h" becomes
    // "h:443".
    std::string_view bare = target;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    addrText = bare.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", bare, defaultPort)
                                                        : fmt::format("{}:{}", bare, defaultPort);
  }

  auto split = splitHostPort(addrText);
  if (!split) return Fail(errors::Wrapf(split.error(), "invalid address: {}", split.error()));
  const auto& [host, portText] = *split;

  IPAddr addr;
  // A literal skips both the resolver and the family rule, so an IPv6 literal is accepted even
  // when wantV6 is false.
  if (auto literal = IPAddr::Parse(host)) {
    addr = *literal;
  } else {
    auto addrs = LookupHostOp()(host);
    if (!addrs) {
      return Fail(errors::Wrapf(addrs.error(), "failed to resolve host {}: {}", text::Quote(host),
                                addrs.error()));
    }
    auto picked = pickAddress(*addrs, wantV6);
    if (!picked) {
      return Fail(errors::New(fmt::format("failed to resolve host {}: no {} found",
                                          text::Quote(host), wantV6 ? "address" : "IPv4 address")));
    }
    addr = *picked;
  }

  auto port = parsePort(portText);
  // The default port passes through this check as well, so a defaultPort of 0 fails unless the
  // target names its own port.
  if (!port) return Fail(errors::New(fmt::format("invalid port: {}", portText)));
  return AddrPort(addr, *port);
}

// The one timeout bounds both the handshake and the trace. There is no delay parameter because the
// pace is fixed; bytes that do not form an address are an error.
Result<sack::Params> makeSackParams(std::span<const uint8_t> target, uint16_t targetPort,
                                    uint8_t minTTL, uint8_t maxTTL, Duration timeout,
                                    bool useWindowsDriver) {
  auto addr = IPAddr::FromSlice(target);
  if (!addr) return Fail(errors::New("invalid target IP"));
  sack::Params p;
  p.Target = AddrPort(*addr, targetPort);
  p.HandshakeTimeout = timeout;
  p.FinTimeout = kSackFinTimeout;
  p.ParallelParams.MinTTL = minTTL;
  p.ParallelParams.MaxTTL = maxTTL;
  p.ParallelParams.TracerouteTimeout = timeout;
  p.ParallelParams.PollFrequency = kPollFrequency;
  p.ParallelParams.SendDelay = kSackSendDelay;
  p.LoosenICMPSrc = true;
  p.UseWindowsDriver = useWindowsDriver;
  return p;
}

namespace {
// One per fiber (and per thread off fibers).
fiber::Local<std::string_view> tlFallback;
}  // namespace

// Empty except on a fiber that is inside the SYN run of a prefer_sack fallback.
std::string_view CurrentFallback() { return tlFallback.Get(); }

// Only the prefer_sack method can call two of the runners; the other known names call exactly one
// and return its result unchanged. An unknown name is an error and runs nothing.
Result<result::TracerouteRun> performTCPFallback(std::string_view method, const TCPRunFunc& doSyn,
                                                 const TCPRunFunc& doSack,
                                                 const TCPRunFunc& doSynSocket) {
  if (method.empty() || method == TCPConfigSYN) return doSyn();
  if (method == TCPConfigSACK) return doSack();
  if (method == TCPConfigSYNSocket) return doSynSocket();
  if (method == TCPConfigPreferSACK) {
    // The replies of a SACK run that ends as not supported are not the run's (SYN runs
    // again), so nobody is told of them as they come; the run's document tells all.
    auto run = [&] {
      // The lambda bounds this scope, so the SYN run below happens outside it.
      common::ReplyListenerScope quiet(nullptr);
      return doSack();
    }();
    if (run) return run;
    // Only this error type leads to SYN. Any other SACK failure is returned as fatal, so a real
    // fault is not hidden behind a SYN result.
    if (errors::As<sack::NotSupportedError>(run.error()) != nullptr) {
      // The document says only that it traced with SYN (and the text form's heading that it
      // fell back): the log says why.
      log::Infof("prefer_sack: falling back to syn: {}", run.error());
      // Set for exactly as long as doSyn runs and cleared on every way out, exceptions included.
      // It resets to empty, not to an earlier value, so these scopes must not be nested on one
      // fiber.
      struct fallbackScope {
        fallbackScope() { tlFallback.Get() = TCPConfigSYN; }
        ~fallbackScope() { tlFallback.Get() = {}; }
      } during;
      auto syn = doSyn();
      // Only a successful run is marked; a failed SYN run returns its own error.
      if (syn) syn->Fallback = TCPConfigSYN;
      return syn;
    }
    return Fail(errors::Wrapf(run.error(), "SACK traceroute failed fatally, not falling back: {}",
                              run.error()));
  }
  return Fail(unexpectedTCPMethod(method));
}

// Runs exactly the method asked for, with no fallback. Unprivileged matters only to UDP and ICMP,
// ICMPParis only to ICMP and Paris only to the TCP constructor.
Result<result::TracerouteRun> RunMethod(const ContextPtr& ctx, Method method,
                                        const MethodRequest& r) {
  const std::vector<uint8_t> bytes = addrBytes(r.Target.Addr());
  const uint16_t port = r.Target.Port();
  // A lambda, so that the TCP object is built only in the two cases that use it.
  auto newTCP = [&] {
    return tcp::NewTCPv4(bytes, port, r.MinTTL, r.MaxTTL, r.Delay, r.Timeout, r.Paris, r.UseDriver);
  };
  switch (method) {
    case Method::kUDP: {
      udp::UDPv4 u =
          udp::NewUDPv4(bytes, port, r.MinTTL, r.MaxTTL, r.Delay, r.Timeout, r.UseDriver);
      return r.Unprivileged ? u.TracerouteUnprivileged(ctx) : u.Traceroute(ctx);
    }
    case Method::kICMP: {
      icmp::Params ip;
      ip.Target = r.Target.Addr();
      ip.ParallelParams.MinTTL = r.MinTTL;
      ip.ParallelParams.MaxTTL = r.MaxTTL;
      ip.ParallelParams.TracerouteTimeout = r.Timeout;
      ip.ParallelParams.PollFrequency = kPollFrequency;
      ip.ParallelParams.SendDelay = r.Delay;
      ip.UseWindowsDriver = r.UseDriver;
      ip.Paris = r.ICMPParis;
      return r.Unprivileged ? icmp::RunPingTraceroute(ctx, ip) : icmp::RunICMPTraceroute(ctx, ip);
    }
    case Method::kTCPSyn:
      return newTCP().Traceroute(ctx);
    case Method::kTCPSynSocket:
      return newTCP().TracerouteSequentialSocket(ctx);
    case Method::kTCPSack: {
      // r.Delay is left out on purpose: makeSackParams sets its own pace.
      auto sp = makeSackParams(bytes, port, r.MinTTL, r.MaxTTL, r.Timeout, r.UseDriver);
      if (!sp) return Fail(errors::Wrapf(sp.error(), "failed to make sack params: {}", sp.error()));
      return sack::RunSackTraceroute(ctx, *sp);
    }
  }
  // Reached only by a value outside the listed cases. With no default label, compilers can warn
  // when a new enumerator is not handled.
  return Fail(errors::New("unknown method"));
}

Result<result::TracerouteRun> runTracerouteOnce(const ContextPtr& ctx, int destinationPort,
                                                const TracerouteParams& params) {
  const std::string_view protocol = params.Protocol;
  if (protocol != "udp" && protocol != "tcp" && protocol != "icmp") {
    return Fail(unknownProtocol(protocol));
  }
  // ICMP targets are parsed with a port that is then ignored.
  const int defaultPort = protocol == "icmp" ? kICMPParsePort : destinationPort;
  auto target = parseTarget(params.Hostname, defaultPort, params.WantV6);
  if (!target) return Fail(errors::Wrapf(target.error(), "invalid target: {}", target.error()));
  // The casts keep only the low eight bits, so a TTL of 256 would become 0; callers must pass TTLs
  // within 0..255.
  const MethodRequest request{.Target = *target,
                              .MinTTL = static_cast<uint8_t>(params.MinTTL),
                              .MaxTTL = static_cast<uint8_t>(params.MaxTTL),
                              .Delay = delayOf(params),
                              .Timeout = params.Timeout,
                              .Paris = params.TCPSynParisTracerouteMode,
                              .UseDriver = params.UseWindowsDriver,
                              .Unprivileged = params.Unprivileged,
                              .ICMPParis = params.ICMPParis};
  auto run = [&](Method m) { return RunMethod(ctx, m, request); };

  // TCP errors go back as they are, whereas UDP and ICMP errors get a prefix naming the protocol.
  if (protocol == "tcp") {
    return performTCPFallback(
        params.TCPMethod, [&] { return run(Method::kTCPSyn); },
        [&] { return run(Method::kTCPSack); }, [&] { return run(Method::kTCPSynSocket); });
  }
  // The check at the top leaves only UDP and ICMP here, so not UDP means ICMP.
  const bool udp = protocol == "udp";
  auto got = run(udp ? Method::kUDP : Method::kICMP);
  if (!got) {
    return Fail(errors::Wrapf(got.error(), "could not generate {} traceroute results: {}",
                              udp ? "udp" : "icmp", got.error()));
  }
  return got;
}

}  // namespace trelvik::traceroute
