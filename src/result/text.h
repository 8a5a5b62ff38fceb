// The results document in the layout people know from traceroute, for reading at a
// terminal: a heading, one line per TTL with the address and round-trip time every run
// saw there (a new address is named before its time, so load-balanced paths show several),
// the share of runs without an answer at that TTL, then one end-to-end line. Pure
// formatting of a finished document; thread-safe.
#pragma once

#include <string>

#include "result/result.h"

namespace trelvik::result {

struct TextOptions {
  // ANSI colours: silent probes, losses and the destination stand out. Only for a
  // terminal, and never when the user set NO_COLOR.
  bool Color = false;
};

// The text form, every line ending in a newline.
std::string ToText(const Results& results, const TextOptions& options);

}  // namespace trelvik::result
