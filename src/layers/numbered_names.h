// Compile-time tables of names such as "IPProtocol(17)" for every value of a byte, so
// that naming an unrecognised number needs no formatting and no allocation. Internal to
// the packet codec; the tables are constant and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace trelvik::layers::internal {

// 256 names "<prefix>(<n>)"; Prefix must be short enough for the 24-byte slots.
template <std::size_t N>
class NumberedNames {
 public:
  constexpr explicit NumberedNames(const char (&prefix)[N]) {
    static_assert(N - 1 + 5 <= kSlot, "prefix too long");
    for (std::size_t v = 0; v < 256; ++v) {
      std::size_t len = 0;
      for (std::size_t i = 0; i + 1 < N; ++i) text_[v][len++] = prefix[i];
      text_[v][len++] = '(';
      if (v >= 100) text_[v][len++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text_[v][len++] = static_cast<char>('0' + v / 10 % 10);
      text_[v][len++] = static_cast<char>('0' + v % 10);
      text_[v][len++] = ')';
      size_[v] = len;
    }
  }
  constexpr std::string_view operator[](std::size_t v) const { return {text_[v].data(), size_[v]}; }

 private:
  static constexpr std::size_t kSlot = 24;
  std::array<std::array<char, kSlot>, 256> text_{};
  std::array<std::size_t, 256> size_{};
};

}  // namespace trelvik::layers::internal
