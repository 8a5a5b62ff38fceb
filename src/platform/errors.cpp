/*
 * Maps Windows error codes to Error values and back, and converts text between UTF-8 and UTF-16.
 * Err wraps a code in an Errno whose message MessageOf takes from a fixed table, so the wording
 * does not depend on the host system, and CodeOf recovers the code from an Error. The two
 * converters treat bad input differently: UTF16FromString stops with an ERROR_INVALID_PARAMETER
 * made by Err, while StringFromUTF16 puts in a replacement character and carries on.
 */
#include <array>
#include <utility>

#include "platform/win32.h"

namespace trelvik::platform {
namespace {

struct CodeText {
  DWORD code;
  std::string_view text;
};

// The texts Windows' FormatMessage gives for the codes this module produces.
constexpr std::array kTexts = {
    CodeText{ERROR_SUCCESS, "The operation completed successfully."},
    CodeText{ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    CodeText{ERROR_ACCESS_DENIED, "Access is denied."},
    CodeText{ERROR_INVALID_HANDLE, "The handle is invalid."},
    CodeText{ERROR_NOT_ENOUGH_MEMORY,
             "Not enough memory resources are available to process this command."},
    CodeText{ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    CodeText{ERROR_NOT_SUPPORTED, "The request is not supported."},
    CodeText{ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    CodeText{ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    CodeText{ERROR_INVALID_NAME,
             "The filename, directory name, or volume label syntax is incorrect."},
    CodeText{WAIT_TIMEOUT, "The wait operation timed out."},
    CodeText{ERROR_ABANDONED_WAIT_0, "The wait operation was abandoned."},
    CodeText{ERROR_OPERATION_ABORTED,
             "The I/O operation has been aborted because of either a thread exit or an "
             "application request."},
    CodeText{ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    CodeText{ERROR_SERVICE_REQUEST_TIMEOUT,
             "The service did not respond to the start or control request in a timely "
             "fashion."},
    CodeText{ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    CodeText{ERROR_SERVICE_DISABLED,
             "The service cannot be started, either because it is disabled or because it "
             "has no enabled devices associated with it."},
    CodeText{ERROR_SERVICE_DOES_NOT_EXIST,
             "The specified service does not exist as an installed service."},
    CodeText{ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
             "The service cannot accept control messages at this time."},
    CodeText{ERROR_NOT_FOUND, "Element not found."},
    CodeText{ERROR_NETWORK_UNREACHABLE,
             "The network location cannot be reached. For information about network "
             "troubleshooting, see Windows Help."},
    CodeText{ERROR_HOST_UNREACHABLE,
             "The network location cannot be reached. For information about network "
             "troubleshooting, see Windows Help."},
};

// Errors are immutable, so the ones a busy capture path returns on every call (a
// pending read, a timed-out wait) are made once and shared.
const Error& Shared(DWORD code) {
  // Function-local statics are built on the first call, whichever code is asked for, and C++ makes
  // that first construction thread-safe.
  static const Error pending(std::make_shared<const Errno>(ERROR_IO_PENDING));
  static const Error timeout(std::make_shared<const Errno>(WAIT_TIMEOUT));
  // Anything but ERROR_IO_PENDING gets the timeout error here, so the caller must first make sure
  // the code is one of the two. Err does.
  return code == ERROR_IO_PENDING ? pending : timeout;
}

}  // namespace

// The message is built once, from the parameter, because the base class is constructed before
// code_ is set.
Errno::Errno(DWORD code) : Error::Node(MessageOf(code)), code_(code) {}

Error Err(DWORD code) {
  if (code == ERROR_IO_PENDING || code == WAIT_TIMEOUT) return Shared(code);
  return Error(std::make_shared<const Errno>(code));
}

// Test the optional for presence, not the number for being nonzero: an Errno made from
// ERROR_SUCCESS gives a present value of 0.
std::optional<DWORD> CodeOf(const Error& err) {
  if (const auto* e = errors::As<Errno>(err)) return e->Code();
  return std::nullopt;
}

std::string MessageOf(DWORD code) {
  for (const CodeText& t : kTexts) {
    if (t.code == code) return std::string(t.text);
  }
  // A code without a table row still gets a usable message with its value in lower-case hex, so
  // 0xDEAD reads "Unknown error (0xdead)."
  return fmt::format("Unknown error (0x{:x}).", code);
}

// Strict decoder: the lead byte gives the length n and the first payload bits, and each
// continuation byte adds six more. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC. The first malformed
// sequence fails the whole call, so no partial text is returned.
Result<std::u16string> UTF16FromString(std::string_view s) {
  std::u16string out;
  // One unit per input byte is enough: even a 4-byte sequence yields just two units.
  out.reserve(s.size());
  const auto bad = [] { return Fail(Err(ERROR_INVALID_PARAMETER)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    char32_t min;
    // A NUL would end the name early for an API that takes NUL-terminated strings, so it is
    // refused although it is valid UTF-8.
    if (b0 == 0) return bad();
    if (b0 < 0x80) {
      cp = b0, n = 1, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, n = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, n = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, n = 4, min = 0x10000;
    } else {
      return bad();
    }
    // Must come before the continuation loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) return bad();
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return bad();
      cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 a 2-byte form must reach.
    // Surrogates are refused too, since they would be mistaken for halves of a pair in the output.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction. U+1F600 leaves 0xF600, which gives 0xD83D
      // and 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string StringFromUTF16(std::u16string_view s) {
  std::string out;
  // Just a starting size: one unit can grow to three bytes, so the string may still reallocate.
  out.reserve(s.size());
  auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // The length test comes before s[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      // The low half has been used up; without this step it would also be written as a replacement
      // character.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // An unpaired half has no UTF-8 form, so U+FFFD takes its place and converting back will not
      // restore the input.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace trelvik::platform
