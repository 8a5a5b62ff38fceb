// Errors as values. An Error is a cheap, copyable, immutable handle: a message, the
// causes it wraps (one for a wrapping error, several for a joined one) and, through
// subclasses of Error::Node, a kind that callers can look for anywhere in the chain.
// Result<T> carries a value or an Error; nothing here throws. Thread-safe: Errors are
// immutable and may be shared freely between threads.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trelvik {

class Error {
 public:
  // The shared, immutable body of an error. Kinds derive from it and set the
  // message and causes in their constructor.
  class Node {
   public:
    Node(std::string message, std::vector<Error> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}
    virtual ~Node() = default;
    const std::string& Message() const { return message_; }
    const std::vector<Error>& Causes() const { return causes_; }

   private:
    std::string message_;
    std::vector<Error> causes_;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  const std::string& Message() const { return node_->Message(); }
  // The wrapped cause (one entry) or the joined errors (several); empty for a leaf.
  const std::vector<Error>& Causes() const { return node_->Causes(); }
  const Node& node() const { return *node_; }
  // Identity: true when both handles share one body (a sentinel returned unchanged).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the error side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace errors {

// A plain error with the given text.
Error New(std::string message);

// An error whose message is already formatted and which keeps `cause` reachable, the
// equivalent of a template with "%w": Wrapf(cause, "invalid target: {}", cause).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(std::make_shared<const Error::Node>(
      fmt::format(format, std::forward<Args>(args)...), std::vector<Error>{std::move(cause)}));
}

// "context: inner", keeping inner as the cause.
Error Wrap(std::string_view context, Error inner);

// Joins several errors into one whose text is their texts separated by "\n".
// Returns nothing when `errs` is empty; a single error is still wrapped in a join.
std::optional<Error> Join(std::vector<Error> errs);

// True when `err` or any error in its chain is the very same error as `target`.
bool Is(const Error& err, const Error& target);

// The first node of kind K in the chain of `err` (depth first, the error itself
// first), or null.
template <typename K>
const K* As(const Error& err) {
  static_assert(std::is_base_of_v<Error::Node, K>);
  if (const auto* k = dynamic_cast<const K*>(&err.node())) return k;
  for (const Error& c : err.Causes()) {
    if (const K* k = As<K>(c)) return k;
  }
  return nullptr;
}

// A system error number. Its message is the system's text for the number.
class ErrnoError : public Error::Node {
 public:
  explicit ErrnoError(int code);
  int Code() const { return code_; }

 private:
  int code_;
};

// The Error for a system error number (errno by default).
Error FromErrno(int code = errno);
// "context: <system text>" with the ErrnoError as cause.
Error FromErrno(std::string_view context, int code = errno);
// True when the chain holds an ErrnoError with this number.
bool IsErrno(const Error& err, int code);

}  // namespace errors
}  // namespace trelvik

// "{}" of an Error prints its message.
template <>
struct fmt::formatter<trelvik::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trelvik::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
