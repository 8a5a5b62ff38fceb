// The command line: argument counts, flag mapping, the version line, error texts and
// the one-document output, with a scripted orchestration and driver start.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "cmd/interrupt.h"
#include "cmd/progress.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "log/log.h"
#include "log/testing.h"
#include "result/analysis.h"
#include "result/report.h"
#include "result/text.h"
#include "server/command.h"

namespace trelvik::cmd {
namespace {

using traceroute::TracerouteParams;

// A small results document like one a run of two hops produces.
result::Results sampleResults() {
  result::Results r;
  r.TestRunID = "testrun";
  r.Protocol = "udp";
  r.Destination.Hostname = "198.18.5.2";
  r.Destination.Port = 33434;
  result::TracerouteRun run;
  run.RunID = "run1";
  // Hops are held by shared pointer, so copying a results document copies the pointers and not the
  // hops. Tests that edit a hop call sampleResults() again for a document whose hops belong to
  // nobody else.
  auto hop = [](int ttl, double rtt) {
    auto h = std::make_shared<result::TracerouteHop>();
    h->TTL = ttl;
    h->RTT = rtt;
    return h;
  };
  run.Hops = std::vector<result::HopPtr>{hop(1, 2.5), hop(2, 4.25)};
  r.Traceroute.Runs = std::vector<result::TracerouteRun>{run};
  r.E2eProbe.RTTs = std::vector<double>{4.5, 0};
  return r;
}

// Runs the command with string outputs; records what reached the scripted operations.
struct Harness {
  // The two streams are kept apart so a test can show that a failure left standard output empty.
  // They can also be read while the scripted run is still going, as the text format tests do.
  StringOutput out;
  StringOutput err;
  // Stays empty until the scripted run is reached, then holds the parameters of the latest run.
  std::optional<TracerouteParams> ranWith;
  // Counts calls of the scripted run, failing ones included. Zero after a failure shows that the
  // command refused the request before running it.
  int runs = 0;
  int driverStarts = 0;
  // The outcome of the run, a success unless a test replaces it. It has to be set before Run, and
  // it is called after `reporting`, so progress events come before the result.
  std::function<Result<result::Results>()> script = [] { return sampleResults(); };
  std::function<Result<void>()> driver = []() -> Result<void> { return {}; };

  // Stands for standard error being a terminal. While it is false, a JSON run is offered an empty
  // progress function.
  bool terminal = false;
  // Plays the run's progress events. The function it receives may be empty, so a replacement that
  // calls it has to know that the command offers one in that setup.
  std::function<void(const traceroute::ProgressFunc&)> reporting = [](const auto&) {};
  ContextPtr ctx;     // handed to the command as the interruption's context
  int watches = 0;    // times the command asked for it
  ContextPtr handed;  // what the run was handed

