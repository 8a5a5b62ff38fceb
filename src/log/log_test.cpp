#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log/testing.h"

namespace trelvik::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    SetWriter([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    SetWriter(nullptr);
    testing::Reset();
  }
  // The lines without their date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.substr(20));
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, NothingBeforeSwitchedOn) {
  Errorf("boom {}", 1);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(LogTest, LevelsAndPrefixes) {
  SetLogLevel(LogLevel::Info);
  Errorf("e{}", 1);
  Warnf("w{}", 2);
  Infof("i{}", 3);
  Debugf("d{}", 4);
  Tracef("t{}", 5);
  Trace("plain");
  EXPECT_THAT(messages(), ElementsAre("[ERROR] e1\n", "[WARN] w2\n", "[INFO] i3\n"));

  // The capture accumulates across level changes, so the first batch is dropped before the second
  // is compared.
  lines_.clear();
  SetLogLevel(LogLevel::Trace);
  Debugf("d");
  Tracef("t{}", 5);
  Trace("plain {}");  // not a format text
  EXPECT_THAT(messages(), ElementsAre("[DEBUG] d\n", "[TRACE] t5\n", "[TRACE] plain {}\n"));
}

TEST_F(LogTest, LineFormatHasLocalDateAndTime) {
  SetLogLevel(LogLevel::Error);
  Errorf("x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERROR\] x\n)")))
      << lines_[0];
}

// The logger must not add a second newline, nor emit an empty second line.
TEST_F(LogTest, MessageEndingInNewlineIsOneLine) {
  SetLogLevel(LogLevel::Info);
  Infof("done\n");
  EXPECT_THAT(messages(), ElementsAre("[INFO] done\n"));
}

TEST_F(LogTest, TraceFuncIsLazy) {
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("costly");
  };
  SetLogLevel(LogLevel::Debug);
  TraceFunc(make);
  EXPECT_EQ(calls, 0);
  SetLogLevel(LogLevel::Trace);
  TraceFunc(make);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(messages(), ElementsAre("[TRACEFUNC] costly\n"));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  SetLogLevel(LogLevel::Info);
  constexpr int kThreads = 4, kLines = 200;
  {
    // The jthreads join when this inner block ends, so no writer is still running when lines_ is
    // read below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  ASSERT_EQ(lines_.size(), size_t{kThreads * kLines});
  // The pattern must match the entire line, so text from another thread mixed into it, or a
  // missing tail, fails the match.
  std::regex whole(R"(.{20}\[INFO\] thread \d line \d+ x{100}\n)");
  for (const auto& l : lines_) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(ParseLogLevel, Words) {
  struct Case {
    const char* in;
    std::optional<LogLevel> want;
  } cases[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace}, {"INFO", std::nullopt},
      {"", std::nullopt},         {"warning", std::nullopt},
  };
  // An empty want marks a word that must be rejected: matching is case-sensitive and accepts no
  // longer forms such as "warning".
  for (const auto& c : cases) {
    auto got = ParseLogLevel(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
    }
  }
  EXPECT_EQ(ParseLogLevel("INFO").error().Message(),
            R"(invalid log level: "INFO" (valid levels: error, warn, info, debug, trace))");
}

}  // namespace
}  // namespace trelvik::log
