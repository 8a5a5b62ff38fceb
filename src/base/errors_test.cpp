/*
 * Checks how error chains are built and searched, and the text helpers for quoting and record
 * output. The error tests build small trees by wrapping and joining, then look inside them by
 * identity, by node type or by system error number.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace trelvik {
namespace {

class testKind : public Error::Node {
 public:
  // The base is initialised before inner_, so the message and the cause are taken from inner while
  // it is still intact; only then is it moved.
  explicit testKind(Error inner)
      : Error::Node("kind: " + inner.Message(), {inner}), inner_(std::move(inner)) {}
  Error inner_;
};

TEST(Errors, WrapRendersContextAndKeepsCause) {
  Error leaf = errors::New("connection refused");
  Error mid = errors::Wrap("failed to send connect", leaf);
  // The chain is top, mid, leaf, so finding leaf below takes two steps down through the causes.
  Error top = errors::Wrapf(mid, "failed to get hop: {}", mid);
  EXPECT_EQ(top.Message(), "failed to get hop: failed to send connect: connection refused");
  EXPECT_TRUE(errors::Is(top, leaf));
  EXPECT_FALSE(errors::Is(top, errors::New("connection refused")));  // identity, not text
}

TEST(Errors, AsFindsKindAnywhereInChainIncludingJoins) {
  Error sentinel = Error(std::make_shared<const testKind>(errors::New("x")));
  Error joined = *errors::Join({errors::New("a"), errors::Wrap("b", sentinel)});
  EXPECT_EQ(joined.Message(), "a\nb: kind: x");
  // The search passes the outer wrap, the join, its first entry "a" without a match, then "b", and
  // ends at the sentinel. The temporary outer error dies with this statement, but k stays valid
  // because the local sentinel still shares the node.
  const testKind* k = errors::As<testKind>(errors::Wrap("outer", joined));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->inner_.Message(), "x");
  EXPECT_EQ(errors::As<testKind>(errors::New("plain")), nullptr);
  EXPECT_TRUE(errors::Is(joined, sentinel));
}

TEST(Errors, JoinOfNothingIsNoError) { EXPECT_FALSE(errors::Join({}).has_value()); }

TEST(Errors, ErrnoUsesSystemTextAndKeepsNumber) {
  Error e = errors::FromErrno("dial", ECONNREFUSED);
  EXPECT_EQ(e.Message(), "dial: Connection refused");
  // The outermost node is a plain wrap, so the number is found one level down, in its cause.
  EXPECT_TRUE(errors::IsErrno(e, ECONNREFUSED));
  EXPECT_FALSE(errors::IsErrno(e, EHOSTUNREACH));
  ASSERT_NE(errors::As<errors::ErrnoError>(e), nullptr);
  EXPECT_EQ(errors::As<errors::ErrnoError>(e)->Code(), ECONNREFUSED);
}

TEST(Errors, ResultCarriesEitherSide) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(errors::New("no"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "no");
}

TEST(Text, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"INFO", R"("INFO")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                                          // invalid byte
      {"\xe2\x80\xa8", R"("\u2028")"},                                // line separator
      {"\xc2\x85", R"("\u0085")"},                                    // C1 control
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

TEST(Text, RecordForm) {
  // With the flag set the record starts with "&"; without it, an empty list leaves bare braces.
  EXPECT_EQ(text::Record({{"TTL", "3"}, {"IsDest", "false"}}, true), "&{TTL:3 IsDest:false}");
  EXPECT_EQ(text::Record({}, false), "{}");
}

}  // namespace
}  // namespace trelvik