  // Puts the program's name in front, so tests pass only what a user would type after it. The
  // counters are not reset between calls, which is why table tests make a new Harness for each
  // case.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "trelvik-traceroute");
    // The lambdas capture this Harness by pointer, and the environment lives only for this one
    // call.
    Environment env{
        .out = out,
        .err = err,
        .errIsTerminal = terminal,
        .startDriver =
            [this]() {
              ++driverStarts;
              return driver();
            },
        .run = [this](const ContextPtr& ctx, const TracerouteParams& p,
                      const traceroute::ProgressFunc& progress) -> Result<result::Results> {
          // The command must not put a time limit of its own on the whole request.
          EXPECT_FALSE(ctx->Deadline().has_value());
          // Here ctx is the lambda's parameter, which hides the member of the same name. Keeping
          // it lets a test check that the run got the very context that `interruptible` gave out.
          handed = ctx;
          // Counted before the script is called, so a run that fails still counts as started.
          ++runs;
          ranWith = p;
          reporting(progress);
          return script();
        },
        .interruptible =
            [this] {
              // Counts the request even when no context was set and Background() is given instead,
              // so a refused command line can be told from one that got as far as watching for
              // signals.
              ++watches;
              return ctx ? ctx : Background();
            }};
    // The qualifier is needed: inside Harness a plain Run would name this member function.
    return cmd::Run(args, env);
  }
};

// Only the opening of the usage text. Tests append it to an expected error line to show that the
// usage follows directly, without pinning the rest of the text.
constexpr std::string_view kRootUsageStart = "Usage:\n  trelvik-traceroute [target] [flags]\n";

TEST(CmdArgs, WrongTargetCountFailsWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "accepts 1 arg(s), received 0"},
      {{"-P", "tcp"}, "accepts 1 arg(s), received 0"},
      {{"a.example", "b.example"}, "accepts 1 arg(s), received 2"},
      {{"a.example", "b.example", "c.example"}, "accepts 1 arg(s), received 3"},
      // A word after the target is a second target, even when it names a command.
      {{"a.example", "version"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new Harness for each case, so the output and the counters start empty and a count of zero
    // speaks for this case alone.
    Harness h;
    EXPECT_EQ(h.Run(c.args), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.runs, 0);
    // Fixes the order on standard error: the error line comes first and the usage starts on the
    // very next line.
    EXPECT_TRUE(
        h.err.str().starts_with("Error: " + c.message + "\n" + std::string(kRootUsageStart)))
        << h.err.str();
  }
}

TEST(CmdArgs, UsageListsEveryFlagWithShortNameAndDefault) {
  Harness h;
  // A call without a target fails with the usage text, which makes it a simple way to get that
  // text. Nothing below makes sense without it, hence the ASSERT.
  ASSERT_EQ(h.Run({}), 1);
  const std::string err = h.err.str();
  for (std::string_view line : {
           "-P, --proto string",
           "Protocol to use (udp, tcp, icmp) (default \"udp\")",
           "-p, --port int",
           "Destination port (default 33434)",
           "-q, --traceroute-queries int",
           "Number of traceroute queries (default 3)",
           "-m, --max-ttl int",
           "Maximum TTL (default 30)",
           "-v, --verbose",
           "--tcp-method string",
           "Method used to run TCP (syn, sack, prefer_sack, syn_socket) (default \"syn\")",
           "--ipv6",
           "--timeout int",
           "Timeout (ms) (default 3000)",
           "--reverse-dns",
           "Enrich IPs with Reverse DNS names",
           "--source-public-ip",
           "Enrich with Source Public IP",
           "-Q, --e2e-queries int",
           "Number of e2e probes queries (default 50)",
           "--windows-driver",
           "Use Windows driver for traceroute (Windows only)",
           "--skip-private-hops",
           "Skip private hops",
           "--format string",
           "Output format (json, text, report, dot) (default \"json\")",
           "--analysis",
           "--icmp-extensions",
           "--asn",
           "--asn-zone string",
           "version     Print the version information",
       }) {
    // Each piece is looked up by itself, so the column spacing and the line a description stands
    // on can change without breaking the test.
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  // Registration order is kept: proto first, skip-private-hops last before help.
  EXPECT_LT(err.find("--proto"), err.find("--port"));
  EXPECT_LT(err.find("--windows-driver"), err.find("--skip-private-hops"));
}

TEST(CmdFlags, MapOntoRequestFields) {
  // The request a bare target yields; each case changes what its flags set.
  const TracerouteParams defaults = [] {
    TracerouteParams p;
    // The target carries a port of its own, yet the name is expected whole and Port stays at the
    // flag's default of 33434: the command does not split the target.
    p.Hostname = "target.example:53";
    p.Port = 33434;
    p.Protocol = "udp";
    // None of the cases below changes this or Delay, so both must reach the run with these values
    // whatever flags are given.
    p.MinTTL = 1;
    p.MaxTTL = 30;
    p.Delay = 50;
    // The same value as the 3000 ms that the usage text gives as the default.
    p.Timeout = 3s;
    p.TCPMethod = "syn";
    p.TracerouteQueries = 3;
    p.E2eQueries = 50;
    p.MultipathBudget = 2000;
    return p;
  }();
  struct Case {
    std::vector<std::string> flags;
    // Edits a copy of the defaults. Naming only the changed fields is enough, because the other
    // compared fields must still hold their default, which also catches a flag that sets too much.
    std::function<void(TracerouteParams&)> expect;
  };
  // When a flag is given twice the last value counts: --ipv6=true followed by --ipv6=false leaves
  // the defaults unchanged. The -v case expects no change either, since verbosity is not part of
  // the request.
  const std::vector<Case> cases = {
      {{}, [](TracerouteParams&) {}},
      {{"--timeout", "500"}, [](TracerouteParams& p) { p.Timeout = 500ms; }},
      {{"--timeout=0"}, [](TracerouteParams& p) { p.Timeout = 0s; }},
      // The most milliseconds whose nanoseconds a duration holds.
      {{"--timeout", "9223372036854"},
       [](TracerouteParams& p) { p.Timeout = std::chrono::milliseconds(9223372036854); }},
      // Passed on unchanged: validation belongs to the orchestration.
      {{"-P", "TCP"}, [](TracerouteParams& p) { p.Protocol = "TCP"; }},
      {{"--asn"}, [](TracerouteParams& p) { p.ASN = true; }},
      {{"--asn", "--asn-zone", "asn.trv.test"},
       [](TracerouteParams& p) {
         p.ASN = true;
         p.ASNZone = "asn.trv.test";
       }},
      {{"--proto=tcp"}, [](TracerouteParams& p) { p.Protocol = "tcp"; }},
      {{"-P", "tcp", "--tcp-method", "syn_socket"},
       [](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.TCPMethod = "syn_socket";
       }},
      {{"-p", "443", "-q", "7", "-m", "12", "-Q", "9"},
       [](TracerouteParams& p) {
         // The four values all differ, so flags stored in each other's fields would show. That
         // matters most for -q and -Q, which differ only in case.
         p.Port = 443;
         p.TracerouteQueries = 7;
         p.MaxTTL = 12;
         p.E2eQueries = 9;
       }},
      // The ends of each range.
      {{"--port", "65535", "--traceroute-queries", "0", "--max-ttl", "255", "--e2e-queries",
        "10000000"},
       [](TracerouteParams& p) {
         p.Port = 65535;
         // Zero queries is a valid request, unlike port 0 or a maximum TTL of 0, which are
         // refused.
         p.TracerouteQueries = 0;
         p.MaxTTL = 255;
         p.E2eQueries = 10000000;
       }},
      {{"-p", "1", "-m", "1", "-Q", "0"},
       [](TracerouteParams& p) {
         p.Port = 1;
         p.MaxTTL = 1;
         p.E2eQueries = 0;
       }},
      {{"--ipv6", "--reverse-dns", "--source-public-ip", "--skip-private-hops"},
       [](TracerouteParams& p) {
         p.WantV6 = true;
         p.ReverseDns = true;
         p.CollectSourcePublicIP = true;
         p.SkipPrivateHops = true;
       }},
      {{"--ipv6=true", "--ipv6=false"}, [](TracerouteParams&) {}},
      {{"--windows-driver"}, [](TracerouteParams& p) { p.UseWindowsDriver = true; }},
      {{"-P", "icmp", "--icmp-paris"},
       [](TracerouteParams& p) {
         p.Protocol = "icmp";
         p.ICMPParis = true;
       }},
      {{"--multipath"}, [](TracerouteParams& p) { p.Multipath = true; }},
      {{"--multipath", "--multipath-budget", "65000"},
       [](TracerouteParams& p) {
         // The budget does not depend on the switch: the next case sets it to 1 while Multipath
         // stays off. 65000 and 1 are also the two ends of the accepted range.
         p.Multipath = true;
         p.MultipathBudget = 65000;
       }},
      {{"--multipath-budget=1"}, [](TracerouteParams& p) { p.MultipathBudget = 1; }},
      {{"-v"}, [](TracerouteParams&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Harness h;
    std::vector<std::string> args = c.flags;
    // The target comes last, right behind the flags. In a case that ends with a switch such as
    // --asn, this also shows that the switch does not take the next word as its value.
    args.push_back("target.example:53");
    ASSERT_EQ(h.Run(args), 0) << h.err.str();
    // The -v case turns on logging, whose state is shared by the whole process, so it is put back
    // before the next case.
    log::testing::Reset();
    // Status 0 alone does not show that the run was reached, and ranWith is dereferenced below.
    ASSERT_TRUE(h.ranWith.has_value());
    TracerouteParams want = defaults;
    c.expect(want);
    const TracerouteParams& got = *h.ranWith;
    // Compared field by field so that a failure names the field. A field added to the request is
    // not checked until it gets a line here.
    EXPECT_EQ(got.Hostname, want.Hostname);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.Protocol, want.Protocol);
    EXPECT_EQ(got.MinTTL, want.MinTTL);
    EXPECT_EQ(got.MaxTTL, want.MaxTTL);
    EXPECT_EQ(got.Delay, want.Delay);
    // Compared as plain counts, so that a failure prints two numbers.
    EXPECT_EQ(got.Timeout.count(), want.Timeout.count());
    EXPECT_EQ(got.TCPMethod, want.TCPMethod);
    EXPECT_EQ(got.WantV6, want.WantV6);
    EXPECT_EQ(got.TCPSynParisTracerouteMode, want.TCPSynParisTracerouteMode);
    EXPECT_EQ(got.ReverseDns, want.ReverseDns);
    EXPECT_EQ(got.CollectSourcePublicIP, want.CollectSourcePublicIP);
    EXPECT_EQ(got.TracerouteQueries, want.TracerouteQueries);
    EXPECT_EQ(got.E2eQueries, want.E2eQueries);
    EXPECT_EQ(got.UseWindowsDriver, want.UseWindowsDriver);
    EXPECT_EQ(got.SkipPrivateHops, want.SkipPrivateHops);
    EXPECT_EQ(got.ICMPParis, want.ICMPParis);
    EXPECT_EQ(got.Multipath, want.Multipath);
    EXPECT_EQ(got.MultipathBudget, want.MultipathBudget);
    // The driver is started exactly once when the flag asks for it and not at all otherwise.
    EXPECT_EQ(h.driverStarts, want.UseWindowsDriver ? 1 : 0);
  }
}

// Values no request can be right with are refused before anything runs, each with the flag
// and its range named, as the parser words a value it cannot read.
TEST(CmdFlags, ValuesOutOfRangeFailBeforeAnyRun) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // The timeout's limit comes from 64-bit nanoseconds, which end at 9223372036854775807.
  // 9223372036854 ms is 9223372036854000000 ns and fits, while one millisecond more is
  // 9223372036855000000 ns and does not. The "-q", "-1" case also shows that a word starting with
  // a dash is read as the value of a flag that needs one.
  const std::vector<Case> cases = {
      {{"-m", "257"}, "invalid argument \"257\" for \"-m, --max-ttl\" flag: must be from 1 to 255"},
      {{"--max-ttl=256"},
       "invalid argument \"256\" for \"-m, --max-ttl\" flag: must be from 1 to 255"},
      {{"-m", "0"}, "invalid argument \"0\" for \"-m, --max-ttl\" flag: must be from 1 to 255"},
      {{"--timeout", "99999999999999"},
       "invalid argument \"99999999999999\" for \"--timeout\" flag: must be from 0 to "
       "9223372036854 milliseconds"},
      {{"--timeout=-1"},
       "invalid argument \"-1\" for \"--timeout\" flag: must be from 0 to 9223372036854 "
       "milliseconds"},
      {{"-q", "-1"},
       "invalid argument \"-1\" for \"-q, --traceroute-queries\" flag: must be 0 or more"},
      {{"-Q", "-5"}, "invalid argument \"-5\" for \"-Q, --e2e-queries\" flag: must be 0 or more"},
      {{"-p", "0"}, "invalid argument \"0\" for \"-p, --port\" flag: must be from 1 to 65535"},
      {{"--port", "65536"},
       "invalid argument \"65536\" for \"-p, --port\" flag: must be from 1 to 65535"},
      {{"--multipath-budget", "0"},
       "invalid argument \"0\" for \"--multipath-budget\" flag: must be from 1 to 65000"},
      {{"--multipath-budget=65001"},
       "invalid argument \"65001\" for \"--multipath-budget\" flag: must be from 1 to 65000"},
      {{"-p", "-1", "-m", "300"},  // the first in the usage's order is named
       "invalid argument \"-1\" for \"-p, --port\" flag: must be from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Harness h;
    std::vector<std::string> args = c.flags;
    args.push_back("198.18.5.2");
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.runs, 0);
    // The ranges are checked before the command asks for its interruption context, so a refused
    // request never gets as far as watching for signals.
    EXPECT_EQ(h.watches, 0);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(
        h.err.str().starts_with("Error: " + c.message + "\n" + std::string(kRootUsageStart)))
        << h.err.str();
  }
}

// SACK probes need the filter driver here: "sack" without it is refused before anything
// runs, naming the flag to add; with it, or with a method or protocol that needs no driver,
// the request runs as asked.
TEST(CmdFlags, SackWithoutTheDriverSaysWhatToAdd) {
  // The expected text offers both ways out: adding the flag, or choosing the method that can fall
  // back.
  const std::string refusal =
      "--tcp-method sack needs --windows-driver on this platform: add --windows-driver, or use "
      "--tcp-method prefer_sack to fall back to syn";
  struct Case {
    std::vector<std::string> flags;
    std::string wantError;  // empty: the request runs
  };
  // Writing --windows-driver=false has to count the same as leaving the flag out, so the check
  // must look at the flag's value and not at its presence.
  const std::vector<Case> cases = {
      {{"-P", "tcp", "--tcp-method", "sack"}, refusal},
      {{"--proto=tcp", "--tcp-method=sack", "--windows-driver=false"}, refusal},
      {{"-P", "tcp", "--tcp-method", "sack", "--windows-driver"}, ""},
      {{"-P", "tcp", "--tcp-method", "prefer_sack"}, ""},
      {{"-P", "tcp", "--tcp-method", "syn_socket"}, ""},
      // The method matters to TCP runs alone.
      {{"-P", "udp", "--tcp-method", "sack"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Harness h;
    std::vector<std::string> args = c.flags;
    args.push_back("198.18.5.2");
    if (c.wantError.empty()) {
      EXPECT_EQ(h.Run(args), 0) << h.err.str();
      // Success alone is not enough: the request must have been run, and only once.
      EXPECT_EQ(h.runs, 1);
      continue;
    }
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.runs, 0);
    // The refusal comes before the driver is touched.
    EXPECT_EQ(h.driverStarts, 0);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(
        h.err.str().starts_with("Error: " + c.wantError + "\n" + std::string(kRootUsageStart)))
        << h.err.str();
  }
}

TEST(CmdFlags, MalformedOrUnknownFlagsFailBeforeAnyRun) {
  // The cases cover a word that is not a number, a fraction, an unknown flag, a flag at the end
  // without its value, and a number that is too large.
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "abc", "x"}, {"--timeout", "1.5", "x"},  {"--bogus", "x"},
      {"x", "-p"},        {"-q", "99999999999", "x"},  // does not fit the request's integer
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.runs, 0);
    // Only the common shape is checked here: an error line first and the usage somewhere after it.
    // The exact wording is left to the line below the loop and to the test that compares both
    // programs.
    EXPECT_TRUE(h.err.str().starts_with("Error: ")) << h.err.str();
    EXPECT_NE(h.err.str().find(kRootUsageStart), std::string::npos) << h.err.str();
  }
  Harness h;
  h.Run({"--bogus", "x"});
  EXPECT_TRUE(h.err.str().starts_with("Error: unknown flag: --bogus\n")) << h.err.str();
}

