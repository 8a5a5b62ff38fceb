/*
 * Registers typed flags against variables the caller owns, then parses command-line words straight
 * into them. The Add overloads funnel into add, which keeps a pointer to the variable in a
 * variant; the pointer type held there later decides how a value is parsed. Read handles one word
 * at a time, looks its flags up with find and stores values through set, and the caller advances
 * by the count it returns. Only addresses are kept, so the variables must stay alive and in place
 * as long as Read is called.
 */
#include "cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace trelvik::cmd {
namespace {

// As strtoll with base 0 over the whole text: decimal, 0x hexadecimal or 0 octal, with an
// optional sign; nothing else around it.
Result<int64_t> parseInteger(std::string_view text) {
  // strtoll skips leading white space by itself, so " 1" has to be refused here. Empty text would
  // pass the end check below and read as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    return Fail(errors::New("not an integer"));
  }
  // strtoll needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an overflow.
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), &end, 0);
  // Parsing must have reached the last byte: "1.5" stops at the dot and is refused.
  if (end != copy.c_str() + copy.size()) return Fail(errors::New("not an integer"));
  if (errno == ERANGE) return Fail(errors::New("value out of range"));
  return static_cast<int64_t>(v);
}

// The spellings of true and false that command-line tools commonly accept.
Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return Fail(errors::New("not a boolean"));
}

}  // namespace

void FlagSet::add(std::string_view name, std::string_view shortName, std::string_view help,
                  Target target, std::string_view typeName, std::string defaultText) {
  Flag f;
  f.name = std::string(name);
  f.shortName = shortName.size() == 1 ? shortName.front() : 0;
  f.target = target;
  // Four spaces stand in for "-p, ", so long names line up whether or not there is a short one.
  f.names =
      f.shortName != 0 ? fmt::format("-{}, --{}", shortName, name) : fmt::format("    --{}", name);
  if (!typeName.empty()) f.names += fmt::format(" {}", typeName);
  f.help = std::string(help) + defaultText;
  flags_.push_back(std::move(f));
}

void FlagSet::Add(std::string_view name, std::string_view shortName, std::string_view help,
                  std::string& value) {
  // The default is rendered at registration, so values parsed later do not change the usage text.
  // An empty string shows no default.
  add(name, shortName, help, &value, "string",
      value.empty() ? std::string() : fmt::format(" (default \"{}\")", value));
}

void FlagSet::Add(std::string_view name, std::string_view shortName, std::string_view help,
                  int& value) {
  add(name, shortName, help, &value, "int",
      value == 0 ? std::string() : fmt::format(" (default {})", value));
}

void FlagSet::Add(std::string_view name, std::string_view shortName, std::string_view help,
                  int64_t& value) {
  add(name, shortName, help, &value, "int",
      value == 0 ? std::string() : fmt::format(" (default {})", value));
}

void FlagSet::Add(std::string_view name, std::string_view shortName, std::string_view help,
                  bool& value) {
  add(name, shortName, help, &value, "", value ? " (default true)" : "");
}

void FlagSet::AddHelp(std::string_view commandName) {
  add("help", "h", fmt::format("help for {}", commandName), std::monostate{}, "", "");
}

std::string FlagSet::Text() const {
  size_t width = 0;
  for (const Flag& f : flags_) width = std::max(width, f.names.size());
  std::string out = "Flags:\n";
  // The inner braces take the column width from the arguments: if the widest entry has 18
  // characters, "-v, --verbose" with 13 gets 5 spaces of padding.
  for (const Flag& f : flags_) out += fmt::format("  {:<{}}   {}\n", f.names, width, f.help);
  return out;
}

// Returns the first match in registration order. The pointer refers into flags_, so registering
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(char shortName) const {
  for (const Flag& f : flags_) {
    if (f.shortName == shortName) return &f;
  }
  return nullptr;
}

