/*
 * Checks the text a Value gives for texts, numbers, bools, errors and lists, and which variant
 * alternative its implicit constructors choose.
 */
#include "pkg/platform/log/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace diskmon::log {
namespace {

TEST(ValueTest, TextForms) {
  struct Case {
    Value in;
    const char* want;
  };
  // The inputs convert implicitly to Value, so the rows also test the overload choice: true must
  // print as "true", not "1".
  const Case cases[] = {
      {"text", "text"},
      {std::string("a b"), "a b"},
      {std::string_view("view"), "view"},
      {"", ""},
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {1.5f, "1.5"},
      {true, "true"},
      {false, "false"},
      {Error::New("boom"), "boom"},
      {Error(), "<nil>"},
      {Value::Strings{"sda", "sdb", "sdc"}, "[sda sdb sdc]"},
      {Value::Strings{}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.Text(), c.want);
  }
}

// A narrower integer widens to the 64-bit alternative of its own signedness, and a literal must
// become a string, not decay to a pointer and then a bool.
TEST(ValueTest, KeepsTheKindOfNumbers) {
  EXPECT_TRUE(std::holds_alternative<int64_t>(Value(int16_t{-3}).Get()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(Value(3u).Get()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(Value(std::size_t{3}).Get()));
  EXPECT_TRUE(std::holds_alternative<bool>(Value(true).Get()));
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("x").Get()));
  EXPECT_TRUE(std::holds_alternative<double>(Value(2.0).Get()));
}

}  // namespace
}  // namespace diskmon::log
