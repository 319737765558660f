/*
 * Checks the parsers against tables of texts and expected results, then the three value classes
 * through Set, Get and String. The integer tables concentrate on prefixes, underscores and the
 * edges of the signed and unsigned 64-bit ranges, where the parsing code takes different branches.
 */
#include "pkg/platform/cli/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace diskmon::cli {
namespace {

// Matching is exact: mixed case such as "tRUE" and surrounding spaces are refused, not normalised.
TEST(ParseBoolTest, AcceptsExactlyTheListedSpellings) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"false", false},
      {"FALSE", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make empty texts and stray spaces visible in a failure message.
    EXPECT_EQ(ParseBool(c.text), c.want) << "text: '" << c.text << "'";
  }
}

// "017" and "0_7" are octal because of the bare leading 0, so "017" gives 1 * 8 + 7 = 15. The kMin
// rows have magnitude 2^63, which is accepted only when negative.
TEST(ParseIntTest, LiteralForms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-0x8000000000000000", kMin},
  };
  for (const Case& c : cases) {
    auto got = ParseInt(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The range errors arise in different places. 9223372036854775808 fits in uint64_t and is refused
// by ParseInt; 18446744073709551616 fails in ParseMagnitude when its last digit is added; twenty
// nines already fail before the last multiplication.
TEST(ParseIntTest, Rejections) {
  struct Case {
    const char* text;
    IntParseError want;
  };
  const Case cases[] = {
      {"", IntParseError::kSyntax},
      {"-", IntParseError::kSyntax},
      {"+-1", IntParseError::kSyntax},
      {"abc", IntParseError::kSyntax},
      {"1.5", IntParseError::kSyntax},
      {" 1", IntParseError::kSyntax},
      {"08", IntParseError::kSyntax},
      {"0x", IntParseError::kSyntax},
      {"0b2", IntParseError::kSyntax},
      {"0xg", IntParseError::kSyntax},
      {"_1", IntParseError::kSyntax},
      {"1_", IntParseError::kSyntax},
      {"1__0", IntParseError::kSyntax},
      {"0x1_", IntParseError::kSyntax},
      {"9223372036854775808", IntParseError::kRange},
      {"-9223372036854775809", IntParseError::kRange},
      {"0x8000000000000000", IntParseError::kRange},
      {"18446744073709551615", IntParseError::kRange},
      {"18446744073709551616", IntParseError::kRange},
      {"99999999999999999999", IntParseError::kRange},
      // The overflow is met before the bad character.
      {"99999999999999999999x", IntParseError::kRange},
  };
  for (const Case& c : cases) {
    auto got = ParseInt(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

// An Error tests false when Set succeeded, so EXPECT_FALSE here means the text was accepted.
TEST(ValueTest, BuiltInKindsKeepTheOldValueOnRejection) {
  BoolValue b(true);
  EXPECT_EQ(b.Set("nope").Text(), "parse error");
  EXPECT_TRUE(b.Get());
  EXPECT_FALSE(b.Set("F"));
  EXPECT_EQ(b.String(), "false");
  EXPECT_TRUE(b.IsBoolFlag());

  IntValue n(1);
  EXPECT_EQ(n.Set("x").Text(), "parse error");
  EXPECT_EQ(n.Set("9223372036854775808").Text(), "value out of range");
  // Still 1 after both a syntax error and a range error.
  EXPECT_EQ(n.Get(), 1);
  EXPECT_FALSE(n.Set("-0x10"));
  EXPECT_EQ(n.String(), "-16");
  EXPECT_FALSE(n.IsBoolFlag());

  StringValue s("d");
  // Empty text is a valid string value and replaces the default "d".
  EXPECT_FALSE(s.Set(""));
  EXPECT_EQ(s.String(), "");
  EXPECT_FALSE(s.IsBoolFlag());
}

}  // namespace
}  // namespace diskmon::cli
