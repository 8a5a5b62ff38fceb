// Text renderings used by messages and trace lines: a quoted string with backslash
// escapes (the "%q" form) and a record as "{Name:value Name:value}" (the "%+v" form,
// with a leading "&" for a record held by pointer). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvik::text {

// `s` in double quotes; quotes, backslashes, control characters, non-printing code
// points and invalid UTF-8 bytes are written as escapes (\n, \t, \x7f, \u2028, ...).
std::string Quote(std::string_view s);

struct Field {
  std::string_view name;
  std::string value;
};

// "{A:1 B:x}", or "&{A:1 B:x}" when `pointer` is set.
std::string Record(const std::vector<Field>& fields, bool pointer = false);

// Decodes one UTF-8 code point at the start of `s`. Returns the code point and the
// number of bytes used, or {-1, 1} for an invalid or truncated sequence.
std::pair<int, int> DecodeRune(std::string_view s);

}  // namespace trelvik::text
