#include "server/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <vector>

#include "base/fd.h"
#include "cmd/flags.h"
#include "log/log.h"
#include "packets/driver_source_sink.h"

namespace trelvik::server {
namespace {

constexpr std::string_view kProgram = "trelvik-traceroute-server";
// The default shutdown bound: the longest per-probe wait a request may ask for
// (--max-timeout) and this margin, at most kShutdownCeiling.
constexpr int64_t kShutdownMarginMs = 5000;
constexpr int64_t kShutdownCeilingMs = 30000;

struct serverFlags {
  std::string addr = ":3765";
  std::string logLevel = "info";
  bool windowsDriver = false;
  int64_t maxTracerouteQueries = Limits{}.MaxTracerouteQueries;
  int64_t maxE2eQueries = Limits{}.MaxE2eQueries;
  int64_t maxTimeoutMs = Limits{}.MaxTimeoutMs;
  int64_t maxConnections = Options{}.MaxConnections;
  int64_t maxConnectionsPerClient = Options{}.MaxConnectionsPerClient;
  // 0: the default, --max-timeout plus kShutdownMargin, at most kShutdownCeiling.
  int64_t shutdownTimeoutMs = 0;
  std::string authTokenFile;
  std::string asnZone;
};

// The server's flags and the usage text that lists them, for one parse. The flags' values
// point into `flags`: not copied or moved.
struct commandLine {
  serverFlags flags;
  cmd::FlagSet flagSet;
  bool help = false;  // -h or --help was given

  commandLine() {
    cmd::FlagSet& f = flagSet;
    f.Add("addr", "a", "HTTP server address to listen on", flags.addr);
    f.Add("log-level", "l", "Log level (error, warn, info, debug, trace)", flags.logLevel);
    f.Add("windows-driver", "", "Use Windows driver for traceroute (Windows only)",
          flags.windowsDriver);
    f.Add("max-traceroute-queries", "", "Largest traceroute-queries a request may ask for",
          flags.maxTracerouteQueries);
    f.Add("max-e2e-queries", "", "Largest e2e-queries a request may ask for", flags.maxE2eQueries);
    f.Add("max-timeout", "", "Largest timeout (ms) a request may ask for", flags.maxTimeoutMs);
    f.Add("max-connections", "",
          "Connections served at the same time; a connection beyond them is answered 503",
          flags.maxConnections);
    f.Add("max-connections-per-client", "",
          "Connections one client address may have open; a connection beyond them is "
          "answered 503",
          flags.maxConnectionsPerClient);
    f.Add("shutdown-timeout", "",
          "Time (ms) requests in progress get to finish on SIGTERM or SIGINT (0: "
          "--max-timeout plus 5 s, at most 30 s)",
          flags.shutdownTimeoutMs);
    f.Add("auth-token-file", "",
          "File holding a token that every request but /health must present as "
          "\"Authorization: Bearer <token>\"",
          flags.authTokenFile);
    f.Add("asn-zone", "",
          "DNS zone of the AS lookups requests ask for with asn=true (empty: asn.cymru.com)",
          flags.asnZone);
    f.AddHelp(kProgram);
  }
  commandLine(const commandLine&) = delete;
  commandLine& operator=(const commandLine&) = delete;

  // Reads the words after the program's name: flags until "--"; other words are accepted
  // and ignored.
  Result<void> Parse(std::span<const std::string> args) {
    for (size_t i = 1; i < args.size();) {
      const std::string& word = args[i];
      if (word == "--") break;
      if (word.size() < 2 || word.front() != '-') {
        ++i;
        continue;
      }
      Result<cmd::FlagSet::Step> step = flagSet.Read(args, i);
      if (!step) return Fail(step.error());
      help = help || step->help;
      i += step->used;
    }
    return {};
  }

  std::string Usage() const {
    return fmt::format("Usage:\n  {} [flags]\n\n{}", kProgram, flagSet.Text());
  }
};

// Every limit is at least 1 and the listen address parses; the first that does not is
// the error.
Result<void> checkFlags(const serverFlags& f) {
  const std::pair<std::string_view, int64_t> limits[] = {
      {"max-traceroute-queries", f.maxTracerouteQueries},
      {"max-e2e-queries", f.maxE2eQueries},
      {"max-timeout", f.maxTimeoutMs},
      {"max-connections", f.maxConnections},
      {"max-connections-per-client", f.maxConnectionsPerClient},
  };
  for (const auto& [name, value] : limits) {
    if (value < 1) {
      return Fail(errors::New(
          fmt::format("invalid value {} for flag --{}: must be at least 1", value, name)));
    }
  }
  if (f.maxConnections > 100000) {
    return Fail(errors::New(fmt::format(
        "invalid value {} for flag --max-connections: must be at most 100000", f.maxConnections)));
  }
  if (f.maxConnectionsPerClient > 100000) {
    return Fail(errors::New(fmt::format(
        "invalid value {} for flag --max-connections-per-client: must be at most 100000",
        f.maxConnectionsPerClient)));
  }
  if (f.shutdownTimeoutMs < 0 || f.shutdownTimeoutMs > 3'600'000) {
    return Fail(errors::New(
        fmt::format("invalid value {} for flag --shutdown-timeout: must be from 0 to 3600000",
                    f.shutdownTimeoutMs)));
  }
  if (Result<void> ok = CheckListenAddress(f.addr); !ok) {
    return Fail(
        errors::Wrapf(ok.error(), "invalid value \"{}\" for flag --addr: {}", f.addr, ok.error()));
  }
  return {};
}

// The largest token file read: a token is a line, and a larger file is not one.
constexpr off_t kMaxTokenFile = 4096;

// The token in `path`: its content without the line end, printable ASCII without spaces.
// The file must be a regular file (a directory, FIFO or device is an error, never a wait);
// it is opened without waiting. The token itself never appears in an error.
Result<std::string> readToken(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    Error cause = errors::FromErrno(errno);
    return Fail(errors::Wrapf(cause, "cannot read auth token file {}: {}", path, cause));
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    Error cause = errors::FromErrno(errno);
    return Fail(errors::Wrapf(cause, "cannot read auth token file {}: {}", path, cause));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(errors::New(fmt::format("auth token file {} is a directory", path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(errors::New(fmt::format("auth token file {} is not a regular file", path)));
  }
  if (st.st_size > kMaxTokenFile) {
    return Fail(errors::New(
        fmt::format("auth token file {} is larger than {} bytes", path, kMaxTokenFile)));
  }
  std::string token;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error cause = errors::FromErrno(errno);
      return Fail(errors::Wrapf(cause, "cannot read auth token file {}: {}", path, cause));
    }
    if (n == 0) break;
    token.append(buf, static_cast<size_t>(n));
    if (token.size() > static_cast<size_t>(kMaxTokenFile)) {
      return Fail(errors::New(
          fmt::format("auth token file {} is larger than {} bytes", path, kMaxTokenFile)));
    }
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return Fail(errors::New(fmt::format("auth token file {} is empty", path)));
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; })) {
    return Fail(errors::New(fmt::format(
        "auth token file {}: the token must be one line of printable characters without spaces",
        path)));
  }
  return token;
}