// Both programs read their flags with one parser: the same mistake is worded alike (with
// each program's own flag), followed by that program's usage, with status 1 and nothing on
// standard output.
TEST(CmdFlags, BothProgramsWordTheSameMistakeAlike) {
  struct Case {
    std::vector<std::string> cli;     // trelvik-traceroute's arguments
    std::vector<std::string> server;  // trelvik-traceroute-server's, the same mistake
    std::string cliFlag, serverFlag;  // what fills the "{}" of `error` in each
    std::string error;
  };
  // Each pair makes one mistake in both programs, using an equivalent flag of each.
  // 99999999999999999999 is more than 64 bits can hold, signed or unsigned, so it is out of range
  // whatever integer type a flag is stored in.
  const std::vector<Case> cases = {
      {{"-p", "abc", "x"},
       {"--max-timeout", "abc"},
       "-p, --port",
       "--max-timeout",
       "invalid argument \"abc\" for \"{}\" flag: not an integer"},
      {{"--timeout=1.5", "x"},
       {"--max-connections=1.5"},
       "--timeout",
       "--max-connections",
       "invalid argument \"1.5\" for \"{}\" flag: not an integer"},
      {{"x", "-q", "99999999999999999999"},
       {"-l", "info", "--max-e2e-queries=99999999999999999999"},
       "-q, --traceroute-queries",
       "--max-e2e-queries",
       "invalid argument \"99999999999999999999\" for \"{}\" flag: value out of range"},
      {{"--windows-driver=maybe", "x"},
       {"--windows-driver=maybe"},
       "--windows-driver",
       "--windows-driver",
       "invalid argument \"maybe\" for \"{}\" flag: not a boolean"},
      {{"x", "--bogus=1"}, {"--bogus=1"}, "--bogus", "--bogus", "unknown flag: {}"},
      {{"-vx", "x"}, {"-x"}, "'x' in -vx", "'x' in -x", "unknown shorthand flag: {}"},
      {{"x", "--port"}, {"--addr"}, "--port", "--addr", "flag needs an argument: {}"},
      {{"x", "-p"}, {"-a"}, "'p' in -p", "'a' in -a", "flag needs an argument: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cli) + " / " + testing::PrintToString(c.server));
    Harness h;
    EXPECT_EQ(h.Run(c.cli), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.runs, 0);
    // fmt::runtime is needed because the pattern comes from the table and is not known at compile
    // time. For the first case, "-p, --port" fills the braces and gives: invalid argument "abc"
    // for "-p, --port" flag: not an integer.
    const std::string cliWant = fmt::format(fmt::runtime(c.error), c.cliFlag);
    EXPECT_TRUE(h.err.str().starts_with("Error: " + cliWant + "\n" + std::string(kRootUsageStart)))
        << h.err.str();

    std::vector<std::string> args = c.server;
    // Harness adds the program's name for the command above. The server's command is called
    // directly, so its name has to be added here.
    args.insert(args.begin(), "trelvik-traceroute-server");
    std::ostringstream out, err;
    // Status 1 does not prove a refusal, since a serve that fails could end the same way. This
    // flag shows whether the command went past its arguments, and the stub returns a failure at
    // once instead of serving.
    bool served = false;
    const int status = server::RunCommand(
        args, server::CommandEnvironment{
                  .out = out,
                  .err = err,
                  .startDriver = []() -> Result<void> { return {}; },
                  .serve = [&served](std::string_view, const server::Options&) -> Result<void> {
                    served = true;
                    return Fail(errors::New("not serving in this test"));
                  }});
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(served);
    EXPECT_EQ(out.str(), "");
    const std::string serverWant = fmt::format(fmt::runtime(c.error), c.serverFlag);
    EXPECT_TRUE(err.str().starts_with("Error: " + serverWant +
                                      "\nUsage:\n  trelvik-traceroute-server [flags]\n"))
        << err.str();
  }
}

TEST(CmdHelp, GoesToStandardOutputWithSuccess) {
  Harness h;
  // Help is an answer and not an error, so it needs no target, ends with status 0 and goes to
  // standard output, while the same usage text after a mistake goes to standard error.
  EXPECT_EQ(h.Run({"--help"}), 0);
  EXPECT_TRUE(h.out.str().starts_with("Multi-protocol trelvik traceroute CLI\n\n" +
                                      std::string(kRootUsageStart)))
      << h.out.str();
  EXPECT_EQ(h.err.str(), "");
  EXPECT_EQ(h.runs, 0);
}

TEST(CmdVersion, PrintsOneLineAndSucceeds) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "ignored"},
        std::vector<std::string>{"-v", "version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    // One of the cases passes -v, so the process-wide logging state is put back before the next
    // one.
    log::testing::Reset();
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.runs, 0);
    EXPECT_EQ(h.watches, 0);  // no request: no watch for interruptions
    // A word after the command is ignored and a -v before it changes nothing: all three calls
    // print the same single line.
    EXPECT_EQ(h.out.str(), VersionLine() + "\n");
  }
  // The build stamps a three-number version, a revision and an RFC 3339 UTC time; the
  // line ends with the compiler.
  static const std::regex line(
      R"(Version: \d+\.\d+\.\d+ - Commit: [0-9a-f]{4,}(-dirty)? - Build Date: )"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ - Compiler: (g\+\+|clang\+\+) \d+\.\d+\.\d+.*)");
  // regex_match has to cover the whole line, so the closing .* is what allows more text after the
  // compiler's three numbers.
  EXPECT_TRUE(std::regex_match(VersionLine(), line)) << VersionLine();
}

