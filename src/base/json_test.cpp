/*
 * Pins the exact text JsonWriter produces and the exact messages it fails with, by making a run of
 * calls and checking what Finish returns. Valid output goes through one helper that builds a
 * writer, runs the calls and treats an error as a test failure, so the tests that expect an error
 * build their own writer. Text is compared literally and, for floats, strings and a nested
 * document, also read back with nlohmann::json as an independent parser. Most tests are tables
 * whose rows hold an input or a small function of calls.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace trelvik {
namespace {

// EXPECT does not stop the function: on an error it records the message and goes on to return an
// empty string, which then fails the caller's comparison too.
std::string render(const std::function<void(JsonWriter&)>& write, bool indent = false) {
  JsonWriter w(indent);
  write(w);
  auto out = w.Finish();
  // The streamed part is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

std::string float64(double v) {
  return render([&](JsonWriter& w) { w.Float64(v); });
}
std::string float32(float v) {
  return render([&](JsonWriter& w) { w.Float32(v); });
}

// Rows built with std::nextafter sit one representable step from a change of notation. 1e-6 prints
// as 0.000001, while the double just below it becomes 9.999999999999997e-7; the double just below
// 1e21 prints 21 plain digits, while 1e21 becomes 1e+21. Large exponents carry a plus sign, and
// exponents are not padded with zeros.
TEST(JsonWriter, Float64Text) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {10.0 / 3, "3.3333333333333335"},
      {123456.789, "123456.789"},
      {0.000001, "0.000001"},
      {0.0000125, "0.0000125"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {std::ldexp(1.0, 60), "1152921504606847000"},  // shortest digits, then zeros
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e30, "1.2345e+30"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  // Comparing text rather than numbers is what tells "-0" from "0", since the two values compare
  // equal.
  for (const auto& c : cases) EXPECT_EQ(float64(c.v), c.want) << c.want;
}

// The digits must be the shortest for a float, not for the same value widened to double: 0.1f is
// "0.1" here, but "0.10000000149011612" when it goes through Float64.
TEST(JsonWriter, Float32Text) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.33333334f, "0.33333334"},
      {1.0f / 3, "0.33333334"},
      {0.1f, "0.1"},
      {2.5f, "2.5"},
      {16777216.0f, "16777216"},
      {1e-6f, "0.000001"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {9.9e-7f, "9.9e-7"},
      {1e20f, "100000000000000000000"},
      {std::nextafter(1e21f, 0.0f), "999999950000000000000"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-1.2345e-30f, "-1.2345e-30"},
  };
  for (const auto& c : cases) EXPECT_EQ(float32(c.v), c.want) << c.want;
}

// Random bit patterns: the text reads back as the same value at its width, and uses
// exponent notation exactly outside [1e-6, 1e21).
TEST(JsonWriter, FloatsReadBack) {
  // The fixed seed yields the same patterns on every run, so a failure can be reproduced.
  std::mt19937_64 rng(754);
  for (int n = 0; n < 4000; ++n) {
    auto d = std::bit_cast<double>(rng());
    auto f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // NaN and infinities have no JSON text. Zero is left out because it lies below 1e-6 yet prints
    // without an exponent, which would break the notation check.
    if (std::isfinite(d) && d != 0) {
      std::string s = float64(d);
      ASSERT_EQ(nlohmann::json::parse(s).get<double>(), d) << s;
      double a = std::fabs(d);
      ASSERT_EQ(s.find('e') != std::string::npos, a < 1e-6 || a >= 1e21) << s;
    }
    if (std::isfinite(f) && f != 0) {
      std::string s = float32(f);
      // The parser yields a double, so the result is narrowed before comparing. The text "0.1"
      // read as a double differs from 0.1f widened to double, and only the narrowed values agree.
      ASSERT_EQ(static_cast<float>(nlohmann::json::parse(s).get<double>()), f) << s;
      float a = std::fabs(f);
      // The limits are float literals on purpose: the float nearest to 1e-6 is slightly smaller
      // than the double 1e-6, so a double limit would demand an exponent where 0.000001 is right.
      ASSERT_EQ(s.find('e') != std::string::npos, a < 1e-6f || a >= 1e21f) << s;
    }
  }
}

TEST(JsonWriter, UnsupportedFloats) {
  // Being constexpr, the value can be used in the lambdas below without a capture.
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(JsonWriter&)> write;
    const char* err;
  } cases[] = {
      {[](JsonWriter& w) { w.Float64(std::nan("")); }, "json: unsupported value: NaN"},
      {[](JsonWriter& w) { w.Float64(inf); }, "json: unsupported value: +Inf"},
      {[](JsonWriter& w) { w.Float64(-inf); }, "json: unsupported value: -Inf"},
      {[](JsonWriter& w) { w.Float32(std::nanf("")); }, "json: unsupported value: NaN"},
      {[](JsonWriter& w) { w.Float32(-std::numeric_limits<float>::infinity()); },
       "json: unsupported value: -Inf"},
      // The first problem is the one reported.
      {[](JsonWriter& w) {
         w.BeginArray();
         w.Float64(1);
         w.Float64(inf);
         // Neither this second problem nor the proper close after it may replace the error already
         // recorded.
         w.Float64(std::nan(""));
         w.EndArray();
       },
       "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w(false);
    c.write(w);
    auto out = w.Finish();
    // Dereferencing is fine here because the streamed part runs only if a value came back
    // unexpectedly.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // A std::string can hold a NUL; that row passes its length, because construction from the bare
    // literal would stop at the NUL.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
      {"a\xff", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // truncated before ASCII
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80z", R"("\ufffdz")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render([&](JsonWriter& w) { w.String(c.in); }), c.want) << c.want;
    // Keys are written the same way.
    EXPECT_EQ(render([&](JsonWriter& w) {
                w.BeginObject();
                // The empty row makes this an empty key, which is accepted and written as
                // {"":null}.
                w.Key(c.in);
                w.Null();
                w.EndObject();
              }),
              std::string("{") + c.want + ":null}");
  }
  // Every valid string reads back unchanged.
  for (const auto& c : cases) {
    // Rows whose expected text spells out the ufffd escape had invalid input, which cannot come
    // back. The genuine U+FFFD row still takes part, since its expected text holds the raw bytes.
    if (std::string_view(c.want).find("ufffd") != std::string_view::npos) continue;
    EXPECT_EQ(nlohmann::json::parse(render([&](JsonWriter& w) { w.String(c.in); })), c.in);
  }
}

// One sequence of calls feeds both layouts. It covers empty containers as members and as elements,
// a value following a closed array, and numbers at the ends of their ranges.
void writeDocument(JsonWriter& w) {
  w.BeginObject();
  w.Key("target");
  w.String("192.0.2.1");
  w.Key("hops");
  w.BeginArray();
  w.BeginObject();
  w.Key("ttl");
  w.Int(1);
  w.Key("rtt");
  w.BeginArray();
  w.Float64(0.5);
  w.Float32(1.25f);
  w.EndArray();
  w.Key("host");
  w.Null();
  w.EndObject();
  w.BeginObject();
  w.Key("ttl");
  w.Int(2);
  w.Key("rtt");
  w.BeginArray();
  w.EndArray();
  w.Key("flags");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("limits");
  w.BeginArray();
  // The smallest int64_t has no positive counterpart in its type, so negating it before printing
  // would overflow. The uint64_t maximum after it does not fit int64_t at all.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  // An array holding only an empty array: when indented, the outer one breaks over lines and the
  // inner one stays "[]".
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndArray();
  w.Key("done");
  w.Bool(true);
  w.Key("failed");
  w.Bool(false);
  w.EndObject();
}

TEST(JsonWriter, NestedDocument) {
  const std::string compact =
      R"({"target":"192.0.2.1","hops":[{"ttl":1,"rtt":[0.5,1.25],"host":null},)"
      R"({"ttl":2,"rtt":[],"flags":{}}],)"
      R"("limits":[-9223372036854775808,18446744073709551615,[[]]],"done":true,"failed":false})";
  const std::string indented = R"({
  "target": "192.0.2.1",
  "hops": [
    {
      "ttl": 1,
      "rtt": [
        0.5,
        1.25
      ],
      "host": null
    },
    {
      "ttl": 2,
      "rtt": [],
      "flags": {}
    }
  ],
  "limits": [
    -9223372036854775808,
    18446744073709551615,
    [
      []
    ]
  ],
  "done": true,
  "failed": false
})";
  EXPECT_EQ(render(writeDocument, false), compact);
  EXPECT_EQ(render(writeDocument, true), indented);

  // ordered_json keeps members in the order read, which the dump comparison below depends on;
  // plain nlohmann::json would sort the keys.
  const auto want = nlohmann::ordered_json::parse(R"({
    "target": "192.0.2.1",
    "hops": [{"ttl": 1, "rtt": [0.5, 1.25], "host": null}, {"ttl": 2, "rtt": [], "flags": {}}],
    "limits": [-9223372036854775808, 18446744073709551615, [[]]],
    "done": true, "failed": false})");
  EXPECT_EQ(nlohmann::ordered_json::parse(compact), want);
  EXPECT_EQ(nlohmann::ordered_json::parse(indented), want);
  // nlohmann's own two-space rendering is the same text.
  EXPECT_EQ(want.dump(2), indented);
}

TEST(JsonWriter, TopLevelValues) {
  struct Case {
    std::function<void(JsonWriter&)> write;
    const char* want;
  } cases[] = {
      {[](JsonWriter& w) { w.Int(-42); }, "-42"},
      {[](JsonWriter& w) { w.Uint(7); }, "7"},
      {[](JsonWriter& w) { w.Null(); }, "null"},
      {[](JsonWriter& w) { w.String("x"); }, R"("x")"},
      {[](JsonWriter& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
      {[](JsonWriter& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}"},
  };
  // Scalars and empty containers must come out the same in both layouts, without added line breaks
  // or spaces.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.write, false), c.want);
    EXPECT_EQ(render(c.write, true), c.want);
  }
}

// Each row breaks one rule of the call order, and some carry on with further calls. The message
// must still name the first broken rule.
TEST(JsonWriter, Misuse) {
  struct Case {
    std::function<void(JsonWriter&)> write;
    const char* err;
  } cases[] = {
      {[](JsonWriter&) {}, "json: no value written"},
      {[](JsonWriter& w) { w.BeginObject(); }, "json: object not closed"},
      {[](JsonWriter& w) {
         w.BeginObject();
         w.Key("a");
         // Two containers are open at the end, and the message names the inner one.
         w.BeginArray();
       },
       "json: array not closed"},
      {[](JsonWriter& w) {
         w.Int(1);
         w.Int(2);
       },
       "json: more than one top-level value"},
      {[](JsonWriter& w) {
         w.BeginObject();
         w.Int(1);
         w.EndObject();
       },
       "json: value in an object without a key"},
      {[](JsonWriter& w) { w.Key("a"); }, "json: key outside an object"},
      {[](JsonWriter& w) {
         w.BeginArray();
         w.Key("a");
         w.Int(1);
         w.EndArray();
       },
       "json: key outside an object"},
      {[](JsonWriter& w) {
         w.BeginObject();
         w.Key("a");
         w.Key("b");
         w.Int(1);
         w.EndObject();
       },
       "json: key after a key without a value"},
      {[](JsonWriter& w) {
         w.BeginObject();
         w.Key("a");
         w.EndObject();
       },
       "json: object ended after a key without a value"},
      {[](JsonWriter& w) {
         w.BeginObject();
         // An End call must match the innermost open container. The object is also left open here,
         // but the mismatch came first and is what gets reported.
         w.EndArray();
       },
       "json: EndArray without an open array"},
      {[](JsonWriter& w) { w.EndObject(); }, "json: EndObject without an open object"},
  };
  for (const auto& c : cases) {
    JsonWriter w(true);
    c.write(w);
    auto out = w.Finish();
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

TEST(JsonWriter, FinishStartsOver) {
  // The same writer is used for three documents. The first leaves both an error and an open array
  // behind, and Finish must clear both.
  JsonWriter w(true);
  w.BeginArray();
  w.Float64(std::nan(""));
  ASSERT_FALSE(w.Finish().has_value());

  w.BeginArray();
  w.Int(1);
  w.EndArray();
  // The line breaks show that the indent setting survives Finish. A failed Finish would yield
  // "error" and so fail the comparison.
  EXPECT_EQ(w.Finish().value_or("error"), "[\n  1\n]");

  // After a success too, this counts as a new document and not as a second top-level value.
  w.Bool(true);
  EXPECT_EQ(w.Finish().value_or("error"), "true");
}

}  // namespace
}  // namespace trelvik
