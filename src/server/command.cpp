#include "server/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <vector>

#include "cmd/flags.h"
#include "log/log.h"
#include "packets/driver_source_sink.h"

namespace trelvik::server {
namespace {

constexpr std::string_view kProgram = "trelvik-traceroute-server";

struct serverFlags {
  std::string addr = ":3765";
  std::string logLevel = "info";
  bool windowsDriver = false;
  int64_t maxTracerouteQueries = Limits{}.MaxTracerouteQueries;
  int64_t maxE2eQueries = Limits{}.MaxE2eQueries;
  int64_t maxTimeoutMs = Limits{}.MaxTimeoutMs;
  int64_t maxConnections = Options{}.MaxConnections;
  std::string authTokenFile;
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
    f.Add("auth-token-file", "",
          "File holding a token that every request but /health must present as "
          "\"Authorization: Bearer <token>\"",
          flags.authTokenFile);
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
  if (Result<void> ok = CheckListenAddress(f.addr); !ok) {
    return Fail(
        errors::Wrapf(ok.error(), "invalid value \"{}\" for flag --addr: {}", f.addr, ok.error()));
  }
  return {};
}

// The token in `path`: its content without the line end, printable ASCII without spaces.
// The token itself never appears in an error.
Result<std::string> readToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error cause = errors::FromErrno(errno);
    return Fail(errors::Wrapf(cause, "cannot read auth token file {}: {}", path, cause));
  }
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return Fail(errors::New(fmt::format("auth token file {} is empty", path)));
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; })) {
    return Fail(errors::New(fmt::format(
        "auth token file {}: the token must be one line of printable characters without spaces",
        path)));
  }
  return token;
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
  options.AuthToken = std::move(token);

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

  Result<void> served = env.serve ? env.serve(f.addr, options) : NewServer(options)->Start(f.addr);
  // Serving ends only when listening or accepting fails.
  Error err = served ? errors::New("server stopped") : served.error();
  return fail(env.err, err.Message(), cl.Usage());
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandEnvironment env{
      .out = std::cout, .err = std::cerr, .startDriver = nullptr, .serve = nullptr};
  if (RunCommand(args, env) != 0) std::exit(1);
}

}  // namespace trelvik::server
