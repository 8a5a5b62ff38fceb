// Reading a request's line and headers as they arrive on a connection: where the head ends,
// whether it broke a size bound (414, 431), and whether its header lines are well formed
// (field syntax of HTTP/1.1, one Content-Length and one Host at most, no folded lines, no
// control characters), so that what follows a head can be framed one way only. Plain values
// and pure functions; a HeadReader belongs to one connection and one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace trelvik::server {

// Bounds on a request's line and headers. Past them the request is answered 414 (request
// line) or 431 (header lines) and its connection closed, before any more of it is read.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;

// Finds the end of a request's head in the bytes received so far: the request line, then
// header lines up to the first line that is just CRLF. Counts the bytes against the bounds
// on the way; once one breaks, it reads no further and LimitStatus says which.
class HeadReader {
 public:
  // Scans `received` (every byte of this request received so far, from its first; each
  // call sees what the last one saw and perhaps more) from where the last call stopped.
  // True once the head is complete.
  bool Scan(std::string_view received);
  // 414 or 431 when the request broke a bound, else 0.
  int LimitStatus() const { return limit_; }
  // The head's length, its final CRLF included, once Scan returned true.
  size_t End() const { return headEnd_; }
  // For the next request, counted from the start of the bytes then passed.
  void Reset() { *this = HeadReader(); }

 private:
  // Accounts for one byte; false once a bound breaks.
  bool count(char c);

  static constexpr size_t kIncomplete = static_cast<size_t>(-1);
  size_t scan_ = 0;       // bytes scanned
  size_t lineStart_ = 0;  // where the current line starts
  size_t headEnd_ = kIncomplete;
  size_t line_ = 0;  // line ends seen
  size_t lineLength_ = 0;
  size_t headBytes_ = 0;
  int limit_ = 0;
};

// Why the complete head `head` (as HeadReader delimits it) must be answered 400 and its
// connection closed, or empty when its header lines are well formed. The request line is
// left to the HTTP parser (its method table and version checks).
std::string_view HeadFault(std::string_view head);

}  // namespace trelvik::server
