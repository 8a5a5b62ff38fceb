#include "result/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "result/split.h"

namespace trelvik::result {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";

// A line being built, its parts in colour where asked.
class line {
 public:
  explicit line(bool color) : color_(color) {}

  void Add(std::string_view s, std::string_view colorCode = {}) {
    if (color_ && !colorCode.empty()) {
      text_ += colorCode;
      text_ += s;
      text_ += kReset;
    } else {
      text_ += s;
    }
  }
  const std::string& Text() const { return text_; }

 private:
  bool color_;
  std::string text_;
};

// The traceroute marks of an ICMP destination-unreachable answer ("!H", "!X", ...), as
// traceroute prints them; empty for time exceeded, echo replies, TCP answers and the port
// unreachable a UDP target sends.
std::string unreachableMark(const TracerouteHop& h) {
  const bool v4 = h.IPAddress.Unmap().Is4();
  if (v4 && h.ICMPType == 3) {
    switch (h.ICMPCode) {
      case 0:   // network
      case 6:   // network unknown
      case 8:   // source host isolated
      case 11:  // network for type of service
        return "!N";
      case 1:   // host
      case 7:   // host unknown
      case 12:  // host for type of service
        return "!H";
      case 2:
        return "!P";
      case 3:
        return "";
      case 4:
        return "!F";
      case 5:
        return "!S";
      case 9:
      case 10:
      case 13:
        return "!X";
      case 14:
        return "!V";
      case 15:
        return "!C";
      default:
        return fmt::format("!<{}>", h.ICMPCode);
    }
  }
  if (!v4 && h.IPAddress.Is6() && h.ICMPType == 1) {
    switch (h.ICMPCode) {
      case 0:  // no route
        return "!N";
      case 1:  // administratively prohibited
        return "!X";
      case 2:  // beyond the scope of the source address
      case 3:  // address unreachable
        return "!H";
      case 4:
        return "";
      default:
        return fmt::format("!<{}>", h.ICMPCode);
    }
  }
  return "";
}

// "name (address)" when reverse DNS named it, else the address; then its AS when known.
std::string hostText(const IPAddr& addr, const std::vector<std::string>& names,
                     const std::optional<ASInfo>& as) {
  std::string s =
      names.empty() ? addr.String() : fmt::format("{} ({})", names.front(), addr.String());
  if (as) s += fmt::format(" [AS{}]", as->Number);
  return s;
}

std::string_view roleText(InterfaceRole role) {
  switch (role) {
    case InterfaceRole::kIncoming:
      return "in";
    case InterfaceRole::kSubIP:
      return "sub";
    case InterfaceRole::kOutgoing:
      return "out";
    case InterfaceRole::kNextHop:
      return "nexthop";
  }
  return "";
}

}  // namespace

std::string ExtensionsText(const ICMPExtensions& e) {
  if (!e.Present) return "";
  if (!e.ChecksumValid) return "[extensions: bad checksum]";
  std::vector<std::string> groups;
  if (!e.MPLS.empty()) {
    std::string g = "[MPLS";
    for (const MPLSLabel& l : e.MPLS) {
      g += fmt::format(" {}/{}/{}/{}", l.Label, l.TrafficClass, l.BottomOfStack ? 1 : 0, l.TTL);
    }
    groups.push_back(g + "]");
  }
  for (const InterfaceInfo& i : e.Interfaces) {
    std::string g = fmt::format("[{}", roleText(i.Role));
    if (i.Name) {
      g += " " + *i.Name;
    } else if (i.IfIndex) {
      g += fmt::format(" ifindex {}", *i.IfIndex);
    }
    if (i.Address.IsValid()) g += " " + i.Address.Unmap().String();
    if (i.MTU) g += fmt::format(" mtu {}", *i.MTU);
    groups.push_back(g + "]");
  }
  for (const ExtensionObject& o : e.Other) {
    groups.push_back(fmt::format("[object {}/{} length {}]", o.Class, o.Type, o.Length));
  }
  std::string out;
  for (const std::string& g : groups) {
    if (!out.empty()) out += ' ';
    out += g;
  }
  return out;
}

std::string TextHeading(const Results& r) {
  IPAddr dest;
  // The port the runs probed: the request's unless the target named its own.
  int port = r.Destination.Port;
  size_t runs = 0;
  if (r.Traceroute.Runs) {
    runs = r.Traceroute.Runs->size();
    for (const TracerouteRun& run : *r.Traceroute.Runs) {
      if (run.Destination.IPAddress.IsValid()) {
        dest = run.Destination.IPAddress.Unmap();
        if (run.Destination.Port != 0) port = run.Destination.Port;
        break;
      }
    }
  }
  std::string s = fmt::format("traceroute to {}", r.Destination.Hostname);
  if (dest.IsValid()) s += fmt::format(" ({})", dest.String());
  s += fmt::format(", {}", r.Protocol);
  if (r.Protocol != "icmp") s += fmt::format(" port {}", port);
  s += fmt::format(", {} run{}", runs, runs == 1 ? "" : "s");
  if (r.Traceroute.Runs) {
    for (const TracerouteRun& run : *r.Traceroute.Runs) {
      if (run.Fallback.empty()) continue;
      s += fmt::format(", fell back to {}", run.Fallback);
      break;
    }
  }
  s += "\n";
  if (!r.Source.PublicIP.empty()) s += fmt::format("source public IP {}\n", r.Source.PublicIP);
  return s;
}

