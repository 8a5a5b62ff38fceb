#include "cmd/root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "cmd/interrupt.h"
#include "cmd/progress.h"
#include "cmd/version.h"
#include "log/log.h"
#include "packets/driver_source_sink.h"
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
  bool skipPrivateHops = false;
  std::string format = "json";
  bool version = false;
};

// One line of a usage text's flag list.
struct flagDoc {
  std::string names;  // "-P, --proto string" or "    --ipv6"
  std::string help;   // help text with its default
};

// The flags of one command, registered with the parser and remembered for the usage text
// in registration order.
class flagSet {
 public:
  explicit flagSet(CLI::App& app) : app_(app) {}

  template <typename T>
  void Add(std::string_view name, std::string_view shortName, std::string_view help, T& value) {
    std::string spec =
        shortName.empty() ? fmt::format("--{}", name) : fmt::format("-{},--{}", shortName, name);
    std::string names = shortName.empty() ? fmt::format("    --{}", name)
                                          : fmt::format("-{}, --{}", shortName, name);
    std::string text(help);
    if constexpr (std::is_same_v<T, bool>) {
      app_.add_flag(spec, value, std::string(help));
      if (value) text += " (default true)";
    } else {
      app_.add_option(spec, value, std::string(help));
      if constexpr (std::is_same_v<T, std::string>) {
        names += " string";
        if (!value.empty()) text += fmt::format(" (default \"{}\")", value);
      } else {
        names += " int";
        if (value != 0) text += fmt::format(" (default {})", value);
      }
    }
    docs_.push_back({std::move(names), std::move(text)});
  }

  void AddHelp(std::string_view commandName) {
    app_.set_help_flag("-h,--help", fmt::format("help for {}", commandName));
    docs_.push_back({"-h, --help", fmt::format("help for {}", commandName)});
  }

  // "Flags:" and one aligned line per flag.
  std::string Text() const {
    size_t width = 0;
    for (const flagDoc& d : docs_) width = std::max(width, d.names.size());
    std::string out = "Flags:\n";
    for (const flagDoc& d : docs_) {
      out += fmt::format("  {:<{}}   {}\n", d.names, width, d.help);
    }
    return out;
  }

 private:
  CLI::App& app_;
  std::vector<flagDoc> docs_;
};

// The command tree, its flags and its usage texts for one parse.
struct commandLine {
  CLI::App app{std::string(kShort), std::string(kProgram)};
  CLI::App* version = nullptr;
  rootFlags flags;
  std::vector<std::string> targets;
  flagSet rootFlagSet{app};
  std::unique_ptr<flagSet> versionFlagSet;

  commandLine() {
    flagSet& f = rootFlagSet;
    f.Add("proto", "P", "Protocol to use (udp, tcp, icmp)", flags.proto);
    f.Add("port", "p", "Destination port", flags.port);
    f.Add("traceroute-queries", "q", "Number of traceroute queries", flags.tracerouteQueries);
    f.Add("max-ttl", "m", "Maximum TTL", flags.maxTTL);
    f.Add("verbose", "v", "verbose", flags.verbose);
    f.Add("tcp-method", "", "Method used to run TCP (syn, sack, prefer_sack)", flags.tcpMethod);
    f.Add("ipv6", "", "IPv6", flags.ipv6);
    f.Add("timeout", "", "Timeout (ms)", flags.timeoutMs);
    f.Add("reverse-dns", "", "Enrich IPs with Reverse DNS names", flags.reverseDns);
    f.Add("source-public-ip", "", "Enrich with Source Public IP", flags.sourcePublicIP);
    f.Add("e2e-queries", "Q", "Number of e2e probes queries", flags.e2eQueries);
    f.Add("windows-driver", "", "Use Windows driver for traceroute (Windows only)",
          flags.windowsDriver);
    f.Add("skip-private-hops", "", "Skip private hops", flags.skipPrivateHops);
    f.Add("format", "", "Output format (json, text)", flags.format);
    f.Add("version", "", "Print the version information", flags.version);
    f.AddHelp(kProgram);
    // Every positional word lands here; the run checks the count itself so that the
    // message names what it expected and what it got.
    app.add_option("target", targets)->expected(0, -1);

    version = app.add_subcommand("version", "Print the version information");
    version->allow_extras();  // arguments of "version" are accepted and ignored
    versionFlagSet = std::make_unique<flagSet>(*version);
    versionFlagSet->AddHelp("version");
  }

  std::string RootUsage() const {
    return fmt::format(
        "Usage:\n  {0} [target] [flags]\n  {0} [command]\n\nAvailable Commands:\n"
        "  version     Print the version information\n\n{1}\n"
        "Use \"{0} [command] --help\" for more information about a command.\n",
        kProgram, rootFlagSet.Text());
  }

  std::string VersionUsage() const {
    return fmt::format("Usage:\n  {} version [flags]\n\n{}", kProgram, versionFlagSet->Text());
  }
};

// Timeout in milliseconds as a duration; values beyond the nanosecond range saturate.
Duration timeoutFromMs(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kMax) return Duration::max();
  if (ms < -kMax) return Duration::min();
  return std::chrono::milliseconds(ms);
}

