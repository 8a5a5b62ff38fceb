/*
 * Builds a process's resource figures from the text files of proc. ReadProcessStats reads the
 * process's stat file, the system stat file, the limits file and the fd directory in turn, and the
 * first one that cannot be read or parsed ends the call with an error naming its path. Values are
 * converted to seconds and bytes only at the end, so a result is either complete or absent. The
 * parsers return views into the file text, which must stay alive while they are used.
 */
#include "metrics/process_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trelvik::metrics {
namespace {

// Reads to end of stream rather than by file size, since proc files commonly report a size of 0.
Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return Fail(errors::New(fmt::format("cannot read {}", path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole word must be a number: "12" parses, while "12x" and an empty word give nullopt.
std::optional<double> number(std::string_view word) {
  double v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// Splits on runs of blanks, tabs and newlines and never yields an empty word. The views point into
// text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The fields of <pid>/stat after the command name; field k (1-based, as proc(5) counts)
// is at index k - 3.
Result<std::vector<std::string_view>> statFields(std::string_view text, const std::string& path) {
  // The command name may itself contain spaces and parentheses, so the search is for the last one:
  // in "7 (a) b) S 1" the fields start at S.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return Fail(errors::New(fmt::format("malformed {}: no command name", path)));
  }
  return words(text.substr(close + 1));
}

// Takes the first line made of exactly "btime" and a number; a last line without a newline is read
// as well.
Result<double> btime(std::string_view text, const std::string& path) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto w = words(text.substr(pos, end - pos));
    if (w.size() == 2 && w[0] == "btime") {
      if (auto v = number(w[1])) return *v;
    }
    pos = end + 1;
  }
  return Fail(errors::New(fmt::format("malformed {}: no btime", path)));
}

// The soft limit of "Max open files"; nullopt for "unlimited".
Result<std::optional<double>> maxFds(std::string_view text, const std::string& path) {
  // The name contains spaces, so it is skipped before splitting. From "Max open files 1024 4096
  // files" the first remaining word, 1024, is the soft limit.
  constexpr std::string_view kName = "Max open files";
  const size_t at = text.find(kName);
  if (at != std::string_view::npos) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto w = words(text.substr(at + kName.size(), end - at - kName.size()));
    if (!w.empty()) {
      // Success with an empty value, which keeps "no limit" apart from the error for a missing or
      // unreadable entry.
      if (w[0] == "unlimited") return std::optional<double>();
      if (auto v = number(w[0])) return std::optional<double>(*v);
    }
  }
  return Fail(errors::New(fmt::format("malformed {}: no \"Max open files\"", path)));
}

}  // namespace

Result<ProcessStats> ReadProcessStats(const ProcSources& sources) {
  // A positive value in sources overrides the system's own, which lets fixed input files give
  // fixed results.
  const double ticks = sources.ClockTicks > 0 ? sources.ClockTicks : sysconf(_SC_CLK_TCK);
  const double page = sources.PageSize > 0 ? sources.PageSize : sysconf(_SC_PAGESIZE);

  const std::string statPath = (sources.Self / "stat").string();
  auto stat = readFile(statPath);
  if (!stat) return Fail(stat.error());
  auto fields = statFields(*stat, statPath);
  if (!fields) return Fail(fields.error());
  // utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&](int k) -> std::optional<double> {
    // Field 14 is index 11. A list that is too short and a word that is not a number both give
    // nullopt, and k must be at least 3.
    const size_t i = static_cast<size_t>(k - 3);
    return i < fields->size() ? number((*fields)[i]) : std::nullopt;
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) {
    return Fail(errors::New(fmt::format("malformed {}: too few fields", statPath)));
  }

  const std::string systemPath = sources.Stat.string();
  auto system = readFile(systemPath);
  if (!system) return Fail(system.error());
  auto boot = btime(*system, systemPath);
  if (!boot) return Fail(boot.error());

  const std::string limitsPath = (sources.Self / "limits").string();
  auto limits = readFile(limitsPath);
  if (!limits) return Fail(limits.error());
  auto max = maxFds(*limits, limitsPath);
  if (!max) return Fail(max.error());

  std::error_code ec;
  // The error_code form reports a missing or forbidden directory through ec instead of throwing.
  std::filesystem::directory_iterator fds(sources.Self / "fd", ec);
  if (ec) {
    return Fail(errors::New(
        fmt::format("cannot list {}: {}", (sources.Self / "fd").string(), ec.message())));
  }
  // The count includes the descriptor that lists the directory, as other clients' does.
  double open = 0;
  for (; fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    if (ec) break;
    ++open;
  }

  // CPU and start times are in clock ticks and rss is in pages, while vsize is already in bytes.
  // At 100 ticks a second, 250 + 50 ticks are 3 s of CPU, and a start of 500 ticks after a boot
  // time of 1000 gives 1005.
  ProcessStats s;
  s.CPUSeconds = (*utime + *stime) / ticks;
  s.ResidentBytes = *rss * page;
  s.VirtualBytes = *vsize;
  s.StartTimeSeconds = *boot + *start / ticks;
  s.OpenFds = open;
  s.MaxFds = *max;
  return s;
}

}  // namespace trelvik::metrics
