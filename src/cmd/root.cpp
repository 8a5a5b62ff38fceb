#include "cmd/root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "cmd/interrupt.h"
#include "cmd/live_text.h"
#include "cmd/progress.h"
#include "cmd/version.h"
#include "log/log.h"
#include "multipath/dot.h"
#include "result/graph_of_runs.h"
#include "multipath/text.h"
#include "packets/driver_source_sink.h"
#include "result/analysis.h"
#include "result/report.h"
#include "result/text.h"

namespace trelvik::cmd {
namespace {

constexpr std::string_view kProgram = "trelvik-traceroute";
constexpr std::string_view kShort = "Multi-protocol trelvik traceroute CLI";

// The root command's flags with their defaults.
struct rootFlags {
  std::string proto = "udp";
  int port = 33434;
  int tracerouteQueries = 3;
  int maxTTL = 30;
  bool verbose = false;
  std::string tcpMethod = "syn";
  bool ipv6 = false;
  int64_t timeoutMs = 3000;
  bool reverseDns = false;
  bool sourcePublicIP = false;
  int e2eQueries = 50;
  bool windowsDriver = false;
  bool unprivileged = false;
  bool icmpParis = false;
  bool multipath = false;
  int multipathBudget = traceroute::kDefaultMultipathBudget;
  bool skipPrivateHops = false;
  std::string format = "json";
  bool analysis = false;
  bool version = false;
  bool icmpExtensions = false;
  bool asn = false;
  std::string asnZone;
};

// The command tree, its flags and its usage texts for one parse.
struct commandLine {
  rootFlags flags;
  std::vector<std::string> targets;
  FlagSet rootFlagSet;
  FlagSet versionFlagSet;
  bool versionCommand = false;  // the "version" command was named
  size_t versionWords = 0;      // words after "version", accepted and ignored
  bool help = false;            // -h or --help was given

  commandLine() {
    FlagSet& f = rootFlagSet;
    f.Add("proto", "P", "Protocol to use (udp, tcp, icmp)", flags.proto);
    f.Add("port", "p", "Destination port", flags.port);
    f.Add("traceroute-queries", "q", "Number of traceroute queries", flags.tracerouteQueries);
    f.Add("max-ttl", "m", "Maximum TTL", flags.maxTTL);
    f.Add("verbose", "v", "verbose", flags.verbose);
    f.Add("tcp-method", "", "Method used to run TCP (syn, sack, prefer_sack, syn_socket)",
          flags.tcpMethod);
    f.Add("ipv6", "", "IPv6", flags.ipv6);
    f.Add("timeout", "", "Timeout (ms)", flags.timeoutMs);
    f.Add("reverse-dns", "", "Enrich IPs with Reverse DNS names", flags.reverseDns);
    f.Add("source-public-ip", "", "Enrich with Source Public IP", flags.sourcePublicIP);
    f.Add("e2e-queries", "Q", "Number of e2e probes queries", flags.e2eQueries);
    f.Add("windows-driver", "", "Use Windows driver for traceroute (Windows only)",
          flags.windowsDriver);
    f.Add("unprivileged", "",
          "Probe without raw sockets (no root or CAP_NET_RAW): ICMP through ping sockets, UDP "
          "through an ordinary socket, TCP with --tcp-method syn_socket",
          flags.unprivileged);
    f.Add("icmp-paris", "",
          "ICMP: keep one ICMP checksum for every probe of a run, so that load balancers "
          "hashing it keep the run on one path",
          flags.icmpParis);
    f.Add("multipath", "",
          "Also discover every branch of a load-balanced path (multipath detection, probing "
          "many flows) into the document's \"multipath\" member",
          flags.multipath);
    f.Add("multipath-budget", "", "Most probes the multipath discovery sends",
          flags.multipathBudget);
    f.Add("skip-private-hops", "", "Skip private hops", flags.skipPrivateHops);
    f.Add("format", "", "Output format (json, text, report, dot)", flags.format);
    f.Add("analysis", "",
          "Add the reading of the path (true distance, loss, NAT, asymmetric return) to the JSON "
          "document; text and report always show it",
          flags.analysis);
    f.Add("version", "", "Print the version information", flags.version);
    f.Add("icmp-extensions", "",
          "Show what each hop's ICMP extensions say (MPLS labels, interface, MTU)",
          flags.icmpExtensions);
    f.Add("asn", "", "Add the origin AS number of each public hop address (DNS TXT lookups)",
          flags.asn);
    f.Add("asn-zone", "", "DNS zone of the AS lookups (empty: asn.cymru.com)", flags.asnZone);
    f.AddHelp(kProgram);
    versionFlagSet.AddHelp("version");
  }

