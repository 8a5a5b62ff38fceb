// The flag parser: every spelling of a flag and its value, grouped switches, help, and the
// errors for unknown flags, missing values and values of the wrong kind; and the usage
// text's lines.

#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace trelvik::cmd {
namespace {

// The values of a command's flags of every kind, at their defaults, and whether help was
// asked for.
struct Values {
  std::string proto = "udp";
  int port = 33434;
  int64_t timeout = 3000;
  bool verbose = false;
  bool ipv6 = false;
  bool help = false;
  bool operator==(const Values&) const = default;
};

void PrintTo(const Values& v, std::ostream* os) {
  *os << "proto=" << v.proto << " port=" << v.port << " timeout=" << v.timeout
      << " verbose=" << v.verbose << " ipv6=" << v.ipv6 << " help=" << v.help;
}

// Those flags and a parse of one argument list into them.
struct Flags {
  Values v;
  FlagSet set;

  Flags() {
    set.Add("proto", "P", "Protocol", v.proto);
    set.Add("port", "p", "Destination port", v.port);
    set.Add("timeout", "", "Timeout (ms)", v.timeout);
    set.Add("verbose", "v", "verbose", v.verbose);
    set.Add("ipv6", "", "IPv6", v.ipv6);
    set.AddHelp("prog");
  }

  // Reads every word of `args` as a flag word; the first error ends it.
  Result<void> Parse(const std::vector<std::string>& words) {
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), words.begin(), words.end());
    for (size_t i = 1; i < args.size();) {
      auto step = set.Read(args, i);
      if (!step) return Fail(step.error());
      v.help = v.help || step->help;
      i += step->used;
    }
    return {};
  }
};

TEST(FlagSetTest, ValuesInEverySpelling) {
  struct Case {
    std::vector<std::string> args;
    Values want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--port", "443"}, {"udp", 443}},
      {{"--port=443"}, {"udp", 443}},
      {{"-p", "443"}, {"udp", 443}},
      {{"-p443"}, {"udp", 443}},
      {{"-p=443"}, {"udp", 443}},
      {{"-p", "-1"}, {"udp", -1}},           // the next word is the value, whatever it is
      {{"-p", "0x1bb"}, {"udp", 443}},       // hexadecimal
      {{"-p", "010"}, {"udp", 8}},           // leading zero: octal
      {{"-p", "1", "-p", "2"}, {"udp", 2}},  // the last one counts
      {{"-P", "tcp"}, {"tcp"}},
      {{"--proto="}, {""}},
      {{"--timeout", "9000000000"}, {"udp", 33434, 9000000000}},
      {{"-v"}, {"udp", 33434, 3000, true}},
      {{"--verbose=false"}, {"udp", 33434, 3000, false}},
      {{"-v=0", "--ipv6=T"}, {"udp", 33434, 3000, false, true}},
      {{"--ipv6"}, {"udp", 33434, 3000, false, true}},
      {{"-vp", "80"}, {"udp", 80, 3000, true}},  // grouped switches, the last takes a value
      {{"-vp80"}, {"udp", 80, 3000, true}},
      {{"-h"}, {"udp", 33434, 3000, false, false, true}},
      {{"--help", "-v"}, {"udp", 33434, 3000, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    auto r = f.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(f.v, c.want);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-p", "abc"}, "invalid argument \"abc\" for \"-p, --port\" flag: not an integer"},
      {{"--port="}, "invalid argument \"\" for \"-p, --port\" flag: not an integer"},
      {{"-p", " 1"}, "invalid argument \" 1\" for \"-p, --port\" flag: not an integer"},
      {{"--timeout", "1.5"}, "invalid argument \"1.5\" for \"--timeout\" flag: not an integer"},
      {{"-p", "99999999999"},
       "invalid argument \"99999999999\" for \"-p, --port\" flag: value out of range"},
      {{"--timeout", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--timeout\" flag: value out of range"},
      {{"--ipv6=yes"}, "invalid argument \"yes\" for \"--ipv6\" flag: not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    auto r = f.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(FlagSetTest, UsageLinesShowNamesTypesAndDefaults) {
  Flags f;
  EXPECT_EQ(f.set.Text(),
            "Flags:\n"
            "  -P, --proto string   Protocol (default \"udp\")\n"
            "  -p, --port int       Destination port (default 33434)\n"
            "      --timeout int    Timeout (ms) (default 3000)\n"
            "  -v, --verbose        verbose\n"
            "      --ipv6           IPv6\n"
            "  -h, --help           help for prog\n");
}

}  // namespace
}  // namespace trelvik::cmd
