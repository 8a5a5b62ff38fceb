/*
 * Builds a JSON document in one string as the calls arrive, using a stack of open containers to
 * decide where commas, line breaks and indentation go. Values and opening brackets first pass
 * through beforeValue; Key writes its own separator, so the value after it adds none. A problem is
 * recorded and writing goes on, so callers need to check only Finish, which hands over the text or
 * the first error and resets the writer.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace trelvik {

namespace {

// Appends `s` as a JSON string. Besides what JSON requires, "<", ">" and "&" are escaped
// so the text is safe inside HTML, U+2028 and U+2029 so it is safe inside JavaScript, and
// every byte that is not part of valid UTF-8 becomes U+FFFD.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // first byte not yet copied
  // Bytes that need no escape are copied in whole runs. After a flush, start must move past the
  // escaped character, or the next flush would copy it again.
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    auto [cp, n] = text::DecodeRune(s.substr(i));
    if (cp < 0) {
      flush(i);
      out += "\\ufffd";
      // Advances one byte only, so each bad byte gets its own replacement and decoding resumes at
      // the very next one.
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(n);
      start = i;
      continue;
    }
    i += static_cast<size_t>(n);
  }
  flush(s.size());
  out += '"';
}

}  // namespace

JsonWriter::JsonWriter(bool indent) : indent_(indent) {}

void JsonWriter::fail(std::string message) {
  // Keeps the first error, as later ones are often just its consequences.
  if (!err_) err_ = errors::New(std::move(message));
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::beforeValue() {
  if (stack_.empty()) {
    if (haveTop_) fail("json: more than one top-level value");
    haveTop_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (top.kind == Container::kObject) {
    // Key() has written the separator and indentation.
    if (!top.haveKey) fail("json: value in an object without a key");
    top.haveKey = false;
    return;
  }
  if (!top.empty) out_ += ',';
  // The stack size is the depth of the new line: inside one open container it is indented by two
  // spaces.
  if (indent_) newline(stack_.size());
  top.empty = false;
}

void JsonWriter::Key(std::string_view k) {
  if (stack_.empty() || stack_.back().kind != Container::kObject) {
    fail("json: key outside an object");
    // The key is dropped here, whereas a second key in a row, below, is recorded as an error but
    // still written.
    return;
  }
  Frame& top = stack_.back();
  if (top.haveKey) fail("json: key after a key without a value");
  if (!top.empty) out_ += ',';
  if (indent_) newline(stack_.size());
  appendQuoted(out_, k);
  out_ += indent_ ? ": " : ":";
  top.empty = false;
  top.haveKey = true;
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back(Frame{Container::kObject});
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Frame{Container::kArray});
}

void JsonWriter::EndObject() { end(Container::kObject); }
void JsonWriter::EndArray() { end(Container::kArray); }

void JsonWriter::end(Container kind) {
  bool object = kind == Container::kObject;
  if (stack_.empty() || stack_.back().kind != kind) {
    fail(object ? "json: EndObject without an open object"
                : "json: EndArray without an open array");
    // A close that does not match leaves the stack as it is, so the open container can still be
    // closed properly.
    return;
  }
  if (stack_.back().haveKey) fail("json: object ended after a key without a value");
  // Read before the pop, which destroys the frame.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The stack now has the parent's size, so the bracket lines up with the line that opened it.
  // Empty containers stay on one line as {} or [].
  if (!empty && indent_) newline(stack_.size());
  out_ += object ? '}' : ']';
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

template <typename F>
void JsonWriter::writeFloat(F v) {
  beforeValue();
  if (std::isnan(v) || std::isinf(v)) {
    fail(std::isnan(v) ? "json: unsupported value: NaN"
         : v > 0       ? "json: unsupported value: +Inf"
                       : "json: unsupported value: -Inf");
    out_ += "null";  // keeps the text well formed; Finish reports the error
    return;
  }
  // The shortest digits that read back at this width, from the scientific form
  // "[-]d[.ddd]e[+-]xx"; they are then laid out in plain or exponent notation.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // The sign is written first and the rest works on the magnitude, so negative zero comes out as
  // -0.
  if (sci.front() == '-') {
    out_ += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view expText = sci.substr(e + 1);  // sign and at least two digits
  int exp = 0;
  // Starts after the sign, because from_chars does not accept a '+'.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
  if (expText[0] == '-') exp = -exp;

  F abs = std::fabs(v);
  // The limits are converted to F so that a float is compared at its own width. Zero is excluded,
  // or it would count as below 1e-6 and print with an exponent.
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
    out_ += mantissa;
    out_ += 'e';
    out_ += exp < 0 ? '-' : '+';
    char ebuf[8];
    // Printing the number anew drops the padding: "1e-07" becomes 1e-7.
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exp));
    out_.append(ebuf, er.ptr);
    return;
  }

  // Plain notation: exp is within [-6, 20] here.
  char lead = mantissa[0];
  // A mantissa of one digit has no point and leaves the rest empty; "1.5" leaves "5".
  std::string_view rest = mantissa.size() > 2 ? mantissa.substr(2) : std::string_view();
  if (exp < 0) {
    out_ += "0.";
    // For 1.5e-04 this adds three zeros after "0.", giving 0.00015.
    out_.append(static_cast<size_t>(-exp - 1), '0');
    out_ += lead;
    out_ += rest;
  } else if (static_cast<size_t>(exp) >= rest.size()) {
    out_ += lead;
    out_ += rest;
    // For 1.5e+03 the rest has one digit, so two zeros follow: 1500.
    out_.append(static_cast<size_t>(exp) - rest.size(), '0');
  } else {
    out_ += lead;
    // For 1.25e+01 one digit of "25" goes before the point: 12.5.
    out_ += rest.substr(0, static_cast<size_t>(exp));
    out_ += '.';
    out_ += rest.substr(static_cast<size_t>(exp));
  }
}

void JsonWriter::Float64(double v) { writeFloat(v); }
void JsonWriter::Float32(float v) { writeFloat(v); }

Result<std::string> JsonWriter::Finish() {
  std::optional<Error> err = std::move(err_);
  if (!err && !stack_.empty()) {
    err = errors::New(stack_.back().kind == Container::kObject ? "json: object not closed"
                                                               : "json: array not closed");
  }
  if (!err && !haveTop_) err = errors::New("json: no value written");
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value and a moved-from optional still holds one, so
  // both are reset explicitly, on failure as well as success.
  out_.clear();
  stack_.clear();
  haveTop_ = false;
  err_.reset();
  if (err) return Fail(*std::move(err));
  return out;
}

}  // namespace trelvik
