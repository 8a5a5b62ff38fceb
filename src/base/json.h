// A streaming JSON writer for the product's output documents. The rendering is part of
// the output format and is byte-exact: compact or indented by two spaces, floats as the
// shortest text that reads back at the field's width, strings escaped HTML-safe.
// A writer owns its output buffer and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace trelvik {

// Values are written in document order: a container is opened, filled (in an object,
// Key() before every value) and closed. Misuse (a value without a key, a stray close, a
// second top-level value) and values JSON cannot hold (NaN, infinities) do not stop the
// writer; the first such problem is what Finish() reports.
class JsonWriter {
 public:
  // `indent`: one member or element per line, each level indented by two spaces, and
  // "key": value with one space after the colon. Otherwise no whitespace at all.
  explicit JsonWriter(bool indent);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same double: 0.1, 100, -0, 1e-7, 1e+21.
  void Float64(double v);
  // Shortest text that reads back as the same float: 0.33333334 for 1/3.
  void Float32(float v);
  void Bool(bool v);
  void Null();

  // The document (no trailing newline), or the first error: a NaN or infinity written
  // ("json: unsupported value: NaN", "+Inf", "-Inf"), misuse, no value, or a container
  // left open. Leaves the writer empty and ready for a new document.
  Result<std::string> Finish();

 private:
  enum class Container : uint8_t { kObject, kArray };
  struct Frame {
    Container kind;
    bool empty = true;     // nothing written inside yet
    bool haveKey = false;  // object only: a key is waiting for its value
  };

  // Separator and indentation before a value; records misuse.
  void beforeValue();
  void newline(size_t depth);
  void end(Container kind);
  void fail(std::string message);
  template <typename F>
  void writeFloat(F v);

  bool indent_;
  std::string out_;
  std::vector<Frame> stack_;
  bool haveTop_ = false;  // a top-level value has been started
  std::optional<Error> err_;
};

}  // namespace trelvik
