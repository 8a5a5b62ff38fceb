#include "base/ip.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/text.h"

namespace trelvik {

namespace {

// Stands in front of the four IPv4 bytes in storage: V4 writes it and Is4In6 looks for it.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A parse failure. `at`, when not empty, is the unparsed rest of the input where the
// problem was found.
Error parseError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return errors::New(fmt::format("ParseAddr({}): {}", text::Quote(in), msg));
  return errors::New(
      fmt::format("ParseAddr({}): {} (at {})", text::Quote(in), msg, text::Quote(at)));
}

// Parses the dotted quad `s` (part or all of `in`, which error messages name) into out.
std::optional<Error> parseIPv4Fields(std::string_view in, std::string_view s,
                                     std::span<uint8_t, 4> out) {
  int val = 0;
  int digits = 0;  // in the current field
  size_t field = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) {
        return parseError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Tested after each digit, so val never gets beyond 2559 and a long run of digits cannot
      // overflow it.
      if (val > 255) return parseError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // ".1.2.3", "1.2.3." and "1..2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return parseError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // Three fields are stored already, so another dot would mean a fifth field and a write past
      // the fourth byte.
      if (field == 3) return parseError(in, "IPv4 address too long");
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return parseError(in, "unexpected character", s.substr(i));
    }
  }
  if (field < 3) return parseError(in, "IPv4 address too short");
  // No dot follows the last field, so it is stored here. It has at least one digit, as a trailing
  // dot was refused above.
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

Result<IPAddr> parseIPv4(std::string_view in) {
  std::array<uint8_t, 4> b{};
  if (auto err = parseIPv4Fields(in, in, b)) return Fail(*err);
  return IPAddr::From4(b);
}

// The -1 for other characters is what ends a group in parseIPv6.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes per group, and notes in ellipsis where "::" stood. Only after
// all the text is read is the length of the gap known, and then the groups behind it are moved to
// the end.
Result<IPAddr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The split is at the first '%', so the zone may itself contain dots, colons or another '%'.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(parseError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset in ip where "::" stands
  // A leading "::" is taken here because the loop expects every group to start with a digit.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::From16(ip, zone);
  }

  int i = 0;  // bytes filled
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexValue(s[off]);
      if (v < 0) break;
      // A fifth digit is refused, so acc fits in 16 bits and splits exactly into two bytes below.
      if (off > 3) return Fail(parseError(in, "each group must have 4 or less digits", s));
      acc = (acc << 4) | static_cast<unsigned>(v);
    }
    if (off == 0) {
      return Fail(parseError(in, "each colon-separated field must have at least one digit", s));
    }

    // Digits followed by a dot start the embedded IPv4 address, which must end the text.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(parseError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(parseError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // s still begins at the digits just read as hex, so the quad is read again from its start,
      // now as decimal.
      if (auto err = parseIPv4Fields(in, s, std::span<uint8_t, 4>(ip.data() + i, 4))) {
        return Fail(*err);
      }
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(parseError(in, "unexpected character, want colon", s));
    if (s.size() == 1) {
      return Fail(parseError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(parseError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      // Text such as "1::" is complete here; another round would reject the empty group.
      if (s.empty()) break;
    }
  }

  // Text is left over only when all 16 bytes are filled: 1:2:3:4:5:6:7:8:9 leaves "9".
  if (!s.empty()) return Fail(parseError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(parseError(in, "address string too short"));
    // Move the groups after "::" to the end and zero the gap.
    int n = 16 - i;
    // For 2001:db8::1, i is 6, ellipsis is 4 and n is 10: bytes 4 and 5 move to 14 and 15, then 4
    // to 13 are zeroed. The copy runs backward because source and target may overlap.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(parseError(in, "the :: must expand to at least one field of zeros"));
  }
  return IPAddr::From16(ip, zone);
}

void appendV4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Reads the bytes as big-endian, so the value is the same on any machine.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.family_ = Family::kV4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IPAddr IPAddr::From4(std::span<const uint8_t, 4> b) { return V4(b[0], b[1], b[2], b[3]); }

IPAddr IPAddr::From16(std::span<const uint8_t, 16> b, std::string_view zone) {
  IPAddr ip;
  ip.family_ = Family::kV6;
  std::copy(b.begin(), b.end(), ip.bytes_.begin());
  ip.zone_ = zone;
  return ip;
}

std::optional<IPAddr> IPAddr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4(b.first<4>());
  if (b.size() == 16) return From16(b.first<16>());
  return std::nullopt;
}

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return parseIPv4(s);
      case ':': return parseIPv6(s);
      case '%':
        // Most likely an IPv6 address with a zone whose address part is missing.
        return Fail(parseError(s, "missing IPv6 address"));
      default: break;
    }
  }
  return Fail(parseError(s, "unable to parse IP"));
}