TEST(CmdRun, SuccessWritesExactlyOneIndentedDocument) {
  Harness h;
  ASSERT_EQ(h.Run({"198.18.5.2"}), 0) << h.err.str();
  EXPECT_EQ(h.err.str(), "");
  Result<std::string> want = result::ToJSON(sampleResults(), true);
  // Checked before the dereference below, so a failure to write JSON stops the test here.
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(h.out.str(), *want + "\n");
  const std::string out = h.out.str();
  // Pins the two-space indent and test_run_id as the first field. Parsing alone would accept any
  // layout and any order of the fields.
  EXPECT_TRUE(out.starts_with("{\n  \"test_run_id\": \"testrun\",\n")) << out;
  // The document ends with exactly one newline after its closing brace, and nothing follows it.
  EXPECT_TRUE(out.ends_with("\n}\n"));
  nlohmann::json doc = nlohmann::json::parse(out);  // throws on a second document
  EXPECT_EQ(doc["destination"]["hostname"], "198.18.5.2");
}

TEST(CmdRun, FailuresNameTheirStepAndWriteNothingToStandardOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<Result<result::Results>()> script;
    std::function<Result<void>()> driver;
    std::string wantError;  // the whole "Error: ..." text before the usage
    // Tells the steps apart: 0 when the driver fails, because the run must not start without it,
    // and 1 when the JSON fails, because that only happens after the run has returned.
    int wantRuns;
  };
  const auto ok = []() -> Result<void> { return {}; };
  const std::vector<Case> cases = {
      {"driver",
       {"--windows-driver", "x"},
       [] { return sampleResults(); },
       []() -> Result<void> { return Fail(errors::New("service vexil cannot start")); },
       "failed to start driver: service vexil cannot start",
       0},
      {"run",
       {"x"},
       []() -> Result<result::Results> {
         // The joined error puts each message on a line of its own. The command's prefix is
         // expected once, before the first message, and the second stays as it is.
         return Fail(*errors::Join({errors::New("run one failed"), errors::New("probe 3 failed")}));
       },
       ok,
       "failed to run traceroute: run one failed\nprobe 3 failed",
       1},
      {"json",
       {"x"},
       [] {
         // JSON has no way to write NaN, so one such round-trip time makes the whole document
         // fail. The hop is changed through its pointer, which is harmless because this call made
         // its own hops.
         result::Results r = sampleResults();
         (*r.Traceroute.Runs)[0].Hops->at(0)->RTT = std::nan("");
         return Result<result::Results>(r);
       },
       ok,
       "JSON marshalling failed: json: unsupported value: NaN",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script = c.script;
    h.driver = c.driver;
    EXPECT_EQ(h.Run(c.args), 1);
    // A document that fails halfway must not leave its first part on standard output.
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.runs, c.wantRuns);
    EXPECT_TRUE(
        h.err.str().starts_with("Error: " + c.wantError + "\n" + std::string(kRootUsageStart)))
        << h.err.str();
  }
}

