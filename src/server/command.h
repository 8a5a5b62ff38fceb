// The command line of trelvik-traceroute-server: flags for the listen address, the log
// level, the filter driver and the per-request limits; start-up lines on standard error;
// then the server runs until listening fails, or until SIGTERM or SIGINT shuts it down
// gracefully (status 0). Failures print "Error: ..." and the usage text on standard error
// and end with status 1.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/server.h"

namespace trelvik::server {

// What the command needs from its surroundings; Execute fills in the real ones.
struct CommandEnvironment {
  std::ostream& out;  // help text
  std::ostream& err;  // errors and usage
  // Starts the network filter driver (once per process). Null: the library's own.
  std::function<Result<void>()> startDriver;
  // Creates the server and serves on `addr` until that fails (returns why) or until it is
  // shut down within options.ShutdownTimeout (success). Null: NewServer(options) on `addr`
  // until SIGTERM or SIGINT (ServeUntilSignal).
  std::function<Result<void>(std::string_view addr, const Options& options)> serve;
};

// Parses `args` (args[0] is the program's name) and runs the server. Returns the exit
// status: 0 after --help or a graceful shutdown, 1 on any failure.
int RunCommand(std::span<const std::string> args, const CommandEnvironment& env);

// The program: RunCommand over the process's command line with the real surroundings.
// Exits the process with status 1 on failure.
void Execute(int argc, char** argv);

}  // namespace trelvik::server