bool IPAddr::Is4In6() const {
  // The family test is needed because a plain IPv4 address holds the same prefix.
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::span<const uint8_t> IPAddr::AsSlice() const {
  switch (family_) {
    case Family::kV4: return std::span<const uint8_t>(bytes_).subspan(12);
    case Family::kV6: return bytes_;
    case Family::kNone: break;
  }
  return {};
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IPAddr::String() const {
  std::string out;
  switch (family_) {
    case Family::kNone: return "invalid IP";
    case Family::kV4: appendV4(out, &bytes_[12]); return out;
    case Family::kV6: break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, &bytes_[12]);
  } else {
    std::array<unsigned, 8> groups;
    for (size_t g = 0; g < 8; ++g) groups[g] = (bytes_[2 * g] << 8) | bytes_[2 * g + 1];
    // The longest run of at least two zero groups; the first one wins a tie.
    int best = -1;
    // Starting at 1 makes a single zero group too short to win, so 1:0:2:3:4:5:6:7 is printed in
    // full.
    int bestLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[end] == 0) ++end;
      if (end - g > bestLen) {
        best = g;
        bestLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8;) {
      if (g == best) {
        out += "::";
        g += bestLen;
        continue;
      }
      // The group right after the run needs no colon, as "::" already supplied it. For
      // 2001:db8:0:0:0:0:0:1, best is 2 and bestLen 5, so group 7 follows directly. With no run
      // the sum is 0, which g > 0 rules out.
      if (g > 0 && g != best + bestLen) out += ':';
      fmt::format_to(std::back_inserter(out), "{:x}", groups[g]);
      ++g;
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6()) {
    return std::all_of(a.bytes_.begin(), a.bytes_.end() - 1, [](uint8_t b) { return b == 0; }) &&
           a.bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    const uint8_t* b = &a.bytes_[12];
    // The mask keeps the upper four bits, so second bytes 16 to 31 match after 172.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit accepts first bytes fc and fd alike.
  if (a.Is6()) return (a.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return "invalid AddrPort";
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(errors::New(fmt::format("ParseAddrPort({}): {}", text::Quote(s), msg)));
  };
  // The last colon is the separator, since an IPv6 address has colons of its own.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return fail("no IP");
  if (port.empty()) return fail("no port");
  bool bracketed = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }

  uint32_t p = 0;
  for (char c : port) {
    // p is at most 65535 before each step, so the product fits in 32 bits. Leading zeros are
    // accepted: "0080" is port 80.
    if (c < '0' || c > '9' || (p = p * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      return fail(fmt::format("invalid port {}", text::Quote(port)));
    }
  }

  auto addr = IPAddr::Parse(ip);
  if (!addr)
    return Fail(errors::Wrapf(addr.error(), "ParseAddrPort({}): {}", text::Quote(s), addr.error()));
  if (bracketed && addr->Is4()) return fail("square brackets can only be used with IPv6 addresses");
  // Without brackets fe80::1:80 would split into fe80::1 and 80, though it is also a whole
  // address, so it is refused.
  if (!bracketed && addr->Is6())
    return fail("IPv6 addresses must be surrounded by square brackets");
  return AddrPort(*std::move(addr), static_cast<uint16_t>(p));
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out) const {
  // Clears the whole storage, so the bytes beyond the structure copied in are zero too.
  std::memset(&out, 0, sizeof out);
  if (addr_.Is4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_);
    auto b = addr_.As4();
    std::memcpy(&sin.sin_addr, b.data(), b.size());
    std::memcpy(&out, &sin, sizeof sin);
    return sizeof sin;
  }
  if (addr_.Is6()) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port_);
    auto b = addr_.As16();
    std::memcpy(&sin6.sin6_addr, b.data(), b.size());
    std::string_view zone = addr_.Zone();
    if (!zone.empty()) {
      bool numeric =
          std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (numeric) {
        uint64_t idx = 0;
        for (char c : zone) {
          idx = idx * 10 + static_cast<uint64_t>(c - '0');
          // Stopping here also keeps the 64-bit idx from wrapping on a long zone; 4294967296
          // already gives 0.
          if (idx > UINT32_MAX) {
            idx = 0;  // not an interface index that can exist
            break;
          }
        }
        sin6.sin6_scope_id = static_cast<uint32_t>(idx);
      } else {
        // The zone is a view without a guaranteed terminator, so a string is made for the C call.
        sin6.sin6_scope_id = if_nametoindex(std::string(zone).c_str());
      }
    }
    std::memcpy(&out, &sin6, sizeof sin6);
    return sizeof sin6;
  }
  return 0;
}

std::optional<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  sa_family_t family;
  // Copied rather than read through a cast, so sa need not be aligned; the same goes for the
  // structures below.
  std::memcpy(&family, reinterpret_cast<const char*>(sa) + offsetof(sockaddr, sa_family),
              sizeof family);
  if (family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, b.size());
    return AddrPort(IPAddr::From4(b), ntohs(sin.sin_port));
  }
  if (family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, b.size());
    std::string zone;
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      if (if_indextoname(sin6.sin6_scope_id, name) != nullptr) {
        zone = name;
      } else {
        // ToSockaddr reads an all-digit zone as an index, so this form converts back to the same
        // scope id.
        zone = std::to_string(sin6.sin6_scope_id);
      }
    }
    return AddrPort(IPAddr::From16(b, zone), ntohs(sin6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace trelvik

size_t std::hash<trelvik::IPAddr>::operator()(const trelvik::IPAddr& a) const noexcept {
  // Family and bytes through a 64-bit mix; the zone only when there is one.
  auto b = a.As16();
  // The tag separates an IPv4 address from its mapped IPv6 form, whose 16 bytes are identical.
  uint64_t h = a.Is4() ? 1 : a.Is6() ? 2 : 0;
  for (uint64_t half : {trelvik::load64(b.data()), trelvik::load64(b.data() + 8)}) {
    h ^= half + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  if (!a.Zone().empty()) h ^= std::hash<std::string_view>{}(a.Zone()) * 0x100000001b3ULL;
  return static_cast<size_t>(h);
}

size_t std::hash<trelvik::AddrPort>::operator()(const trelvik::AddrPort& a) const noexcept {
  size_t h = std::hash<trelvik::IPAddr>{}(a.Addr());
  // Mixes the port into the address hash, so different ports of one host spread out.
  return h ^ (a.Port() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
