/*
 * Sends each error line to an installed writer or, when none is set, to standard error, with one
 * mutex guarding both the writer's replacement and its use.
 */
#include "driver/support_log.h"

#include <unistd.h>

#include <mutex>

namespace trelvik::driver::supportlog {
namespace {

std::mutex& writerMu() {
  static std::mutex mu;
  return mu;
}

Writer& currentWriter() {
  static Writer w;
  return w;
}

void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // Bounded: each pass writes at least one byte or gives up.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Writer SetErrorWriter(Writer w) {
  std::lock_guard lock(writerMu());
  return std::exchange(currentWriter(), std::move(w));
}

void Error(std::string_view message) {
  std::string line = "error: ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(writerMu());
  if (currentWriter()) {
    // The writer runs with the lock held, so it must not call Error or SetErrorWriter itself: the
    // mutex is not recursive.
    currentWriter()(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace trelvik::driver::supportlog
