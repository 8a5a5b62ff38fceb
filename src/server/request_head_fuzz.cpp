// libFuzzer target for the request-head reader: the first input byte sets the size of the
// pieces the rest arrives in, as a connection's reads would split it. Besides what the
// sanitizers catch, it traps when the reader breaks its contract: where the head ends and
// which bound it broke do not depend on how the bytes arrived; a complete head ends with
// its empty line and breaks no bound; and a head judged well formed holds no NUL, no bare
// CR and at most one Content-Length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_head.h"

namespace {

using namespace trelvik::server;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

size_t countNames(std::string_view head, std::string_view lowerName) {
  size_t n = 0;
  for (size_t at = 0; (at = head.find('\n', at)) != std::string_view::npos;) {
    ++at;
    std::string_view line = head.substr(at, lowerName.size() + 1);
    if (line.size() != lowerName.size() + 1 || line.back() != ':') continue;
    bool same = true;
    for (size_t i = 0; i < lowerName.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == lowerName[i];
    }
    n += same ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);

  HeadReader whole;
  const bool wholeDone = whole.Scan(all);
  HeadReader pieces;
  bool piecesDone = false;
  for (size_t n = 0; n < all.size() && !piecesDone && pieces.LimitStatus() == 0;) {
    n = std::min(all.size(), n + piece);
    piecesDone = pieces.Scan(all.substr(0, n));
  }
  check(wholeDone == piecesDone);
  check(whole.LimitStatus() == pieces.LimitStatus());
  if (!wholeDone) {
    check(whole.LimitStatus() == 0 || whole.LimitStatus() == 414 || whole.LimitStatus() == 431);
    return 0;
  }
  check(whole.End() == pieces.End());
  check(whole.LimitStatus() == 0);
  const std::string_view head = all.substr(0, whole.End());
  check(head.ends_with("\n\r\n"));
  check(head.size() <= kMaxRequestLine + kMaxHeaderBytes);

  const std::string_view fault = HeadFault(head);
  check(fault == HeadFault(head));
  if (fault.empty()) {
    const std::string_view headers = head.substr(head.find('\n') + 1);
    check(headers.find('\0') == std::string_view::npos);
    for (size_t at = 0; (at = headers.find('\r', at)) != std::string_view::npos; ++at) {
      check(at + 1 < headers.size() && headers[at + 1] == '\n');
    }
    check(countNames(head, "content-length") <= 1);
    check(countNames(head, "host") <= 1);
  }
  return 0;
}