// The user interrupts the request while it runs: the request runs under the command's context, its
// runs end with that context's error, and the command ends with one clear line (no usage text, it
// was no usage error), its own status and nothing on stdout.
TEST(CmdRun, InterruptionEndsTheRequestWithAClearErrorAndItsOwnStatus) {
  Harness h;
  auto [ctx, cancel] = WithCancel(Background());
  // Has to be set before Run, since the command fetches its context from the Harness during that
  // call.
  h.ctx = ctx;
  // The captures hold copies of the context and its cancel function, so the script itself can play
  // the user who interrupts in the middle of a run.
  h.script = [ctx = ctx, cancel = cancel]() -> Result<result::Results> {
    // This has to come first: the next line dereferences the context's error, and there is none
    // until the context has ended.
    cancel();
    const Error err = *ctx->Err();
    // Wrapped the way a failing run would report it, so the command has to recognise the
    // interruption beneath the added text.
    return Fail(errors::Wrapf(err, "could not generate udp traceroute results: {}", err));
  };
  EXPECT_EQ(h.Run({"198.18.5.2"}), kInterruptedStatus);
  EXPECT_EQ(h.watches, 1);
  // The run must get this very context and not a separate one, or an interruption would not reach
  // it.
  EXPECT_EQ(h.handed, ctx);
  EXPECT_EQ(h.out.str(), "");
  // Compared whole: the wrapping text "could not generate udp traceroute results" must not appear,
  // nor any usage text.
  EXPECT_EQ(h.err.str(), "Error: failed to run traceroute: interrupted\n");
}

