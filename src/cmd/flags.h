// The flag parser of both programs (trelvik-traceroute and trelvik-traceroute-server), so
// that they take the same spellings and word the same mistake alike: "--name value",
// "--name=value", "-n value", "-nvalue", "-n=value", grouped switches ("-vq 3"), "--" ending
// the flags, booleans by name alone or with a value ("--ipv6=false"), integers as strtoll with
// base 0 reads them. A FlagSet writes its usage lines too; nothing here runs at load time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace trelvik::cmd {

// The flags of one command, in registration order (which is also the usage text's order).
class FlagSet {
 public:
  // Registers --name (and -s when `shortName` is one letter) writing into `value`, whose
  // current value is the default shown in the usage text.
  void Add(std::string_view name, std::string_view shortName, std::string_view help,
           std::string& value);
  void Add(std::string_view name, std::string_view shortName, std::string_view help, int& value);
  void Add(std::string_view name, std::string_view shortName, std::string_view help,
           int64_t& value);
  void Add(std::string_view name, std::string_view shortName, std::string_view help, bool& value);
  // -h and --help: "help for <commandName>".
  void AddHelp(std::string_view commandName);

  // "Flags:" and one aligned line per flag.
  std::string Text() const;

  // The outcome of reading one flag word (and perhaps the word after it) at args[i].
  struct Step {
    size_t used = 1;    // words consumed
    bool help = false;  // the help flag was given
  };
  // Reads the flag word args[i] (it starts with "-" and is not "-" or "--") into its
  // flags' values. Errors: "unknown flag: <word>", "flag needs an argument: <flag>",
  // "invalid argument \"<value>\" for \"<flag>\" flag: <why>".
  Result<Step> Read(std::span<const std::string> args, size_t i);

 private:
  using Target = std::variant<std::string*, int*, int64_t*, bool*, std::monostate>;
  struct Flag {
    std::string name;
    char shortName = 0;
    Target target;      // monostate: the help flag
    std::string names;  // for the usage text: "-P, --proto string" or "    --ipv6"
    std::string help;   // with its default
  };
  void add(std::string_view name, std::string_view shortName, std::string_view help, Target target,
           std::string_view typeName, std::string defaultText);
  const Flag* find(std::string_view name) const;
  const Flag* find(char shortName) const;
  // Stores `value` into the flag's variable.
  static Result<void> set(const Flag& f, std::string_view value);

  std::vector<Flag> flags_;
};

}  // namespace trelvik::cmd
