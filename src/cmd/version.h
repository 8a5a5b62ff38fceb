// Build identity of the programs: the version number, the source revision and the build
// time, stamped in by the build (CMake) and printed by the "version" command. Constant
// data; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace trelvik::cmd {

// "0.1.0"-style version of the project; "0.0.0-dev" when the build does not set it.
extern const std::string_view Version;
// Source revision (short git hash, "-dirty" when the tree had changes); "unknown" when
// the build does not set it.
extern const std::string_view Commit;
// Build time, RFC 3339 UTC ("2026-12-14T17:05:00Z"); "unknown" when not set.
extern const std::string_view Date;
// Name and version of the compiler that built the program ("g++ 12.2.0").
extern const std::string_view Compiler;

// The line the "version" command prints, without the newline:
// "Version: 0.1.0 - Commit: 1a2b3c4 - Build Date: 2026-12-14T17:05:00Z - Compiler: g++ 12.2.0".
std::string VersionLine();

}  // namespace trelvik::cmd
