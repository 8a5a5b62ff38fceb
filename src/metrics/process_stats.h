// The standard process metrics of this process, read from procfs when they are collected.
#pragma once

#include <filesystem>
#include <optional>

#include "base/errors.h"

namespace trelvik::metrics {

struct ProcessStats {
  double CPUSeconds = 0;         // user + system time
  double ResidentBytes = 0;      // resident set size
  double VirtualBytes = 0;       // virtual memory size
  double StartTimeSeconds = 0;   // since the Unix epoch
  double OpenFds = 0;            // entries of the fd directory
  std::optional<double> MaxFds;  // the soft limit; nullopt when unlimited
};

// Where the numbers come from, and the kernel's units. The defaults are those of this
// process; tests point them at a fixture directory.
struct ProcSources {
  std::filesystem::path Self = "/proc/self";  // stat, fd/, limits
  std::filesystem::path Stat = "/proc/stat";  // btime
  long ClockTicks = 0;                        // per second; 0: sysconf(_SC_CLK_TCK)
  long PageSize = 0;                          // bytes; 0: sysconf(_SC_PAGESIZE)
};

// Reads <Self>/stat (utime, stime, starttime, vsize, rss: found after the last ')', since
// the command name in parentheses may itself hold spaces and parentheses), <Stat>'s btime,
// counts <Self>/fd and reads "Max open files" of <Self>/limits. Fails naming the file
// that is missing or malformed.
Result<ProcessStats> ReadProcessStats(const ProcSources& sources = {});

}  // namespace trelvik::metrics
