// The library's leveled logger. One process-wide level and an on/off switch: nothing is
// written until a front end calls SetLogLevel, which also chooses the level. Lines go to
// standard error as "2006/01/02 15:04:05 [INFO] message". Format texts use fmt's "{}"
// placeholders; a call below the current level formats nothing. Safe from any thread;
// each line is written whole.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace trelvik::log {

enum class LogLevel : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Maps "error", "warn", "info", "debug" or "trace" (exactly) to its level.
Result<LogLevel> ParseLogLevel(std::string_view word);

// Sets the level and switches logging on, for the rest of the process.
void SetLogLevel(LogLevel level);

// True when a line at `level` would be written now.
bool Enabled(LogLevel level);

// Writes one line (date, time, message) through the process's line logger.
void Output(std::string_view message);

namespace detail {
template <typename... Args>
void logf(LogLevel level, std::string_view prefix, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!Enabled(level)) return;
  std::string msg(prefix);
  fmt::format_to(std::back_inserter(msg), format, std::forward<Args>(args)...);
  Output(msg);
}
}  // namespace detail

template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  detail::logf(LogLevel::Error, "[ERROR] ", format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  detail::logf(LogLevel::Warn, "[WARN] ", format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  detail::logf(LogLevel::Info, "[INFO] ", format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  detail::logf(LogLevel::Debug, "[DEBUG] ", format, std::forward<Args>(args)...);
}
template <typename... Args>
void Tracef(fmt::format_string<Args...> format, Args&&... args) {
  detail::logf(LogLevel::Trace, "[TRACE] ", format, std::forward<Args>(args)...);
}

void Trace(std::string_view text);

// Calls `make` (only when trace lines are written) and logs the text it returns.
template <typename F>
void TraceFunc(F&& make) {
  if (!Enabled(LogLevel::Trace)) return;
  Output("[TRACEFUNC] " + std::string(std::forward<F>(make)()));
}

// Sends every line (whole, ending in a newline) to `writer` instead of standard error;
// nullptr restores standard error. The writer runs under the logger's lock, one line at
// a time, and must not log. A front end uses it to keep a progress display intact.
void SetWriter(std::function<void(std::string_view line)> writer);

namespace internal {
// Logging off again at the initial level (Info), as when the process started. The way in
// for the test-only trelvik_log_testing (log/testing.h), which tests use between cases;
// shipping code never switches logging off.
void SwitchOff();
}  // namespace internal

}  // namespace trelvik::log