traceroute::TracerouteParams paramsFromFlags(const rootFlags& f, const std::string& target) {
  traceroute::TracerouteParams p;
  p.Hostname = target;
  p.Port = f.port;
  p.Protocol = f.proto;
  p.MinTTL = 1;
  p.MaxTTL = f.maxTTL;
  p.Delay = 50;
  p.Timeout = timeoutFromMs(f.timeoutMs);
  p.TCPMethod = f.tcpMethod;
  p.WantV6 = f.ipv6;
  p.TCPSynParisTracerouteMode = false;
  p.ReverseDns = f.reverseDns;
  p.CollectSourcePublicIP = f.sourcePublicIP;
  p.TracerouteQueries = f.tracerouteQueries;
  p.E2eQueries = f.e2eQueries;
  p.UseWindowsDriver = f.windowsDriver;
  p.SkipPrivateHops = f.skipPrivateHops;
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

// The root command's run operation; the document to print on success, in the chosen form.
Result<std::string> runRoot(const rootFlags& flags, const std::string& target,
                            const Environment& env) {
  if (flags.format != "json" && flags.format != "text") {
    return Fail(errors::New(fmt::format(
        "invalid argument \"{}\" for \"--format\" flag: must be json or text", flags.format)));
  }
  const ContextPtr ctx = env.interruptible ? env.interruptible() : Background();
  if (flags.verbose) log::SetLogLevel(log::LogLevel::Trace);
  traceroute::TracerouteParams params = paramsFromFlags(flags, target);
  if (flags.windowsDriver) {
    Result<void> started = env.startDriver ? env.startDriver() : packets::StartDriver();
    if (!started) {
      return Fail(errors::Wrapf(started.error(), "failed to start driver: {}", started.error()));
    }
  }
  std::optional<ProgressLine> progress;
  std::optional<logAboveProgress> logRoute;
  traceroute::ProgressFunc report;
  if (env.errIsTerminal) {
    // The totals are known before anything finishes.
    progress.emplace(env.err,
                     traceroute::ProgressEvent{.RunsDone = 0,
                                               .RunsTotal = std::max(params.TracerouteQueries, 0),
                                               .E2eDone = 0,
                                               .E2eTotal = std::max(params.E2eQueries, 0)});
    report = [&progress](const traceroute::ProgressEvent& ev) { progress->Update(ev); };
    if (flags.verbose) logRoute.emplace(*progress);
  }
  Result<result::Results> results = [&]() -> Result<result::Results> {
    if (env.run) return env.run(ctx, params, report);
    std::unique_ptr<traceroute::Traceroute> tr = traceroute::NewTraceroute();
    return tr->RunTraceroute(ctx, params, report);
  }();
  logRoute.reset();
  if (progress) progress->Finish();  // the line is gone before anything else is printed
  if (!results && ctx->Done()) {
    // Whatever the runs reported, they stopped because the user asked them to.
    return Fail(Error(std::make_shared<const interruptedError>(results.error())));
  }
  if (!results) {
    return Fail(errors::Wrapf(results.error(), "failed to run traceroute: {}", results.error()));
  }
  if (flags.format == "text") {
    std::string text = result::ToText(*results, {.Color = env.color});
    text.pop_back();  // the caller ends the output with its newline
    return text;
  }
  Result<std::string> json = result::ToJSON(*results, /*indent=*/true);
  if (!json) {
    return Fail(errors::Wrapf(json.error(), "JSON marshalling failed: {}", json.error()));
  }
  return std::move(*json);
}

// "Error: <text>" and the usage text, the way every failing command ends.
int fail(std::ostream& err, std::string_view message, std::string_view usage) {
  err << "Error: " << message << "\n" << usage << "\n";
  err.flush();
  return 1;
}

}  // namespace

int Run(std::span<const std::string> args, const Environment& env) {
  commandLine cl;
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(args.empty() ? kProgram.data() : args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());

  try {
    cl.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    bool forVersion = cl.version->parsed();
    env.out << (forVersion ? "Print the version information" : kShort) << "\n\n"
            << (forVersion ? cl.VersionUsage() : cl.RootUsage());
    env.out.flush();
    return 0;
  } catch (const CLI::ExtrasError& e) {
    std::vector<std::string> rest = cl.app.remaining();
    std::string message = e.what();
    if (!rest.empty() && rest.front().starts_with("-")) message = "unknown flag: " + rest.front();
    return fail(env.err, message, cl.version->parsed() ? cl.VersionUsage() : cl.RootUsage());
  } catch (const CLI::Error& e) {
    return fail(env.err, e.what(), cl.version->parsed() ? cl.VersionUsage() : cl.RootUsage());
  }

  if (cl.flags.version) {
    env.out << VersionLine() << "\n";
    env.out.flush();
    return 0;
  }
  if (cl.version->parsed()) {
    if (!cl.targets.empty()) {
      // "trelvik-traceroute host version": the word after a target is another target.
      size_t received = cl.targets.size() + 1 + cl.version->remaining().size();
      return fail(env.err, fmt::format("accepts 1 arg(s), received {}", received), cl.RootUsage());
    }
    env.out << VersionLine() << "\n";
    env.out.flush();
    return 0;
  }
  if (cl.targets.size() != 1) {
    return fail(env.err, fmt::format("accepts 1 arg(s), received {}", cl.targets.size()),
                cl.RootUsage());
  }
  Result<std::string> json = runRoot(cl.flags, cl.targets.front(), env);
  if (!json && errors::As<interruptedError>(json.error()) != nullptr) {
    // Not a usage error: the message alone.
    env.err << "Error: " << json.error().Message() << "\n";
    env.err.flush();
    return kInterruptedStatus;
  }
  if (!json) return fail(env.err, json.error().Message(), cl.RootUsage());
  env.out << *json << "\n";
  env.out.flush();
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
    Environment env{.out = std::cout,
                    .err = std::cerr,
                    .errIsTerminal = isatty(STDERR_FILENO) == 1,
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
