#include "server/request_head.h"

#include <algorithm>
#include <cctype>

namespace trelvik::server {
namespace {

bool isTokenChar(unsigned char c) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HeadReader::count(char c) {
  ++headBytes_;
  if (c == '\n') {
    ++line_;
    lineLength_ = 0;
  } else {
    ++lineLength_;
  }
  if (line_ == 0 && lineLength_ > kMaxRequestLine) {
    limit_ = 414;
  } else if (line_ > 0 && (lineLength_ > kMaxHeaderLine || line_ > kMaxHeaderLines + 1 ||
                           headBytes_ > kMaxRequestLine + kMaxHeaderBytes)) {
    limit_ = 431;
  }
  return limit_ == 0;
}

bool HeadReader::Scan(std::string_view received) {
  while (headEnd_ == kIncomplete && scan_ < received.size() && limit_ == 0) {
    const char c = received[scan_++];
    if (!count(c) || c != '\n') continue;
    if (line_ >= 2 && scan_ - lineStart_ == 2 && received[lineStart_] == '\r') headEnd_ = scan_;
    lineStart_ = scan_;
  }
  return headEnd_ != kIncomplete;
}

std::string_view HeadFault(std::string_view head) {
  // The request line is the HTTP parser's; the header lines follow it.
  size_t pos = head.find('\n');
  if (pos == std::string_view::npos) return "incomplete head";
  ++pos;
  int contentLengths = 0;
  int hosts = 0;
  bool chunked = false;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The head ends only at its final CRLF line: an empty line before it (a bare LF)
      // would end the head early for a reader that takes it as the end.
      if (pos >= head.size()) break;
      return "empty line inside the head";
    }
    // A line that continues the one before (obs-fold) could join or split fields
    // differently along the way.
    if (line.front() == ' ' || line.front() == '\t') return "folded header line";
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "header line without a colon";
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return "empty header name";
    if (name.back() == ' ' || name.back() == '\t') return "whitespace before a header's colon";
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
      return "invalid header name";
    }
    const std::string_view value = line.substr(colon + 1);
    // Visible characters, spaces, tabs and bytes past ASCII; never NUL, a bare CR or any
    // other control character.
    if (!std::all_of(value.begin(), value.end(), [](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return c == '\t' || (c >= ' ' && c != 127);
        })) {
      return "control character in a header value";
    }
    if (sameName(name, "Content-Length")) {
      if (++contentLengths > 1) return "more than one Content-Length";
      const std::string_view digits = trimOws(value);
      if (digits.empty() || digits.size() > 18 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "invalid Content-Length";
      }
    } else if (sameName(name, "Host")) {
      if (++hosts > 1) return "more than one Host";
    } else if (sameName(name, "Transfer-Encoding")) {
      chunked = true;
    }
  }
  if (chunked && contentLengths > 0) return "both Transfer-Encoding and Content-Length";
  return {};
}

}  // namespace trelvik::server
