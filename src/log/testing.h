// Test helpers for the process's logger, in the test-only trelvik_log_testing: puts the
// logger back to how a process starts, so that one test's level does not leak into the
// next. Tests capture lines with log::SetWriter. Thread-safe, as the logger is.
#pragma once

namespace trelvik::log::testing {

// Logging off again at the initial level (Info), as before any SetLogLevel. The writer
// set with SetWriter stays as it is.
void Reset();

}  // namespace trelvik::log::testing
