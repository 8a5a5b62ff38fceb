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
  // What each hop's ICMP extensions said (ExtensionsText), after its address.
  bool ICMPExtensions = false;
};

// A hop's ICMP extensions in brackets, one group per object, space-separated: the MPLS
// label stack as "[MPLS label/TC/S/TTL ...]" (top first), each interface as "[in trv-l3b
// 198.18.3.2 mtu 1500]" (role in, sub, out or nexthop; the name, else "ifindex N"; the
// parts the router sent), any other object as "[object class/type length N]", and
// "[extensions: bad checksum]" for a structure whose objects could not be trusted. Empty
// without a structure.
std::string ExtensionsText(const ICMPExtensions& extensions);

// The text form, every line ending in a newline: TextHeading, TextHopLines and TextEndToEnd
// one after the other.
std::string ToText(const Results& results, const TextOptions& options);

// The parts of the text form, for a front end that prints it as it becomes known: the
// heading needs the runs, a TTL's line the hop of every run at that TTL and nothing else
// (runs in the order of their Index, the loss share right after the answers), so that
// it can be printed as soon as no run can change it; the end-to-end line needs the
// statistics Normalize fills.
// The heading: target, address, protocol and the port the runs probed (the target's own
// port when it named one), the number of runs, the source's public address when known.
std::string TextHeading(const Results& results);
// One line per TTL; empty without runs.
std::string TextHopLines(const Results& results, const TextOptions& options);
// The end-to-end line; empty when no probe was sent.
std::string TextEndToEnd(const Results& results, const TextOptions& options);

}  // namespace trelvik::result
