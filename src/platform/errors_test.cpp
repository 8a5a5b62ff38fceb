/*
 * Checks that an error keeps its code and text, that the code is still found under wrapping, and
 * that the text converters accept and refuse the right input. The cases are tables, with the
 * failing row named in most messages. Valid strings are converted to UTF-16 and back, so the two
 * converters are tested against each other as well as against fixed results.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace trelvik::platform {
namespace {

TEST(PlatformErrorTest, CarriesCodeAndSystemText) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {WAIT_TIMEOUT, "The wait operation timed out."},
      {ERROR_OPERATION_ABORTED,
       "The I/O operation has been aborted because of either a thread exit or an application "
       "request."},
      {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_SERVICE_DISABLED,
       "The service cannot be started, either because it is disabled or because it has no "
       "enabled devices associated with it."},
      {0xDEAD, "Unknown error (0xdead)."},
  };
  // The 0xDEAD row has no entry in the message table, so it covers the fallback text.
  for (const auto& c : cases) {
    const Error err = Err(c.code);
    EXPECT_EQ(err.Message(), c.text) << c.code;
    EXPECT_EQ(CodeOf(err), c.code);
    // ASSERT, not EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(errors::As<Errno>(err), nullptr);
    EXPECT_EQ(errors::As<Errno>(err)->Code(), c.code);
  }
}

TEST(PlatformErrorTest, CodeIsFoundThroughWrapsAndAbsentElsewhere) {
  // Two layers, one from each wrapping function, so the lookup has to go deeper than the outermost
  // error.
  const Error wrapped = errors::Wrapf(errors::Wrap("inner", Err(WAIT_TIMEOUT)), "outer: {}", "x");
  EXPECT_EQ(CodeOf(wrapped), WAIT_TIMEOUT);
  EXPECT_EQ(CodeOf(errors::New("plain")), std::nullopt);
  // A C errno is a number too, but it must not pass for a Windows code.
  EXPECT_EQ(CodeOf(errors::FromErrno(EINVAL)), std::nullopt);
}

TEST(UTF16FromStringTest, ConvertsValidTextAndRefusesInvalid) {
  const struct {
    std::string in;
    std::u16string want;
  } good[] = {
      {"", u""},
      {"\\\\.\\vexil\\transporthandle", u"\\\\.\\vexil\\transporthandle"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : good) {
    auto got = UTF16FromString(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(StringFromUTF16(*got), c.in);
  }
  const struct {
    const char* what;
    std::string in;
  } bad[] = {
      {"embedded NUL", std::string("vex\0il", 6)},
      {"lone continuation byte", "a\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"surrogate code point", "\xED\xA0\x80"},
      {"cut sequence", "\xE2\x82"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead byte", "\xFF"},
  };
  for (const auto& c : bad) {
    auto got = UTF16FromString(c.in);
    // Reading got.error() below is valid only when there is no value, so the test has to stop here
    // otherwise.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(CodeOf(got.error()), ERROR_INVALID_PARAMETER) << c.what;
  }
}

}  // namespace
}  // namespace trelvik::platform