  // Reads the words after the program's name: the flags of the command named so far, the
  // word "version" (once) naming that command, every other word a target ("--" ends the
  // flags). The version command accepts and ignores every word of its own but --help.
  Result<void> Parse(std::span<const std::string> args) {
    bool flagsEnded = false;
    for (size_t i = 1; i < args.size();) {
      const std::string& word = args[i];
      if (!flagsEnded && word == "--") {
        flagsEnded = true;
        ++i;
      } else if (!flagsEnded && word.size() > 1 && word.front() == '-') {
        auto step = (versionCommand ? versionFlagSet : rootFlagSet).Read(args, i);
        if (!step) {
          if (!versionCommand) return Fail(step.error());
          ++versionWords;  // not one of its flags: ignored
          ++i;
          continue;
        }
        help = help || step->help;
        i += step->used;
      } else if (!versionCommand && !flagsEnded && word == "version") {
        versionCommand = true;
        ++i;
      } else {
        if (versionCommand) {
          ++versionWords;
        } else {
          targets.push_back(word);
        }
        ++i;
      }
    }
    return {};
  }

  std::string RootUsage() const {
    return fmt::format(
        "Usage:\n  {0} [target] [flags]\n  {0} [command]\n\nAvailable Commands:\n"
        "  version     Print the version information\n\n{1}\n"
        "Use \"{0} [command] --help\" for more information about a command.\n",
        kProgram, rootFlagSet.Text());
  }

