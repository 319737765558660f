/*
 * Checks DecodeRune against hand-picked good and malformed sequences, then against AppendRune for
 * each code point that UTF-8 can encode. IsPrint gets a table of characters from both sides of its
 * rule.
 */
#include "pkg/platform/strconv/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace diskmon::strconv {
namespace {

TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  // The overlong entries encode 0x7F, 0x7FF and 0xFFFF, each one below the smallest value its
  // length may hold. An encoded U+FFFD yields the same rune as an error, so only its width of 3
  // tells them apart.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xc3", kRuneError, 1},              // truncated
      {"\xc3x", kRuneError, 1},             // bad continuation
      {"\xc1\xbf", kRuneError, 1},          // overlong two-byte form
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong four-byte form
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune got = DecodeRune(c.in);
    EXPECT_EQ(got.rune, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.width, c.width) << ::testing::PrintToString(c.in);
  }
}

TEST(DecodeRuneTest, RoundTripsEveryCodePoint) {
  std::string buf;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates have no well-formed encoding, so they cannot round-trip.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    // AppendRune only appends, so the previous character must go first.
    buf.clear();
    AppendRune(buf, r);
    DecodedRune got = DecodeRune(buf);
    ASSERT_EQ(got.rune, r);
    ASSERT_EQ(got.width, buf.size());
    // Without this, a longer encoding that the decoder also accepted would pass unnoticed.
    ASSERT_EQ(buf.size(), r < 0x80 ? 1u : r < 0x800 ? 2u : r < 0x10000 ? 3u : 4u);
  }
}

TEST(IsPrintTest, Table) {
  struct Case {
    char32_t r;
    bool want;
  };
  // 0xFFFF and 0x10000 lie on either side of the switch between IsPrint's two tables.
  const Case cases[] = {
      {' ', true},     {'~', true},     {'a', true},      {'\t', false},     {0x7F, false},
      {0x85, false},   {0xA0, false},   {0xA1, true},     {0xAD, false},     {0xE9, true},
      {0x3000, false}, {0x2028, false}, {0x2029, false},  {0x200B, false},   {0x4E2D, true},
      {0xD800, false}, {0xE000, false}, {0xFEFF, false},  {0xFFFD, true},    {0xFFFF, false},
      {0x10000, true}, {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace diskmon::strconv
