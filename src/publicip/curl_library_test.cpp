#include "publicip/curl_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace trelvik::publicip {
namespace {

// Whether a libcurl is mapped into this process now.
bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("libcurl") != std::string::npos;
}

TEST(CurlLibrary, MissingLibraryIsSaidPlainly) {
  auto got = loadCurlLibrary("libcurl-not-installed.so.0");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with(
      "failed to load libcurl: libcurl-not-installed.so.0: cannot open shared object file"))
      << got.error().Message();
}

TEST(CurlLibrary, LibraryWithoutTheCallsIsRefused) {
  auto got = loadCurlLibrary("libc.so.6");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to load libcurl: libc.so.6 lacks the easy interface");
}

// A fresh process has no libcurl mapped until the first lookup asks for it; after that
// every call gives the same loaded library.
TEST(CurlLibraryDeathTest, LoadedOnFirstUseOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (curlMapped()) std::_Exit(2);
        auto first = Curl();
        if (!first.has_value()) std::_Exit(3);
        if (!curlMapped()) std::_Exit(4);
        auto second = Curl();
        if (!second.has_value() || *second != *first) std::_Exit(5);
        CURL* c = (*first)->easy_init();
        if (c == nullptr) std::_Exit(6);
        (*first)->easy_cleanup(c);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trelvik::publicip