  std::string VersionUsage() const {
    return fmt::format("Usage:\n  {} version [flags]\n\n{}", kProgram, versionFlagSet.Text());
  }
};

// The most milliseconds whose nanoseconds a duration can hold.
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int64_t>::max() / 1'000'000;

// Refuses the values no request can be right with, before anything runs: the drivers
// narrow TTLs to 8 bits (257 would trace TTL 1 only), a timeout beyond the nanosecond
// range would wrap, counts below zero and ports outside 1..65535 mean nothing. Worded as
// the parser words a value it cannot read.
Result<void> checkRanges(const rootFlags& f) {
  struct range {
    std::string_view flag;
    int64_t value, min, max;
  };
  const range ranges[] = {
      {"-p, --port", f.port, 1, 65535},
      {"-q, --traceroute-queries", f.tracerouteQueries, 0, std::numeric_limits<int>::max()},
      {"-m, --max-ttl", f.maxTTL, 1, 255},
      {"--timeout", f.timeoutMs, 0, kMaxTimeoutMs},
      {"-Q, --e2e-queries", f.e2eQueries, 0, std::numeric_limits<int>::max()},
      {"--multipath-budget", f.multipathBudget, 1, traceroute::kMaxMultipathBudget},
  };
  for (const range& r : ranges) {
    if (r.value >= r.min && r.value <= r.max) continue;
    std::string why = r.max == std::numeric_limits<int>::max()
                          ? fmt::format("must be {} or more", r.min)
                          : fmt::format("must be from {} to {}", r.min, r.max);
    if (r.flag == "--timeout") why += " milliseconds";
    return Fail(errors::New(
        fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", r.value, r.flag, why)));
  }
  return {};
}

// Refuses a method this platform can only run with a flag the user left out: SACK probes
// are sent and their answers captured inside the connection through the filter driver
// (the raw sockets cannot see the connection's segments, which the system's stack takes),
// so "sack" without --windows-driver would fail in every run and probe alike.
Result<void> checkMethod(const rootFlags& f) {
  if (f.proto == "tcp" && f.tcpMethod == "sack" && !f.windowsDriver) {
    return Fail(errors::New(
        "--tcp-method sack needs --windows-driver on this platform: add --windows-driver, or "
        "use --tcp-method prefer_sack to fall back to syn"));
  }
  return {};
}

// The output forms of --format. A request's document is printed in one of them.
enum class outputForm { json, text, report, dot };

Result<outputForm> parseForm(std::string_view name) {
  if (name == "json") return outputForm::json;
  if (name == "text") return outputForm::text;
  if (name == "report") return outputForm::report;
  if (name == "dot") return outputForm::dot;
  return Fail(errors::New(fmt::format(
      "invalid argument \"{}\" for \"--format\" flag: must be json, text, report or dot", name)));
}

traceroute::TracerouteParams paramsFromFlags(const rootFlags& f, const std::string& target) {
  traceroute::TracerouteParams p;
  p.Hostname = target;
  p.Port = f.port;
  p.Protocol = f.proto;
  p.MinTTL = 1;
  p.MaxTTL = f.maxTTL;
  p.Delay = 50;
  p.Timeout = std::chrono::milliseconds(f.timeoutMs);  // in range: checkRanges
  p.TCPMethod = f.tcpMethod;
  p.WantV6 = f.ipv6;
  p.TCPSynParisTracerouteMode = false;
  p.ReverseDns = f.reverseDns;
  p.CollectSourcePublicIP = f.sourcePublicIP;
  p.TracerouteQueries = f.tracerouteQueries;
  p.E2eQueries = f.e2eQueries;
  p.UseWindowsDriver = f.windowsDriver;
  p.Unprivileged = f.unprivileged;
  p.ICMPParis = f.icmpParis;
  p.Multipath = f.multipath;
  p.MultipathBudget = f.multipathBudget;
  p.SkipPrivateHops = f.skipPrivateHops;
  p.ASN = f.asn;
  p.ASNZone = f.asnZone;
  return p;
}

// The failure of a request that the user interrupted; the runs' own errors are its cause.
class interruptedError : public Error::Node {
 public:
  explicit interruptedError(Error cause)
      : Error::Node("failed to run traceroute: interrupted", {std::move(cause)}) {}
};

// Routes log lines through the progress line while it is shown, so that each line is
// written whole above it instead of running into it; restores standard error after.
class logAboveProgress {
 public:
  explicit logAboveProgress(ProgressLine& p) {
    log::SetWriter([&p](std::string_view line) { p.Print(line); });
  }
  logAboveProgress(const logAboveProgress&) = delete;
  logAboveProgress& operator=(const logAboveProgress&) = delete;
  ~logAboveProgress() { log::SetWriter(nullptr); }
};

// The root command's run operation; the text still to print on success (ending in a
// newline, or empty), in the chosen form. The text form may have printed part of it already.
Result<std::string> runRoot(const rootFlags& flags, const std::string& target,
                            const Environment& env) {
  if (auto ok = checkRanges(flags); !ok) return Fail(ok.error());
  if (auto ok = checkMethod(flags); !ok) return Fail(ok.error());
  const Result<outputForm> form = parseForm(flags.format);
  if (!form) return Fail(form.error());
  const ContextPtr ctx = env.interruptible ? env.interruptible() : Background();
  if (flags.verbose) log::SetLogLevel(log::LogLevel::Trace);
  traceroute::TracerouteParams params = paramsFromFlags(flags, target);
  if (flags.windowsDriver) {
    Result<void> started = env.startDriver ? env.startDriver() : packets::StartDriver();
    if (!started) {
      return Fail(errors::Wrapf(started.error(), "failed to start driver: {}", started.error()));
    }
  }
  const result::TextOptions textOptions{.Color = env.color, .ICMPExtensions = flags.icmpExtensions};
  // Names, AS numbers and the public address come after the runs and would change lines already
  // printed: such requests print their text at the end.
  const bool live =
      *form == outputForm::text && !flags.reverseDns && !flags.sourcePublicIP && !flags.asn;
  // On a terminal that shows the text as it comes, the progress line goes there, below it.
  Output* progressOut = live && env.outIsTerminal ? &env.out
                        : env.errIsTerminal       ? &env.err
                                                  : nullptr;
  std::optional<ProgressLine> progress;
  std::optional<logAboveProgress> logRoute;
  std::optional<LiveText> liveOut;
  if (progressOut != nullptr) {
    // The totals are known before anything finishes.
    progress.emplace(*progressOut,
                     traceroute::ProgressEvent{.RunsDone = 0,
                                               .RunsTotal = std::max(params.TracerouteQueries, 0),
                                               .E2eDone = 0,
                                               .E2eTotal = std::max(params.E2eQueries, 0)});
    if (flags.verbose && progressOut == &env.err) logRoute.emplace(*progress);
  }
  if (live) {
    liveOut.emplace(env.out, progressOut == &env.out ? &*progress : nullptr, params, textOptions);
  }
  traceroute::ProgressFunc report;
  if (progress || liveOut) {
    report = [&progress, &liveOut](const traceroute::ProgressEvent& ev) {
      if (progress && ev.Reply == nullptr) progress->Update(ev);  // it counts ends only
      if (liveOut) liveOut->OnEvent(ev);
    };
  }
  Result<result::Results> results = [&]() -> Result<result::Results> {
    if (env.run) return env.run(ctx, params, report);
    std::unique_ptr<traceroute::Traceroute> tr = traceroute::NewTraceroute();
    return tr->RunTraceroute(ctx, params, report);
  }();
  logRoute.reset();
  if (progress) progress->Finish();  // the line is gone before anything else is printed
  if (!results && ctx->Done()) {
    // What had settled stays on the screen; whatever the runs reported, they stopped because
    // the user asked them to.
    if (liveOut) liveOut->PrintFinished();
    return Fail(Error(std::make_shared<const interruptedError>(results.error())));
  }
  if (!results) {
    return Fail(errors::Wrapf(results.error(), "failed to run traceroute: {}", results.error()));
  }
  switch (*form) {
    case outputForm::text: {
      std::string text = result::FormatFindings(result::Analyze(*results));
      // A multipath discovery's graph follows the runs' lines.
      if (const multipath::Graph* g = result::DocumentGraph(*results)) {
        text += "\n" + multipath::TextGraph(*g);
      }
      if (liveOut && liveOut->Printed()) return result::TextEndToEnd(*results, textOptions) + text;
      return result::ToText(*results, textOptions) + text;
    }
    case outputForm::dot:
      return multipath::Dot(
          result::GraphOf(*results),
          fmt::format("{} to {}", results->Protocol, results->Destination.Hostname));
    case outputForm::report:
      return result::ToReport(*results, {.Analysis = true, .ICMPExtensions = flags.icmpExtensions});
    case outputForm::json:
      break;
  }
  const result::JSONOptions jsonOptions{.Indent = true, .ICMPExtensions = flags.icmpExtensions};
  Result<std::string> json =
      flags.analysis ? result::ToJSONWithAnalysis(*results, jsonOptions, result::Analyze(*results))
                     : result::ToJSON(*results, jsonOptions);
  if (!json) {
    return Fail(errors::Wrapf(json.error(), "JSON marshalling failed: {}", json.error()));
  }
  return *json + "\n";
}

// "Error: <text>" and the usage text, the way every failing command ends.
int fail(Output& err, std::string_view message, std::string_view usage) {
  err << "Error: " << message << "\n" << usage << "\n";
  err.Flush();
  return 1;
}

}  // namespace

int Run(std::span<const std::string> args, const Environment& env) {
  commandLine cl;
  if (auto parsed = cl.Parse(args); !parsed) {
    return fail(env.err, parsed.error().Message(), cl.RootUsage());
  }
  if (cl.help) {
    env.out << (cl.versionCommand ? "Print the version information" : kShort) << "\n\n"
            << (cl.versionCommand ? cl.VersionUsage() : cl.RootUsage());
    env.out.Flush();
    return 0;
  }

  if (cl.flags.version) {
    env.out << VersionLine() << "\n";
    env.out.Flush();
    return 0;
  }
  if (cl.versionCommand) {
    if (!cl.targets.empty()) {
      // "trelvik-traceroute host version": the word after a target is another target.
      size_t received = cl.targets.size() + 1 + cl.versionWords;
      return fail(env.err, fmt::format("accepts 1 arg(s), received {}", received), cl.RootUsage());
    }
    env.out << VersionLine() << "\n";
    env.out.Flush();
    return 0;
  }
  if (cl.targets.size() != 1) {
    return fail(env.err, fmt::format("accepts 1 arg(s), received {}", cl.targets.size()),
                cl.RootUsage());
  }
  Result<std::string> output = runRoot(cl.flags, cl.targets.front(), env);
  if (!output && errors::As<interruptedError>(output.error()) != nullptr) {
    // Not a usage error: the message alone.
    env.err << "Error: " << output.error().Message() << "\n";
    env.err.Flush();
    return kInterruptedStatus;
  }
  if (!output) return fail(env.err, output.error().Message(), cl.RootUsage());
  env.out << *output;
  env.out.Flush();
  return 0;
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  // Anyone who sets NO_COLOR to a non-empty value wants no colour anywhere.
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor == '\0') noColor = nullptr;
  {
    // Started when a request is about to run. Without it (no signal descriptor or thread) an
    // interruption ends the program the default way, as it always could.
    std::unique_ptr<InterruptWatch> watch;
    StdioOutput out(stdout);
    StdioOutput err(stderr);
    Environment env{.out = out,
                    .err = err,
                    .errIsTerminal = isatty(STDERR_FILENO) == 1,
                    .outIsTerminal = isatty(STDOUT_FILENO) == 1,
                    .color = isatty(STDOUT_FILENO) == 1 && noColor == nullptr,
                    .startDriver = nullptr,
                    .run = nullptr,
                    .interruptible = [&watch]() -> ContextPtr {
                      auto started = InterruptWatch::Start();
                      if (!started) return Background();
                      watch = std::move(*started);
                      return watch->ctx();
                    }};
    status = Run(args, env);
  }
  if (status != 0) std::exit(status);
}

}  // namespace trelvik::cmd
