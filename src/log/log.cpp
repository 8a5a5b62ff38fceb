#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace trelvik::log {
namespace {

std::atomic<int> currentLevel{static_cast<int>(LogLevel::Info)};
std::atomic<bool> switchedOn{false};

std::mutex writerMu;
// A function-local static is built on first use, so it is ready even during static initialisation.
// Call with writerMu held.
std::function<void(std::string_view)>& writer() {
  static std::function<void(std::string_view)> w;
  return w;
}

void writeAll(int fd, std::string_view s) {
  // write may take only part of the line, so the loop drops what was written and goes on.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors on standard error are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<LogLevel> ParseLogLevel(std::string_view word) {
  static constexpr std::pair<std::string_view, LogLevel> kWords[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [w, level] : kWords) {
    if (w == word) return level;
  }
  return Fail(errors::New(fmt::format(
      "invalid log level: {} (valid levels: error, warn, info, debug, trace)", text::Quote(word))));
}

void SetLogLevel(LogLevel level) {
  // Stored before the switch, whose release pairs with the acquire in Enabled: a thread that sees
  // logging on also sees this level.
  currentLevel.store(static_cast<int>(level), std::memory_order_relaxed);
  switchedOn.store(true, std::memory_order_release);
}

bool Enabled(LogLevel level) {
  return switchedOn.load(std::memory_order_acquire) &&
         currentLevel.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

void Output(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(writerMu);
  if (writer()) {
    // Runs under writerMu, so a writer must not call Output or SetWriter.
    writer()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void Trace(std::string_view text) {
  if (!Enabled(LogLevel::Trace)) return;
  Output("[TRACE] " + std::string(text));
}

void SetWriter(std::function<void(std::string_view)> w) {
  std::lock_guard lock(writerMu);
  writer() = std::move(w);
}

void internal::SwitchOff() {
  switchedOn.store(false, std::memory_order_release);
  currentLevel.store(static_cast<int>(LogLevel::Info), std::memory_order_relaxed);
}

}  // namespace trelvik::log
