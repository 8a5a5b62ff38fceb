// The logger of the driver-access code. It is never configured by the programs: debug
// and info lines are dropped, error lines are written to standard error as
// "error: <message>\n". The writer can be replaced (tests capture the lines through it).
// Safe from any thread; each line is handed to the writer whole.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace trelvik::driver::supportlog {

// Receives one complete line, newline included.
using Writer = std::function<void(std::string_view line)>;

// Installs `w` as the destination of error lines (an empty function restores standard
// error) and returns the previous one.
Writer SetErrorWriter(Writer w);

// Writes "error: <message>\n" through the current writer.
void Error(std::string_view message);

template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error(fmt::format(format, std::forward<Args>(args)...));
}

// Debug and info lines of the driver-access code go nowhere; the calls stay so that the
// code reads as it logs, and formatting is skipped.
template <typename... Args>
void Debugf(fmt::format_string<Args...>, Args&&...) {}
template <typename... Args>
void Infof(fmt::format_string<Args...>, Args&&...) {}

}  // namespace trelvik::driver::supportlog
