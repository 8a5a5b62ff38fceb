/*
 * Builds readable text for messages. Quote walks its input through DecodeRune one code point at a
 * time, escapes what would not show and copies the rest unchanged. Record only joins names and
 * values without escaping anything.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace trelvik::text {

std::pair<int, int> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length is 1 even for empty input, so a caller must check that a byte is left before
  // advancing, as the loop in Quote does.
  if (s.empty()) return {-1, 1};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int len;
  int cp;
  int min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(len)) return {-1, 1};
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

namespace {
// Code points that are not shown as themselves: C1 controls, the line and paragraph
// separators, format characters that are commonly invisible, and non-characters.
bool printable(int cp) {
  if (cp >= 0x80 && cp <= 0x9F) return false;
  switch (cp) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      break;
  }
  return !(cp >= 0x200B && cp <= 0x200F) && !(cp >= 0x202A && cp <= 0x202E) &&
         !(cp >= 0x2060 && cp <= 0x206F) && !(cp >= 0xE000 && cp <= 0xF8FF);
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s.substr(i));
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only one byte is skipped, so decoding resumes at the next: e2 82 followed by x gives
      // \xe2\x82x.
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp >= 0x80 && !printable(cp)) {
          out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Record(const std::vector<Field>& fields, bool pointer) {
  std::string out = pointer ? "&{" : "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i].name;
    out += ':';
    out += fields[i].value;
  }
  out += '}';
  return out;
}

}  // namespace trelvik::text