namespace {

// One line per TTL from the lowest to the highest any run reached. A line is made of that
// TTL's hops alone, so that each can be printed once it is settled, before later ones are
// known.
std::vector<line> hopLines(const Results& r, const TextOptions& options) {
  const bool color = options.Color;
  std::vector<line> lines;
  if (!r.Traceroute.Runs) return lines;
  // The runs in the order they were started: a run's place does not wait for the others'
  // ends.
  std::vector<const TracerouteRun*> ordered;
  for (size_t i : internal::RunColumns(r)) ordered.push_back(&(*r.Traceroute.Runs)[i]);
  // TTL -> the hop of each run at that TTL (null where the run never probed it).
  std::map<int, std::vector<const TracerouteHop*>> byTTL;
  const size_t runs = ordered.size();
  for (size_t i = 0; i < runs; ++i) {
    const auto& hops = ordered[i]->Hops;
    if (!hops) continue;
    for (const HopPtr& h : *hops) {
      if (!h) continue;
      auto& slot = byTTL[h->TTL];
      slot.resize(runs, nullptr);
      slot[i] = h.get();
    }
  }
  if (byTTL.empty()) return lines;

  for (int ttl = byTTL.begin()->first; ttl <= byTTL.rbegin()->first; ++ttl) {
    line l(color);
    l.Add(fmt::format("{:>2}", ttl));
    int nProbed = 0, nLost = 0, nMarked = 0;
    IPAddr shown;
    std::string shownExtensions;
    auto it = byTTL.find(ttl);
    if (it != byTTL.end()) {
      for (const TracerouteHop* h : it->second) {
        if (h == nullptr) continue;
        ++nProbed;
        if (!h->IPAddress.IsValid()) {
          ++nLost;
          l.Add("  ");
          l.Add("*", kYellow);
          continue;
        }
        if (!(h->IPAddress == shown)) {
          shown = h->IPAddress;
          l.Add("  ");
          l.Add(hostText(h->IPAddress, h->ReverseDns, h->AS),
                h->IsDest ? kGreen : std::string_view{});
          shownExtensions.clear();
        }
        // Said again only when this answer says something other than the last one shown.
        if (options.ICMPExtensions) {
          std::string ext = ExtensionsText(h->Extensions);
          if (!ext.empty() && ext != shownExtensions) {
            l.Add(" " + ext);
            shownExtensions = std::move(ext);
          }
        }
        l.Add(fmt::format("  {:.3f} ms", h->RTT));
        if (std::string mark = unreachableMark(*h); !mark.empty()) {
          ++nMarked;
          l.Add(" " + mark, kRed);
        }
      }
    }
    const double share = nProbed == 0 ? 0 : 100.0 * nLost / nProbed;
    l.Add("   loss ");
    l.Add(fmt::format("{:.0f}%", share), nLost > 0 ? kRed : std::string_view{});
    if (it != byTTL.end()) {
      if (std::string split = internal::SplitText(it->second); !split.empty()) l.Add("   " + split);
    }
    lines.push_back(std::move(l));
    // Every answer at this TTL says the path is closed here: nothing beyond is real
    // (routers past a prohibiting one are the same router answering again).
    if (nMarked > 0 && nMarked == nProbed - nLost) break;
  }
  return lines;
}

std::string endToEnd(const E2eProbe& e, bool color) {
  line l(color);
  l.Add(fmt::format("end-to-end: {} sent, {} received, ", e.PacketsSent, e.PacketsReceived));
  // The field holds a fraction despite its name: 0.25 becomes 25%.
  const double loss = 100.0 * e.PacketLossPercentage;
  l.Add(fmt::format("{:.0f}% loss", loss), loss > 0 ? kRed : std::string_view{});
  // With no answer there are no round-trip times to summarise, so the line ends after the loss.
  if (e.PacketsReceived > 0) {
    l.Add(fmt::format(", rtt min/avg/max {:.3f}/{:.3f}/{:.3f} ms, jitter {:.3f} ms", e.RTT.Min,
                      e.RTT.Avg, e.RTT.Max, e.Jitter));
  }
  return l.Text() + "\n";
}

}  // namespace

std::string TextHopLines(const Results& results, const TextOptions& options) {
  std::string out;
  for (const line& l : hopLines(results, options)) {
    out += l.Text();
    out += '\n';
  }
  return out;
}

std::string TextEndToEnd(const Results& results, const TextOptions& options) {
  if (results.E2eProbe.PacketsSent <= 0) return "";
  return endToEnd(results.E2eProbe, options.Color);
}

std::string ToText(const Results& results, const TextOptions& options) {
  return TextHeading(results) + TextHopLines(results, options) + TextEndToEnd(results, options);
}

}  // namespace trelvik::result
