/*
 * Turns macros, given by the build or replaced by fallbacks here, into the exported constants,
 * which VersionLine joins into one line of text.
 */
#include "cmd/version.h"

#include <fmt/format.h>

// The build passes these as string literals (see the programs' block of CMakeLists.txt).
#ifndef TRELVIK_VERSION
#define TRELVIK_VERSION "0.0.0-dev"
#endif
#ifndef TRELVIK_COMMIT
#define TRELVIK_COMMIT "unknown"
#endif
#ifndef TRELVIK_DATE
#define TRELVIK_DATE "unknown"
#endif

#if defined(__clang__)
#define TRELVIK_COMPILER "clang++ " __clang_version__
#elif defined(__GNUC__)
#define TRELVIK_COMPILER "g++ " __VERSION__
#else
#define TRELVIK_COMPILER "unknown compiler"
#endif

namespace trelvik::cmd {

// These would have internal linkage as namespace-scope constants; the extern declarations in the
// header make them visible to other sources.
const std::string_view Version = TRELVIK_VERSION;
const std::string_view Commit = TRELVIK_COMMIT;
const std::string_view Date = TRELVIK_DATE;
const std::string_view Compiler = TRELVIK_COMPILER;

std::string VersionLine() {
  std::string_view compiler = Compiler;
  // Trims a local view, so Compiler itself keeps its spaces; the empty check must come first, as
  // back() on an empty view is undefined.
  while (!compiler.empty() && compiler.back() == ' ')
    compiler.remove_suffix(1);  // clang's ends in one
  return fmt::format("Version: {} - Commit: {} - Build Date: {} - Compiler: {}", Version, Commit,
                     Date, compiler);
}

}  // namespace trelvik::cmd