// In a process of its own (the signals are process-wide): the first SIGINT or SIGTERM ends the
// watch's context and is remembered; the process lives on.
TEST(InterruptWatchDeathTest, FirstSignalEndsTheContext) {
  // In this style the child process starts the test program anew and runs only this test, so it
  // does not inherit a half-copied state of the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    // The child reports through its exit code: 2 when the watch could not start, 1 when a check
    // failed, 0 when all held. The context must be open before the signal and end within five
    // seconds after it, and Signal() must name the signal sent. _exit leaves at once, without
    // running destructors or exit handlers.
    EXPECT_EXIT(
        {
          auto w = InterruptWatch::Start();
          if (!w) _exit(2);
          const bool before = (*w)->ctx()->Done();
          kill(getpid(), signo);
          const bool ended = (*w)->ctx()->WaitFor(5s);
          _exit(!before && ended && (*w)->Signal() == signo ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// A second interruption is the user insisting: the process ends the signal's default way.
TEST(InterruptWatchDeathTest, SecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second signal is sent only after the context has ended. Two equal signals sent back to
  // back could merge into one while the first is pending, and the second would then never be seen.
  // If the child survives the second one it exits with 0 after the sleep, which KilledBySignal
  // does not accept.
  EXPECT_EXIT(
      {
        auto w = InterruptWatch::Start();
        if (!w) _exit(2);
        kill(getpid(), SIGINT);
        if (!(*w)->ctx()->WaitFor(5s)) _exit(1);
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

// The library's driver start (an in-process stand-in of the filter driver on this
// platform) runs before the request, which then asks for the driver.
TEST(CmdRun, WindowsDriverFlagStartsTheLibrarysDriver) {
  StringOutput out, err;
  std::optional<TracerouteParams> ranWith;
  // Built by hand because Harness always supplies a driver start. With startDriver left null the
  // command uses the library's own, and interruptible may be null as well.
  Environment env{.out = out,
                  .err = err,
                  .errIsTerminal = false,
                  .startDriver = nullptr,
                  .run = [&](const ContextPtr&, const TracerouteParams& p,
                             const traceroute::ProgressFunc&) -> Result<result::Results> {
                    ranWith = p;
                    return sampleResults();
                  },
                  .interruptible = nullptr};
  std::vector<std::string> args = {"trelvik-traceroute", "--windows-driver", "x"};
  ASSERT_EQ(cmd::Run(args, env), 0) << err.str();
  ASSERT_TRUE(ranWith.has_value());
  // Starting the driver is not enough: the request itself must also ask for it.
  EXPECT_TRUE(ranWith->UseWindowsDriver);
}

TEST(CmdRun, LogsOnlyWithVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    std::vector<std::string> lines;
    // The writer is shared by the whole process and here refers to a vector that lives for one
    // round of the loop only.
    log::SetWriter([&](std::string_view l) { lines.emplace_back(l); });
    Harness h;
    h.script = []() -> Result<result::Results> {
      // One message of a high level and one of a low level: without --verbose even the error must
      // stay silent, and with it both must come out.
      log::Errorf("probe {} lost", 3);
      log::Tracef("trace detail");
      return Fail(errors::New("no route"));
    };
    std::vector<std::string> args = {"x"};
    if (verbose) args.insert(args.begin(), "--verbose");
    EXPECT_EQ(h.Run(args), 1);
    // Taken away before `lines` goes out of scope, since the writer holds a reference to it. The
    // Reset that follows undoes what --verbose changed for the next tests.
    log::SetWriter(nullptr);
    log::testing::Reset();
    EXPECT_TRUE(h.err.str().starts_with("Error: failed to run traceroute: no route\n"));
    if (verbose) {
      // An ASSERT, because the next lines index both entries.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("[ERROR] probe 3 lost"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("[TRACE] trace detail"), std::string::npos) << lines[1];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(CmdProgress, LineText) {
  struct Case {
    int runsDone, runsTotal, e2eDone, e2eTotal;
    Duration elapsed;
    std::string want;
  };
  // Tenths of a second are cut off and not rounded: 4250 ms shows as 4.2s and 59999 ms as 59.9s,
  // where rounding would give 60.0s. A part whose total is zero is left out together with its
  // comma.
  const std::vector<Case> cases = {
      {1, 3, 12, 50, 4250ms, "tracing: runs 1/3, e2e probes 12/50, 4.2s"},
      {0, 3, 0, 0, 0s, "tracing: runs 0/3, 0.0s"},
      {0, 0, 2, 5, 59999ms, "tracing: e2e probes 2/5, 59.9s"},
  };
  for (const Case& c : cases) {
    traceroute::ProgressEvent ev;
    ev.RunsDone = c.runsDone;
    ev.RunsTotal = c.runsTotal;
    ev.E2eDone = c.e2eDone;
    ev.E2eTotal = c.e2eTotal;
    EXPECT_EQ(renderProgress(ev, c.elapsed), c.want);
  }
}

// A carriage return moves to the start of the line, and the escape sequence after it clears from
// there to the line's end. Every redraw starts with this, so the tests use it to cut standard
// error into pieces.
constexpr std::string_view kErase = "\r\033[K";

TEST(CmdProgress, OnATerminalTheLineIsErasedBeforeAnythingElse) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Harness h;
    h.terminal = true;
    h.reporting = [](const traceroute::ProgressFunc& progress) {
      // Inside a lambda an ASSERT leaves only the lambda. Here that is enough to avoid calling an
      // empty function.
      ASSERT_TRUE(progress);
      progress({.RunsDone = 1, .RunsTotal = 3, .E2eDone = 0, .E2eTotal = 2});
      progress({.RunsDone = 3, .RunsTotal = 3, .E2eDone = 2, .E2eTotal = 2});
    };
    if (fails) h.script = []() -> Result<result::Results> { return Fail(errors::New("no route")); };
    EXPECT_EQ(h.Run({"x"}), fails ? 1 : 0);
    const std::string err = h.err.str();
    // From the start the line shows what the request asked for.
    EXPECT_TRUE(err.starts_with(std::string(kErase) + "tracing: runs 0/3, e2e probes 0/50, "))
        << err;
    // Once an event arrives its totals replace those taken from the flags: 0/50 becomes 0/2. The
    // expected texts stop before the elapsed time, which differs from run to run.
    EXPECT_NE(err.find(std::string(kErase) + "tracing: runs 1/3, e2e probes 0/2, "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string(kErase) + "tracing: runs 3/3, e2e probes 2/2, "),
              std::string::npos)
        << err;
    // Whatever follows the last erase is what the user still sees on that line once the command
    // has ended.
    const size_t lastErase = err.rfind(kErase);
    const std::string after = err.substr(lastErase + kErase.size());
    if (fails) {
      EXPECT_EQ(h.out.str(), "");
      EXPECT_TRUE(after.starts_with("Error: failed to run traceroute: no route\nUsage:")) << after;
    } else {
      // Nothing but the erased line is left on standard error; the document is intact.
      EXPECT_EQ(after, "");
      // Without a newline the progress text never moved on to a second line, so the erase removed
      // all of it.
      EXPECT_EQ(err.find('\n'), std::string::npos);
      EXPECT_EQ(h.out.str(), *result::ToJSON(sampleResults(), true) + "\n");
    }
  }
}

// With --verbose on a terminal, log lines from the run's threads are written whole above
// the progress line, which is drawn again below each of them.
TEST(CmdProgress, VerboseLogLinesStayWholeAboveTheLine) {
  // No log writer is set here, so the log lines go to the command's own standard error and have to
  // share it with the progress line.
  Harness h;
  h.terminal = true;
  h.script = []() -> Result<result::Results> {
    log::Infof("Running traceroute to {}", "x");
    log::Tracef("found probe {}", 2);
    return sampleResults();
  };
  EXPECT_EQ(h.Run({"-v", "x"}), 0);
  log::testing::Reset();
  const std::string err = h.err.str();
  std::vector<std::string> parts;
  // Cuts the output at each erase sequence. An erase, "tracing: a", an erase, "log", an erase,
  // "tracing: b" and a last erase give the pieces "", "tracing: a", "log", "tracing: b" and "".
  // The last piece is stored before the loop ends, so `parts` is never empty.
  for (size_t start = 0;;) {
    const size_t at = err.find(kErase, start);
    parts.push_back(err.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + kErase.size();
  }
  std::vector<std::string> logLines;
  for (size_t i = 0; i < parts.size(); ++i) {
    // What is neither empty nor a progress line must be a log line. One that was mixed with
    // progress text would fail the checks on its neighbour, on the count or on its content.
    if (parts[i].empty() || parts[i].starts_with("tracing:")) continue;
    logLines.push_back(parts[i]);
    // Guards the access to the next piece: a log line must not be the last thing written.
    ASSERT_LT(i + 1, parts.size());
    EXPECT_TRUE(parts[i + 1].starts_with("tracing:")) << "no progress line after " << parts[i];
  }
  ASSERT_EQ(logLines.size(), 2u) << err;
  EXPECT_NE(logLines[0].find("[INFO] Running traceroute to x\n"), std::string::npos);
  EXPECT_NE(logLines[1].find("[TRACE] found probe 2\n"), std::string::npos);
  EXPECT_EQ(parts.back(), "");  // the line is erased at the end
  EXPECT_EQ(h.out.str(), *result::ToJSON(sampleResults(), true) + "\n");
}

TEST(CmdFormat, TextJsonReportAndUnknown) {
  // The reading of the same sample document. The text form is expected to end with it even though
  // --analysis is not given.
  const std::string findings = result::FormatFindings(result::Analyze(sampleResults()));
  {
    Harness h;
    ASSERT_EQ(h.Run({"--format", "text", "198.18.5.2"}), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), result::ToText(sampleResults(), {.Color = false}) + findings);
  }
  {
    Harness h;
    ASSERT_EQ(h.Run({"--format", "json", "198.18.5.2"}), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), *result::ToJSON(sampleResults(), true) + "\n");
  }
  {
    // The reading of the path joins the document only when asked for.
    Harness h;
    ASSERT_EQ(h.Run({"--analysis", "198.18.5.2"}), 0) << h.err.str();
    EXPECT_EQ(h.out.str(),
              *result::ToJSONWithAnalysis(sampleResults(), true, result::Analyze(sampleResults())) +
                  "\n");
  }
  {
    Harness h;
    ASSERT_EQ(h.Run({"--format", "report", "198.18.5.2"}), 0) << h.err.str();
    // Like the text form, the report contains the analysis without being asked.
    EXPECT_EQ(h.out.str(), result::ToReport(sampleResults(), {.Analysis = true}));
  }
  {
    Harness h;
    EXPECT_EQ(h.Run({"--format", "xml", "198.18.5.2"}), 1);
    // The format is checked before the run, so a mistyped name does not cost the user a whole
    // trace.
    EXPECT_EQ(h.runs, 0);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(
        h.err.str().starts_with("Error: invalid argument \"xml\" for \"--format\" flag: must be "
                                "json, text, report or dot\n"))
        << h.err.str();
  }
}

// --format dot draws the runs' paths as a digraph, each run a flow: here two runs that
// split after the first router.
TEST(CmdFormat, DotDrawsTheRunsPaths) {
  Harness h;
  h.script = [] {
    result::Results r = sampleResults();
    // Each hop's round-trip time is set to its TTL, which is where "1.000 ms" and "2.000 ms" in
    // the expected labels come from.
    auto hop = [](int ttl, std::string_view addr, bool dest) {
      auto x = std::make_shared<result::TracerouteHop>();
      x->TTL = ttl;
      x->IPAddress = *IPAddr::Parse(addr);
      x->RTT = ttl;
      // Marks the destination, which the drawing shows with a double border (peripheries=2).
      x->IsDest = dest;
      return x;
    };
    std::vector<result::TracerouteRun> runs(2);
    runs[0].Hops =
        std::vector<result::HopPtr>{hop(1, "198.18.1.2", false), hop(2, "198.18.5.2", true)};
    runs[1].Index = 1;
    // The first hop has the same address as in the other run and the second differs. The drawing
    // therefore has one node at TTL 1 with two next hops, and each edge out of it carries one
    // flow.
    runs[1].Hops =
        std::vector<result::HopPtr>{hop(1, "198.18.1.2", false), hop(2, "198.18.2.9", false)};
    r.Traceroute.Runs = std::move(runs);
    return r;
  };
  ASSERT_EQ(h.Run({"--format", "dot", "198.18.5.2"}), 0) << h.err.str();
  const std::string dot = h.out.str();
  EXPECT_TRUE(dot.starts_with("digraph multipath {\n  label=\"udp to 198.18.5.2\";\n")) << dot;
  EXPECT_TRUE(dot.ends_with("}\n")) << dot;
  // In these raw strings \n is a backslash and an n, as DOT writes a line break inside a label,
  // while the \n in the heading checked above is a real newline. The pieces may stand in any
  // order, and the first stops inside its label, so more text may follow there.
  for (
      const char* want : {
          R"("t1_198.18.1.2" [label="TTL 1\n198.18.1.2\n1.000 ms, 0% loss\n2 next hops, uncertain")",
          R"("t2_198.18.5.2" [label="TTL 2\n198.18.5.2\n2.000 ms, 0% loss", peripheries=2];)",
          R"("t1_198.18.1.2" -> "t2_198.18.2.9" [label="1 flow"];)",
          R"("t1_198.18.1.2" -> "t2_198.18.5.2" [label="1 flow"];)",
      }) {
    EXPECT_NE(dot.find(want), std::string::npos) << want << "\n" << dot;
  }
}

// --icmp-extensions hands the option to every form; without it each form is as before.
TEST(CmdFormat, ICMPExtensionsInEveryFormWhenAsked) {
  const auto withExtensions = [] {
    result::Results r = sampleResults();
    // A reference into the hop that r points to, so the changes below are part of the document
    // returned.
    result::TracerouteHop& h = *(*r.Traceroute.Runs)[0].Hops->at(0);
    h.IPAddress = *IPAddr::Parse("198.18.1.2");
    h.Reachable = true;
    h.Extensions = {.Present = true,
                    .Interfaces = {{result::InterfaceRole::kIncoming, 2,
                                    *IPAddr::Parse("198.18.1.2"), "trv-l1b", 1500}}};
    return r;
  };
  // How the interface added above reads in the text and report forms: direction, name, address and
  // MTU.
  const std::string shown = "198.18.1.2 [in trv-l1b 198.18.1.2 mtu 1500]";
  const std::string findings = result::FormatFindings(result::Analyze(withExtensions()));
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    // Runs the command once with a Harness of its own, adding the switch in front when it is asked
    // for and the target at the end.
    const auto run = [&](std::vector<std::string> args) {
      Harness h;
      h.script = withExtensions;
      if (asked) args.insert(args.begin(), "--icmp-extensions");
      args.push_back("198.18.5.2");
      // An EXPECT, because an ASSERT cannot be used in a lambda that returns a value.
      EXPECT_EQ(h.Run(args), 0) << h.err.str();
      return h.out.str();
    };
    const std::string text = run({"--format", "text"});
    EXPECT_EQ(text, result::ToText(withExtensions(), {.Color = false, .ICMPExtensions = asked}) +
                        findings);
    // The comparison above would also hold if the option had no effect on the renderer. This shows
    // that the extension text really appears when asked for and only then.
    EXPECT_EQ(text.find(shown) != std::string::npos, asked) << text;
    const std::string report = run({"--format", "report"});
    EXPECT_EQ(report,
              result::ToReport(withExtensions(), {.Analysis = true, .ICMPExtensions = asked}));
    EXPECT_EQ(report.find(shown) != std::string::npos, asked) << report;
    const std::string json = run({});
    EXPECT_EQ(json,
              *result::ToJSON(withExtensions(), {.Indent = true, .ICMPExtensions = asked}) + "\n");
    EXPECT_EQ(json.find("\"icmp_extensions\"") != std::string::npos, asked) << json;
    if (!asked) {
      // Without the switch the document must equal the one from the plain call that knows nothing
      // of extensions.
      EXPECT_EQ(json, *result::ToJSON(withExtensions(), true) + "\n");
    }
  }
}

// A results document of `n` runs like sampleResults' one, whose runs probed `port`.
result::Results resultsOfRuns(int n, uint16_t port = 33434) {
  result::Results r = sampleResults();
  std::vector<result::TracerouteRun> runs;
  for (int i = 0; i < n; ++i) {
    // The copy shares its hops with the run it came from, so a hop edited through one run changes
    // in all of them. Replacing the list of one run, as the interruption test does, leaves the
    // others alone.
    result::TracerouteRun run = (*r.Traceroute.Runs)[0];
    run.Index = i;
    run.Destination.IPAddress = *IPAddr::Parse("198.18.5.2");
    // Only the runs get this port. The document's own Destination.Port stays at 33434, so a test
    // can tell which of the two the heading prints.
    run.Destination.Port = port;
    runs.push_back(run);
  }
  r.Traceroute.Runs = runs;
  // In line with the two round-trip times of the sample document: two probes sent, one of them
  // answered.
  r.E2eProbe.PacketsSent = 2;
  r.E2eProbe.PacketsReceived = 1;
  return r;
}

// The text form: with no reply heard, heading and hop lines are out as soon as the last run
// has handed in its document, while the probes go on; the end-to-end line follows at the end;
// the whole is the document's text form. JSON waits for the end.
TEST(CmdFormat, TextPrintsTheHopsOnceEveryRunIsIn) {
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    Harness h;
    // Declared before the lambdas that refer to it. The events point into its runs, so it has to
    // stay alive and unchanged until the command returns.
    const result::Results doc = resultsOfRuns(2);
    std::vector<std::string> seen;  // standard output after each event
    h.script = [&] { return doc; };
    h.reporting = [&](const traceroute::ProgressFunc& progress) {
      ASSERT_EQ(bool(progress), format == "text");
      const auto& runs = *doc.Traceroute.Runs;
      progress({.RunsDone = 1,
                .RunsTotal = 2,
                .E2eDone = 0,
                .E2eTotal = 2,
                .Run = &runs[0],
                .RunIndex = 0});
      seen.push_back(h.out.str());
      // An event without a run, as a finished probe sends: the counts move on, but no hop line may
      // come from it.
      progress({.RunsDone = 1, .RunsTotal = 2, .E2eDone = 1, .E2eTotal = 2});
      seen.push_back(h.out.str());
      progress({.RunsDone = 2,
                .RunsTotal = 2,
                .E2eDone = 1,
                .E2eTotal = 2,
                .Run = &runs[1],
                .RunIndex = 1});
      seen.push_back(h.out.str());
    };
    // Off a terminal the JSON form is offered an empty progress function, so the events above must
    // not be played to it.
    if (format == "json") h.reporting = [](const traceroute::ProgressFunc&) {};
    ASSERT_EQ(h.Run({"--format", format, "198.18.5.2"}), 0) << h.err.str();
    if (format == "json") {
      EXPECT_EQ(h.out.str(), *result::ToJSON(doc, true) + "\n");
      continue;
    }
    const result::TextOptions plain{.Color = false};
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "");
    EXPECT_EQ(seen[1], "");
    // At the third event both runs are in but only one of two probes is done, so this output came
    // before the probes had ended.
    EXPECT_EQ(seen[2], result::TextHeading(doc) + result::TextHopLines(doc, plain));
    EXPECT_EQ(h.out.str(), result::ToText(doc, plain));
    // Makes sure that there is an end-to-end part. If it were empty, the output after the last run
    // would already be complete and the test would say nothing about order.
    EXPECT_NE(result::TextEndToEnd(doc, plain), "");
  }
}

// Interrupted after one of three runs finished and the others heard nothing: the finished
// run's hop lines are printed, then the error.
TEST(CmdFormat, InterruptedTextKeepsTheFinishedRuns) {
  Harness h;
  auto [ctx, cancel] = WithCancel(Background());
  h.ctx = ctx;
  result::Results doc = resultsOfRuns(3);
  h.reporting = [&](const traceroute::ProgressFunc& progress) {
    progress({.RunsDone = 1,
              .RunsTotal = 3,
              .E2eDone = 0,
              .E2eTotal = 0,
              .Run = &(*doc.Traceroute.Runs)[0],
              .RunIndex = 0});
    EXPECT_EQ(h.out.str(), "");  // two runs might still add to any TTL
  };
  // What the three runs had: the finished one's hops, nothing from the others.
  for (size_t i = 1; i < 3; ++i) (*doc.Traceroute.Runs)[i].Hops.emplace();
  h.script = [ctx = ctx, cancel = cancel]() -> Result<result::Results> {
    cancel();
    // The failure carries no results, so the hops printed afterwards can only come from the run
    // handed over in the progress event.
    return Fail(*ctx->Err());
  };
  // -Q 0 asks for no end-to-end probes, and the three runs of the event match the default of -q.
  EXPECT_EQ(h.Run({"--format", "text", "-Q", "0", "198.18.5.2"}), kInterruptedStatus);
  const result::TextOptions plain{.Color = false};
  // The heading still speaks of all three runs that were asked for, though hop lines exist for
  // only one of them.
  EXPECT_EQ(h.out.str(), result::TextHeading(doc) + result::TextHopLines(doc, plain));
  EXPECT_TRUE(
      h.out.str().starts_with("traceroute to 198.18.5.2 (198.18.5.2), udp port 33434, 3 runs\n"))
      << h.out.str();
  EXPECT_EQ(h.err.str(), "Error: failed to run traceroute: interrupted\n");
}

// The heading names the port the runs probed: the target's own when it named one.
TEST(CmdFormat, HeadingNamesThePortProbed) {
  Harness h;
  h.script = [] {
    // The runs carry port 443 while the document's own destination port is still 33434, so the 443
    // expected in the heading is not taken from there.
    result::Results r = resultsOfRuns(1, 443);
    r.Protocol = "tcp";
    r.Destination.Hostname = "198.18.5.2:443";
    return r;
  };
  // No -p is given: the port stands only in the target.
  ASSERT_EQ(h.Run({"--format", "text", "-P", "tcp", "198.18.5.2:443"}), 0) << h.err.str();
  EXPECT_TRUE(h.out.str().starts_with("traceroute to 198.18.5.2:443 (198.18.5.2), tcp port 443,"))
      << h.out.str();
}

TEST(CmdVersion, FlagPrintsTheSameLine) {
  // The flag wins over the target count: both no target and a target that would otherwise be
  // traced give the version line and status 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "x"}}) {
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.runs, 0);
    EXPECT_EQ(h.out.str(), VersionLine() + "\n");
  }
}

TEST(CmdProgress, NothingIsDrawnWhenStandardErrorIsNotATerminal) {
  Harness h;
  // Starts as true so that the test passes only if the run was reached and was really offered an
  // empty function.
  bool offered = true;
  h.reporting = [&](const traceroute::ProgressFunc& progress) { offered = bool(progress); };
  EXPECT_EQ(h.Run({"x"}), 0);
  EXPECT_FALSE(offered);
  EXPECT_EQ(h.err.str(), "");
}

// The real orchestration: an unknown protocol fails in the dispatch, before any packet.
TEST(CmdRun, UnknownProtocolFromTheOrchestration) {
  StringOutput out, err;
  // The environment without any scripted parts, so this call goes through the real orchestration.
  Environment env = PlainEnvironment(out, err);
  // The upper-case name passes the command's own checks, as the flag mapping test shows for the
  // same value, and is turned down only by the orchestration.
  std::vector<std::string> args = {"trelvik-traceroute", "-P", "TCP", "-q", "1", "-Q", "1",
                                   "127.0.0.1"};
  EXPECT_EQ(cmd::Run(args, env), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("Error: failed to run traceroute: unknown Protocol: \"TCP\""))
      << err.str();
}

}  // namespace
}  // namespace trelvik::cmd
