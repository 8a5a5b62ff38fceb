// For the tests: a reader of the Prometheus text format that keeps what the tests compare
// (samples by name and labels, the HELP and TYPE of each family) and checks the line
// grammar on the way, and a runner of `promtool check metrics` when promtool is installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace trelvik::metrics::testing {

struct Exposition {
  // "name{a=\"x\",b=\"y\"}" (labels in the order written, values unescaped) -> value.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> help;  // family -> HELP text
  std::map<std::string, std::string> type;  // family -> TYPE
  std::vector<std::string> errors;          // lines that did not parse

  std::optional<double> Value(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  bool HasFamily(const std::string& name) const { return type.contains(name); }
  // Samples whose name is exactly `name` (any labels).
  int Count(const std::string& name) const {
    int n = 0;
    for (const auto& [key, v] : samples) {
      if (key == name || key.starts_with(name + "{")) ++n;
    }
    return n;
  }
};

inline Exposition ParseExposition(const std::string& text) {
  Exposition out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const size_t sp = rest.find(' ');
      if (sp == std::string::npos) {
        out.errors.push_back(line);
        continue;
      }
      (line[2] == 'H' ? out.help : out.type)[rest.substr(0, sp)] = rest.substr(sp + 1);
      continue;
    }
    if (line.starts_with("#")) continue;
    // name, optional {labels}, space, value.
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                               line[i] == '_' || line[i] == ':')) {
      ++i;
    }
    std::string key = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      key += '{';
      ++i;
      bool first = true;
      while (i < line.size() && line[i] != '}') {
        if (line[i] == ',') ++i;
        const size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) break;
        key += (first ? "" : ",") + line.substr(i, eq - i) + "=\"";
        first = false;
        i = eq + 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        key += value + "\"";
        ++i;  // the closing quote
      }
      if (i >= line.size()) {
        out.errors.push_back(line);
        continue;
      }
      key += '}';
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      out.errors.push_back(line);
      continue;
    }
    const std::string valueText = line.substr(i + 1);
    char* end = nullptr;
    const double v = std::strtod(valueText.c_str(), &end);
    if (end == valueText.c_str() || (*end != '\0' && *end != ' ')) {
      out.errors.push_back(line);
      continue;
    }
    out.samples[key] = v;
  }
  return out;
}

inline std::optional<std::string> FindPromtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// Runs promtool with `args` and `input` on standard input: its exit status and output.
inline std::pair<int, std::string> RunPromtool(const std::string& promtool, const std::string& args,
                                               const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(std::rand());
  const auto in = dir / ("trelvik-metrics-in-" + tag);
  const auto outPath = dir / ("trelvik-metrics-out-" + tag);
  std::ofstream(in) << input;
  const std::string cmd = "timeout 30 " + promtool + " " + args + " < " + in.string() + " > " +
                          outPath.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream result(outPath);
  std::stringstream text;
  text << result.rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(outPath);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

}  // namespace trelvik::metrics::testing