// The program's serving: the shutdown signals blocked before any thread starts (the
// traceroute's own included), then NewServer serving on `addr` until one comes.
Result<void> serve(std::string_view addr, const Options& options) {
  BlockShutdownSignals();
  std::unique_ptr<Server> server = NewServer(options);
  Result<int> bound = server->Bind(addr);
  if (!bound) return Fail(bound.error());
  return ServeUntilSignal(*server, options.ShutdownTimeout);
}

int fail(std::ostream& err, std::string_view message, std::string_view usage) {
  err << "Error: " << message << "\n" << usage << "\n";
  err.flush();
  return 1;
}

}  // namespace

int RunCommand(std::span<const std::string> args, const CommandEnvironment& env) {
  commandLine cl;
  if (Result<void> parsed = cl.Parse(args); !parsed) {
    return fail(env.err, parsed.error().Message(), cl.Usage());
  }
  if (cl.help) {
    env.out << "HTTP server that provides traceroute functionality via REST API endpoints\n\n"
            << cl.Usage();
    env.out.flush();
    return 0;
  }
  const serverFlags& f = cl.flags;

  Result<log::LogLevel> level = log::ParseLogLevel(f.logLevel);
  if (!level) return fail(env.err, level.error().Message(), cl.Usage());
  log::SetLogLevel(*level);
  if (Result<void> ok = checkFlags(f); !ok) return fail(env.err, ok.error().Message(), cl.Usage());
  std::string token;
  if (!f.authTokenFile.empty()) {
    Result<std::string> read = readToken(f.authTokenFile);
    if (!read) return fail(env.err, read.error().Message(), cl.Usage());
    token = std::move(*read);
  }

  if (f.windowsDriver) {
    Result<void> started = env.startDriver ? env.startDriver() : packets::StartDriver();
    if (!started) {
      Error err = errors::Wrapf(started.error(), "failed to start driver: {}", started.error());
      return fail(env.err, err.Message(), cl.Usage());
    }
    log::Output("Windows driver initialized");
  }

  Options options;
  options.RequestLimits = Limits{.MaxTracerouteQueries = f.maxTracerouteQueries,
                                 .MaxE2eQueries = f.maxE2eQueries,
                                 .MaxTimeoutMs = f.maxTimeoutMs};
  options.MaxConnections = static_cast<int>(f.maxConnections);
  options.MaxConnectionsPerClient = static_cast<int>(f.maxConnectionsPerClient);
  options.ShutdownTimeout = std::chrono::milliseconds(
      f.shutdownTimeoutMs > 0 ? f.shutdownTimeoutMs
                              : std::min(f.maxTimeoutMs + kShutdownMarginMs, kShutdownCeilingMs));
  options.AuthToken = std::move(token);
  options.ASNZone = f.asnZone;

  log::Output(fmt::format("Starting traceroute HTTP server on {}", f.addr));
  log::Output(fmt::format("Log level set to: {}", f.logLevel));
  log::Output(fmt::format(
      "Request limits: traceroute-queries {}, e2e-queries {}, timeout {} ms; {} connections",
      f.maxTracerouteQueries, f.maxE2eQueries, f.maxTimeoutMs, f.maxConnections));
  if (!options.AuthToken.empty()) {
    log::Output(fmt::format("Requests other than /health need the token from {}", f.authTokenFile));
  }
  log::Output(
      "Example usage: curl "
      "http://localhost:3765/traceroute?target=example.com&protocol=tcp&port=443");

  Result<void> served = env.serve ? env.serve(f.addr, options) : serve(f.addr, options);
  // Serving ends when listening or accepting fails, or after a graceful shutdown.
  if (served) return 0;
  return fail(env.err, served.error().Message(), cl.Usage());
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandEnvironment env{
      .out = std::cout, .err = std::cerr, .startDriver = nullptr, .serve = nullptr};
  // After a help request the status is 0 and control returns to the caller instead of ending the
  // process here.
  if (RunCommand(args, env) != 0) std::exit(1);
}

}  // namespace trelvik::server
