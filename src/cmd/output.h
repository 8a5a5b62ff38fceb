// Where the command line writes its text. The program writes to standard output and error
// through the C library's streams; tests collect the text in a string. Deliberately not
// std::ostream: a program that constructs one builds the whole C++ locale (some thirty
// facets, narrow and wide) at start-up, for text that is never formatted through it (8 of
// the 88 page faults of `version`, most of a megabyte of memory).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace trelvik::cmd {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view text) = 0;
  // Hands what was written to the reader (the terminal, the pipe).
  virtual void Flush() = 0;

  Output& operator<<(std::string_view text) {
    Write(text);
    return *this;
  }
};

// A C stream (stdout, stderr). A failed write is not reported, as with std::cout.
class StdioOutput final : public Output {
 public:
  explicit StdioOutput(std::FILE* f) : f_(f) {}
  void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), f_); }
  void Flush() override { std::fflush(f_); }

 private:
  std::FILE* f_;
};

// Keeps everything written, for tests. Flush does nothing.
class StringOutput final : public Output {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  void Flush() override {}
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace trelvik::cmd