// Assigns only after parsing and range checks pass, so a rejected value leaves the variable as it
// was. A monostate target succeeds without storing anything.
Result<void> FlagSet::set(const Flag& f, std::string_view value) {
  auto invalid = [&](const Error& why) {
    const std::string flag =
        f.shortName != 0 ? fmt::format("-{}, --{}", f.shortName, f.name) : "--" + f.name;
    return Fail(errors::New(
        fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", value, flag, why.Message())));
  };
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = std::string(value);
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    auto v = parseBool(value);
    if (!v) return invalid(v.error());
    **b = *v;
  } else if (!std::holds_alternative<std::monostate>(f.target)) {
    auto v = parseInteger(value);
    if (!v) return invalid(v.error());
    // Both integer kinds are parsed as 64 bits, and only int needs the narrower check: 99999999999
    // fits int64_t but is refused for an int.
    if (auto* i64 = std::get_if<int64_t*>(&f.target)) {
      **i64 = *v;
    } else if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      return invalid(errors::New("value out of range"));
    } else {
      *std::get<int*>(f.target) = static_cast<int>(*v);
    }
  }
  return {};
}

Result<FlagSet::Step> FlagSet::Read(std::span<const std::string> args, size_t i) {
  const std::string_view word = args[i];
  const bool hasNext = i + 1 < args.size();
  if (word.starts_with("--")) {
    const std::string_view body = word.substr(2);
    const size_t eq = body.find('=');
    // Without '=', eq is npos and substr takes the whole body. For "port=443", eq is 4 and the
    // name is "port".
    const std::string_view name = body.substr(0, eq);
    const Flag* f = find(name);
    if (f == nullptr) return Fail(errors::New(fmt::format("unknown flag: --{}", name)));
    if (std::holds_alternative<std::monostate>(f->target)) return Step{.used = 1, .help = true};
    if (eq != std::string_view::npos) {
      if (auto r = set(*f, body.substr(eq + 1)); !r) return Fail(r.error());
      return Step{};
    }
    // A switch never takes the next word: "--ipv6 false" sets true and leaves "false" for the
    // caller's next step.
    if (std::holds_alternative<bool*>(f->target)) {
      *std::get<bool*>(f->target) = true;
      return Step{};
    }
    if (!hasNext) return Fail(errors::New(fmt::format("flag needs an argument: --{}", name)));
    if (auto r = set(*f, args[i + 1]); !r) return Fail(r.error());
    return Step{.used = 2};
  }
  // One-letter flags, perhaps several switches in one word; a flag that takes a value
  // takes the rest of the word ("-p80", "-p=80") or else the next word.
  Step step;
  // Flags take effect letter by letter, so "-vx" has already set v when x fails. In "-vp80", v is
  // set, then p takes "80" and one word is used; in "-vp 80" the rest is empty, so p takes the
  // next word and two are used.
  for (size_t j = 1; j < word.size(); ++j) {
    const Flag* f = find(word[j]);
    if (f == nullptr) {
      return Fail(errors::New(fmt::format("unknown shorthand flag: '{}' in {}", word[j], word)));
    }
    if (std::holds_alternative<std::monostate>(f->target)) {
      step.help = true;
      continue;
    }
    std::string_view rest = word.substr(j + 1);
    if (std::holds_alternative<bool*>(f->target)) {
      // Only '=' gives a grouped switch a value, as in "-v=0"; other characters after it are read
      // as further flags.
      if (!rest.starts_with("=")) {
        *std::get<bool*>(f->target) = true;
        continue;
      }
      if (auto r = set(*f, rest.substr(1)); !r) return Fail(r.error());
      return step;
    }
    if (rest.starts_with("=")) rest.remove_prefix(1);
    if (!rest.empty()) {
      if (auto r = set(*f, rest); !r) return Fail(r.error());
      return step;
    }
    if (!hasNext) {
      return Fail(errors::New(fmt::format("flag needs an argument: '{}' in {}", word[j], word)));
    }
    if (auto r = set(*f, args[i + 1]); !r) return Fail(r.error());
    step.used = 2;
    return step;
  }
  return step;
}

}  // namespace trelvik::cmd
