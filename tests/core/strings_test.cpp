/*
 * Checks the text and number helpers with literal inputs: quoting, rounding, splitting and
 * joining, and strict parsing. The tests share no state and can run in any order.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace korvanta::core {
namespace {

// Bytes that are not valid UTF-8 and unnamed control characters become \x escapes, while valid
// multibyte text passes through unchanged.
TEST(Strings, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bnech", "\"bnech\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"grüße", "\"grüße\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Strings, RoundHalfAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundTo(2.5, 0), 3);
  EXPECT_DOUBLE_EQ(roundTo(-2.5, 0), -3);
  EXPECT_DOUBLE_EQ(roundTo(47.98046875, 0), 48);
  // Scaled by 100 this is 6398.4375, below the half, so it rounds down to 63.98.
  EXPECT_DOUBLE_EQ(roundTo(63.984375, 2), 63.98);
  EXPECT_DOUBLE_EQ(roundTo(1.005, 2), 1.0);  // binary 1.00499..., not a tie
}

TEST(Strings, SplitFieldsJoinAndLists) {
  // Splitting an empty string gives one empty field, not an empty list; fields, in contrast, drops
  // empty pieces.
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(formatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_TRUE(equalFold("ALL", "all"));
  EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
}

TEST(Strings, ParsesWholeNumbersOnly) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-3"), -3);
  EXPECT_FALSE(parseInt("4x"));
  EXPECT_FALSE(parseInt(""));
  EXPECT_EQ(parseDouble("24564"), 24564.0);
  EXPECT_EQ(parseDouble("1e9"), 1e9);
  // Trailing text rejects the whole input, and nan is refused although it is a valid spelling of a
  // double.
  EXPECT_FALSE(parseDouble("12 MB"));
  EXPECT_FALSE(parseDouble("nan"));
  EXPECT_EQ(parseBool("True"), true);
  EXPECT_FALSE(parseBool("yes"));
  EXPECT_EQ(formatNumber(8), "8");
  EXPECT_EQ(formatNumber(0.6), "0.6");
}

}  // namespace
}  // namespace korvanta::core
