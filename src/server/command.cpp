/*
 * Turns a command line into a running traceroute server. Each flag is registered once, and that
 * one registration feeds both the parser and the usage text, so the two stay in step. RunCommand
 * parses, applies the log level, checks the values, reads the token and optionally starts the
 * driver, in that order, before it hands the address and options to the blocking serve call. A
 * step that fails ends the run through one helper that prints the error with the usage text and
 * yields status 1; only a help request yields 0.
 */
#include "server/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <vector>

#include "log/log.h"
#include "packets/driver_source_sink.h"

namespace trelvik::server {
namespace {

constexpr std::string_view kProgram = "trelvik-traceroute-server";

// The initial values double as the documented defaults: add() prints whatever a field holds when
// its flag is registered, before any parsing. The limits start from Limits and Options, so a
// default changed there shows up in the usage text too.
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

struct flagDoc {
  std::string names;
  std::string help;
};

// The parser with the server's flags, and the usage text that lists them.
struct commandLine {
  CLI::App app{"Traceroute HTTP server", std::string(kProgram)};
  serverFlags flags;
  std::vector<std::string> ignored;  // positional words are accepted and ignored
  std::vector<flagDoc> docs;

  // The parser keeps a reference to `value` and writes to it during parse, so the bound field must
  // stay at its address as long as `app` is used.
  template <typename T>
  void add(std::string_view name, std::string_view shortName, std::string_view help, T& value) {
    std::string spec =
        shortName.empty() ? fmt::format("--{}", name) : fmt::format("-{},--{}", shortName, name);
    // Four spaces stand in for the missing "-x, ", which lines up the long names: "-a, --addr"
    // above "    --max-timeout".
    std::string names = shortName.empty() ? fmt::format("    --{}", name)
                                          : fmt::format("-{}, --{}", shortName, name);
    std::string text(help);
    if constexpr (std::is_same_v<T, bool>) {
      app.add_flag(spec, value, std::string(help));
    } else if constexpr (std::is_same_v<T, std::string>) {
      app.add_option(spec, value, std::string(help));
      names += " string";
      // An empty default is left out of the help rather than shown as (default "").
      if (!value.empty()) text += fmt::format(" (default \"{}\")", value);
    } else {
      app.add_option(spec, value, std::string(help));
      names += " int";
      text += fmt::format(" (default {})", value);
    }
    docs.push_back({std::move(names), std::move(text)});
  }

  commandLine() {
    add("addr", "a", "HTTP server address to listen on", flags.addr);
    add("log-level", "l", "Log level (error, warn, info, debug, trace)", flags.logLevel);
    add("windows-driver", "", "Use Windows driver for traceroute (Windows only)",
        flags.windowsDriver);
    add("max-traceroute-queries", "", "Largest traceroute-queries a request may ask for",
        flags.maxTracerouteQueries);
    add("max-e2e-queries", "", "Largest e2e-queries a request may ask for", flags.maxE2eQueries);
    add("max-timeout", "", "Largest timeout (ms) a request may ask for", flags.maxTimeoutMs);
    add("max-connections", "",
        "Connections served at the same time; a connection beyond them is answered 503",
        flags.maxConnections);
    add("auth-token-file", "",
        "File holding a token that every request but /health must present as "
        "\"Authorization: Bearer <token>\"",
        flags.authTokenFile);
    app.set_help_flag("-h,--help", "help for trelvik-traceroute-server");
    // The help flag does not pass through add(), so its usage line is entered by hand; without it
    // the flag would work but stay unlisted.
    docs.push_back({"-h, --help", "help for trelvik-traceroute-server"});
    app.add_option("args", ignored)->expected(0, -1);
  }

  std::string Usage() const {
    size_t width = 0;
    for (const flagDoc& d : docs) width = std::max(width, d.names.size());
    std::string out = fmt::format("Usage:\n  {} [flags]\n\nFlags:\n", kProgram);
    // The nested braces take `width` as the padding of the names column. The longest entry, "
    // --max-traceroute-queries int", has 32 characters, so the 17 of "-a, --addr string" get 15
    // spaces more before the gap of three.
    for (const flagDoc& d : docs) out += fmt::format("  {:<{}}   {}\n", d.names, width, d.help);
    return out;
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
  // This upper bound also lets RunCommand narrow the value to int without loss.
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
    // errno is taken at once, before another library call can overwrite it.
    Error cause = errors::FromErrno(errno);
    return Fail(errors::Wrapf(cause, "cannot read auth token file {}: {}", path, cause));
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // A file of nothing but line ends also lands here, since they have been stripped: "\r\n" becomes
  // "".
  if (token.empty()) return Fail(errors::New(fmt::format("auth token file {} is empty", path)));
  // Accepts codes 33 to 126. Bytes from 128 up are refused whether char is signed (they are
  // negative) or unsigned (they exceed 126), and so is a line end left in the middle, as in
  // "ab\ncd".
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
  // Holds pointers into the strings of `args`, which must outlive the parse.
  std::vector<const char*> argv;
  // The parser expects a program name in the first slot, so an empty `args` gets kProgram; its
  // data() ends in a null because it views a whole string literal.
  argv.push_back(args.empty() ? kProgram.data() : args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  try {
    cl.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    env.out << "HTTP server that provides traceroute functionality via REST API endpoints\n\n"
            << cl.Usage();
    env.out.flush();
    // CallForHelp and ExtrasError both derive from CLI::Error, so their handlers have to precede
    // the general one, or help would be reported as a failure.
    return 0;
  } catch (const CLI::ExtrasError& e) {
    std::vector<std::string> rest = cl.app.remaining();
    std::string message = e.what();
    // Leftover words that begin with a dash are reworded: "--foo" gives "unknown flag: --foo".
    if (!rest.empty() && rest.front().starts_with("-")) message = "unknown flag: " + rest.front();
    return fail(env.err, message, cl.Usage());
  } catch (const CLI::Error& e) {
    return fail(env.err, e.what(), cl.Usage());
  }
  const serverFlags& f = cl.flags;

  Result<log::LogLevel> level = log::ParseLogLevel(f.logLevel);
  if (!level) return fail(env.err, level.error().Message(), cl.Usage());
  log::SetLogLevel(*level);
  // Values are checked before the token file is opened or the driver started, so a rejected flag
  // causes neither.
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
  // `token` is moved from here; later code has to look at options.AuthToken instead.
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

  // The object NewServer returns is a temporary that lives to the end of this full expression, so
  // it lasts for the whole Start call.
  Result<void> served = env.serve ? env.serve(f.addr, options) : NewServer(options)->Start(f.addr);
  // Serving ends only when listening or accepting fails.
  Error err = served ? errors::New("server stopped") : served.error();
  return fail(env.err, err.Message(), cl.Usage());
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
