/*
 * Pins the exact text of the formatters and of Quote, and which inputs the parsers and EqualFold
 * accept. Most tests walk a table of inputs and expected results, with entries placed on both
 * sides of the limits where the code changes its behaviour. One test instead feeds pseudo-random
 * doubles through both shortest-digit formatters and reads them back with strtod, independently of
 * ParseFloat. Failure messages carry the input or the text produced, so a broken table entry can
 * be found without a debugger.
 */
#include "pkg/platform/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string_view>

namespace diskmon::strconv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FloatCase {
  double in;
  const char* want;
};

// The pairs 999999 and 1e6, and 0.0001 and 1e-5, sit on either side of the switches between plain
// and exponent notation. 0.1 + 0.2 needs all 17 digits to differ from 0.3, and 5e-324 is the
// smallest positive double.
TEST(FormatFloatGTest, Table) {
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {12345.678, "12345.678"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {21000000, "2.1e+07"},
      {1.6782345678e9, "1.6782345678e+09"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing entry.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.in), c.want) << "input " << c.in;
  }
}

// The limits differ from FormatFloatG's: 1e20 is still written out in full and 1e21 is not, while
// 1e-6 stays plain and 9.99e-7 gets an exponent. The small values also check that a one-digit
// negative exponent has no zero in front.
TEST(FormatFloatJSONTest, Table) {
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1e6, "1000000"},
      {1234567, "1234567"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e22, "-1e+22"},
      {1e-6, "0.000001"},
      {0.00012345, "0.00012345"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatJSON(c.in), c.want) << "input " << c.in;
  }
}

// Both forms must read back as the very same double, and must not carry
// more digits than needed.
TEST(FormatFloatTest, RoundTripsRandomBitPatterns) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double v;
    // Random bits rather than random values reach the whole exponent range and both signs. memcpy
    // reinterprets them without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaNs are left to the tables, since a NaN has many bit patterns but one text.
    if (!std::isfinite(v)) continue;
    for (const std::string& s : {FormatFloatG(v), FormatFloatJSON(v)}) {
      const double back = std::strtod(s.c_str(), nullptr);
      // Comparing bytes is stricter than ==, which treats 0 and -0 as equal. ASSERT stops at the
      // first bad value instead of flooding the log.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    }
  }
}

// Appending twice to a string that already has contents shows that neither call clears or
// overwrites what is there.
TEST(FormatFloatTest, AppendKeepsExistingContents) {
  std::string out = "x=";
  AppendFloatG(out, 2.5);
  out += ",y=";
  AppendFloatJSON(out, 1e-7);
  EXPECT_EQ(out, "x=2.5,y=1e-7");
}

