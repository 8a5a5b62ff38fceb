/*
 * Builds immutable error nodes and searches the tree they form. The builders render the whole text
 * once and keep the inner errors as causes; Is and IsErrno then walk those causes depth first,
 * testing a node before its children.
 */
#include "base/errors.h"

#include <cstring>

namespace trelvik::errors {

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(std::move(message)));
}

Error Wrap(std::string_view context, Error inner) {
  // The text must be rendered before inner is moved away, since a moved-from Error has no node to
  // read.
  std::string msg = fmt::format("{}: {}", context, inner.Message());
  return Error(std::make_shared<const Error::Node>(std::move(msg), std::vector<Error>{std::move(inner)}));
}

std::optional<Error> Join(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) msg += '\n';
    msg += errs[i].Message();
  }
  return Error(std::make_shared<const Error::Node>(std::move(msg), std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // Handles are compared, not texts: two separate New("x") errors never match each other.
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {
std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(code, buf, sizeof buf));
}
}  // namespace

// The system text is fetched once here, so later Message() calls just return the stored string.
ErrnoError::ErrnoError(int code) : Error::Node(errnoText(code)), code_(code) {}

Error FromErrno(int code) { return Error(std::make_shared<const ErrnoError>(code)); }

Error FromErrno(std::string_view context, int code) { return Wrap(context, FromErrno(code)); }

bool IsErrno(const Error& err, int code) {
  // Look at every ErrnoError in the chain, not only the first one.
  if (const auto* e = dynamic_cast<const ErrnoError*>(&err.node()); e && e->Code() == code) return true;
  for (const Error& c : err.Causes()) {
    if (IsErrno(c, code)) return true;
  }
  return false;
}

}  // namespace trelvik::errors
