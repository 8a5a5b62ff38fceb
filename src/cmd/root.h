// The command line of trelvik-traceroute: one target, thirteen flags and a "version"
// command. The root command refuses values out of range, maps its flags onto one
// traceroute::TracerouteParams, runs the request and prints the results document on standard
// output: indented JSON at the end, or the text form line by line as it settles; every
// failure becomes "Error: ..." plus the usage text on standard error and exit status 1.
// Run is re-entrant apart from the process-wide log level that --verbose switches on.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "cmd/output.h"
#include "result/result.h"
#include "traceroute/traceroute.h"

namespace trelvik::cmd {

// Runs one request, reporting progress to `progress` (may be empty): the orchestration's
// RunTraceroute in the program, a script in tests.
using RunFunc = std::function<Result<result::Results>(const ContextPtr& ctx,
                                                      const traceroute::TracerouteParams& params,
                                                      const traceroute::ProgressFunc& progress)>;

// What the commands need from their surroundings. Execute fills it with the real ones;
// tests pass string outputs and scripted operations.
struct Environment {
  Output& out;
  Output& err;
  // Standard error is a terminal: show a progress line there while the request runs.
  bool errIsTerminal = false;
  // Standard output is a terminal: the text form, printed as it settles, shows the progress
  // line there below it instead.
  bool outIsTerminal = false;
  // The text form may use colour: standard output is a terminal and NO_COLOR is not set.
  bool color = false;
  // Starts the network filter driver (once per process). Null: the library's own.
  std::function<Result<void>()> startDriver;
  // Null: a traceroute::Traceroute from NewTraceroute(), created for this one request.
  RunFunc run;
  // Called once, just before a request runs and before any thread starts: returns the
  // context the request runs under, which ends when the user interrupts the program (the
  // program starts watching for that here, so commands that run no request never pay for
  // the watch). Null: a context that never ends.
  std::function<ContextPtr()> interruptible;
};

// An environment writing to `out` and `err`, neither of them a terminal, with the
// library's own driver start and run and a request nobody interrupts.
inline Environment PlainEnvironment(Output& out, Output& err) {
  return Environment{.out = out,
                     .err = err,
                     .errIsTerminal = false,
                     .startDriver = nullptr,
                     .run = nullptr,
                     .interruptible = nullptr};
}

// The exit status of a request ended by the user's interruption (128 + SIGINT, as a shell reports a
// program that Ctrl-C ended).
inline constexpr int kInterruptedStatus = 130;

// Parses `args` (args[0] is the program's name, the rest its arguments) and runs the chosen
// command. Returns the exit status: 0 on success, 1 on any failure, kInterruptedStatus when the
// interruptible context ended before the request finished ("Error: failed to run traceroute:
// interrupted" on env.err, without the usage text). On failure nothing has been written to env.out
// but, in the text form, the heading and hop lines of the runs that had finished.
int Run(std::span<const std::string> args, const Environment& env);

// The program: Run over the process's command line with standard output and error and the
// real driver and orchestration, under an InterruptWatch, so that SIGINT or SIGTERM ends the
// request (a second one ends the process at once). Exits the process with Run's status on failure;
// returns on success. Must be called before the program starts any thread.
void Execute(int argc, char** argv);

}  // namespace trelvik::cmd