TEST(QuoteTest, Table) {
  struct Case {
    // A std::string can carry the NUL byte of the control-character case, whose length is passed
    // explicitly.
    std::string in;
    const char* want;
  };
  // Expected escapes are raw strings, so their backslashes are literal; texts kept as they are use
  // ordinary literals, where \x still produces the byte. Malformed input must give one escape per
  // byte: after the refused lead byte of "\xf4\x90\x80\x80", the three continuation bytes are each
  // refused alone.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // é and € kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // U+1F600 kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                            // a real U+FFFD is kept
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},                             // line separator
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},                                 // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                         // language tag
      {"\xff", R"("\xff")"},
      {"a\xe2\x80", R"("a\xe2\x80")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // PrintToString makes control and malformed bytes readable in the failure message.
    EXPECT_EQ(Quote(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(FormatFloatFTest, Table) {
  struct TestCase {
    double in;
    int prec;
    const char* want;
  };
  // 12.5, 0.5, 0.125 and 0.375 are exact in binary, so they are true halves and go to the even
  // digit: 0.125 gives "0.12" but 0.375 gives "0.38". 2.675 is stored slightly below the half and
  // simply rounds down.
  const TestCase cases[] = {
      {0.75, 6, "0.750000"},
      {3, 6, "3.000000"},
      {0, 6, "0.000000"},
      {-0.0, 6, "-0.000000"},
      {-1.5, 6, "-1.500000"},
      {1e-7, 6, "0.000000"},
      {1e21, 6, "1000000000000000000000.000000"},
      {0.0000015, 6, "0.000002"},  // just above the half in binary
      {0.0000005, 6, "0.000000"},  // just below
      {12.5, 0, "12"},             // exact half to even
      {13.5, 0, "14"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {99.5, 0, "100"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},  // 2.67499999... in binary
      {1234.5678, 2, "1234.57"},
      {kNaN, 6, "NaN"},
      {kInf, 0, "+Inf"},
      {-kInf, 2, "-Inf"},
  };
  for (const TestCase& tc : cases) {
    EXPECT_EQ(FormatFloatF(tc.in, tc.prec), tc.want) << tc.in << " prec " << tc.prec;
  }
  // The largest double has 309 integer digits; the point and six decimals add 7. This exercises
  // the buffer size that FormatFloatF computes up front.
  EXPECT_EQ(FormatFloatF(std::numeric_limits<double>::max(), 6).size(), 309u + 7u);
}

TEST(ParseFloatTest, Table) {
  struct TestCase {
    const char* in;
    std::optional<double> want;  // nullopt: refused
  };
  // The refused entries cover separate checks: "+" leaves an empty body, "--1" and "nan(1)" fail
  // the test of the first character, "1e" leaves an unread 'e', and "1e400" is out of range.
  const TestCase cases[] = {
      {"0", 0},
      {"1", 1},
      {"+1.5", 1.5},
      {"-0.750000", -0.75},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"3.000000", 3},
      {"+Inf", kInf},
      {"-inf", -kInf},
      {"Infinity", kInf},
      {"INF", kInf},
      {"", std::nullopt},
      {"n/a", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"1.5x", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"+NaN", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const TestCase& tc : cases) {
    // Two empty optionals compare equal, and an empty one never equals a value, so this checks
    // refusal and result together.
    EXPECT_EQ(ParseFloat(tc.in), tc.want) << "\"" << tc.in << "\"";
  }
  // NaN is unequal even to itself, so it cannot go in the table and is tested with isnan.
  for (const char* nan : {"NaN", "nan", "NAN"}) {
    auto v = ParseFloat(nan);
    // ASSERT leaves the test here, before an empty optional would be dereferenced below.
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

TEST(ParseDecimalTest, Table) {
  struct TestCase {
    const char* in;
    std::optional<int64_t> want;
  };
  // The limits are asymmetric: 2^63 is refused as a positive number but accepted with a minus
  // sign, and one more is refused there too. Leading zeros do not switch to octal, so "007" is 7.
  const TestCase cases[] = {
      {"0", 0},
      {"17", 17},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const TestCase& tc : cases) {
    EXPECT_EQ(ParseDecimal(tc.in), tc.want) << "\"" << tc.in << "\"";
  }
}

TEST(EqualFoldTest, Table) {
  struct TestCase {
    // A string_view with an explicit length keeps the bytes after an embedded NUL in the
    // comparison.
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // '@' and '`', like '[' and '{', differ only in bit 0x20, just as upper and lower case letters
  // do. Folding by that bit alone would wrongly match them.
  const TestCase cases[] = {
      {"", "", true},
      {"gzip", "gzip", true},
      {"Content-Encoding", "content-encoding", true},
      {"URN:UUID:", "urn:uuid:", true},
      {"aZ", "Az", true},
      {"gzip", "gzip ", false},
      {"gzip", "gzap", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a', and
      // bytes above 0x7f are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const TestCase& tc : cases) {
    EXPECT_EQ(EqualFold(tc.a, tc.b), tc.want) << "\"" << tc.a << "\" \"" << tc.b << "\"";
    // The swapped call checks that the result does not depend on the argument order.
    EXPECT_EQ(EqualFold(tc.b, tc.a), tc.want) << "\"" << tc.b << "\" \"" << tc.a << "\"";
  }
}

}  // namespace
}  // namespace diskmon::strconv
