#include "cmd/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace trelvik::cmd {
namespace {

constexpr std::string_view kErase = "\r\033[K";

// The terminal output cut at every erase-line sequence.
std::vector<std::string> segments(const std::string& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = out.find(kErase, start);
    parts.push_back(out.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + kErase.size();
  }
}

const traceroute::ProgressEvent kTotals{.RunsDone = 0, .RunsTotal = 3, .E2eDone = 0, .E2eTotal = 0};

// A printed line replaces the progress line, which is drawn again below it; once finished,
// lines go out alone.
TEST(ProgressLine, PrintWritesAboveTheLineAndRedrawsIt) {
  StringOutput out;
  {
    ProgressLine p(out, kTotals, std::chrono::hours(1));
    p.Print("first log line\n");
    p.Finish();
    p.Print("after the end\n");
  }
  const auto parts = segments(out.str());
  ASSERT_EQ(parts.size(), 5u) << out.str();
  EXPECT_EQ(parts[0], "");
  EXPECT_TRUE(parts[1].starts_with("tracing: runs 0/3,")) << parts[1];
  EXPECT_EQ(parts[2], "first log line\n");
  EXPECT_TRUE(parts[3].starts_with("tracing: runs 0/3,")) << parts[3];
  EXPECT_EQ(parts[4], "after the end\n");
}

// Lines printed from several threads while counts change arrive whole, each followed by the
// progress line, and the last thing on the terminal before the end is the progress line.
TEST(ProgressLine, ConcurrentLinesStayWhole) {
  StringOutput out;
  constexpr int kThreads = 4, kLines = 50;
  {
    ProgressLine p(out, kTotals, std::chrono::milliseconds(1));
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&p, t] {
        for (int i = 0; i < kLines; ++i) {
          p.Print("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
          p.Update({.RunsDone = 1, .RunsTotal = 3, .E2eDone = 0, .E2eTotal = 0});
        }
      });
    }
    threads.clear();
  }
  const auto parts = segments(out.str());
  int lines = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& s = parts[i];
    if (s.empty()) continue;
    if (s.starts_with("tracing:")) {
      EXPECT_EQ(s.find('\n'), std::string::npos) << s;
      continue;
    }
    ++lines;
    EXPECT_TRUE(s.starts_with("thread ") && s.ends_with("\n")) << s;
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << s;
    ASSERT_LT(i + 1, parts.size());
    EXPECT_TRUE(parts[i + 1].starts_with("tracing:")) << "no progress line after " << s;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(parts.back(), "");  // erased at the end
}

}  // namespace
}  // namespace trelvik::cmd
