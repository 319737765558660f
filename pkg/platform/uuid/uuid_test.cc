/*
 * Checks UUID parsing, formatting, ordering and hashing. Different spellings of one identifier
 * must all print as kCanonical, and malformed texts must give exact messages. The comparison test
 * then uses parsed values as keys in an ordered and an unordered container.
 */
#include "pkg/platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

namespace diskmon::uuid {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(ParseTest, AcceptsTheFourForms) {
  const std::string_view inputs[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80B4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7b8109dad11d180b400c04FD430C8",
  };
  for (std::string_view in : inputs) {
    Result<UUID> u = Parse(in);
    ASSERT_TRUE(u.has_value()) << in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), kCanonical) << in;
    // Checks the bytes directly, since a parser and formatter that misplaced them in matching ways
    // would still reproduce the text.
    EXPECT_EQ(u->bytes[0], 0x6b);
    EXPECT_EQ(u->bytes[15], 0xc8);
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Length is judged before content, so a wrong length is reported as such. The other cases have
  // an accepted length and fail later: "{6ba7b8109dad-..." is 38 long, but its core has "9" where
  // the first hyphen belongs.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b8109dad11d180b400c04fd430c", "invalid UUID length: 31"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd4-0c8", "invalid UUID format"},
      {"+ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"{6ba7b8109dad-11d1-80b4-00c04fd430c8a}", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4_00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd4", "invalid UUID format"},  // 32 with hyphens
  };
  for (const Case& c : cases) {
    Result<UUID> u = Parse(c.in);
    // The message dereferences u only if the assertion fails, which is exactly when u holds a
    // value.
    ASSERT_FALSE(u.has_value()) << c.in << " parsed as " << u->String();
    EXPECT_EQ(u.error().Text(), c.want) << c.in;
  }
}

TEST(UUIDTest, ZeroValue) {
  UUID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
  // A nonzero value is needed as well, or an IsZero that returned true for everything would pass.
  EXPECT_FALSE(Parse(kCanonical)->IsZero());
}

TEST(UUIDTest, CompareAndHashByBytes) {
  UUID a = *Parse("00000000-0000-0000-0000-000000000001");
  UUID b = *Parse("00000000-0000-0000-0000-000000000002");
  UUID c = *Parse("01000000-0000-0000-0000-000000000000");
  EXPECT_EQ(a, *Parse("{00000000-0000-0000-0000-000000000001}"));
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  // c starts with 01 and b with 00, so the first byte decides before the 02 at b's end is reached.
  EXPECT_LT(b, c) << "the first byte weighs most";

  // a is listed twice, so four insertions must leave three elements.
  std::unordered_set<UUID> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
  // The key is read from the form without hyphens: equal bytes must hash alike whatever text they
  // came from.
  EXPECT_TRUE(set.contains(*Parse("00000000000000000000000000000002")));

  // Inserted out of order, so that only the comparison can put a first and c last.
  std::map<UUID, int> ordered{{c, 3}, {a, 1}, {b, 2}};
  EXPECT_EQ(ordered.begin()->second, 1);
  EXPECT_EQ(ordered.rbegin()->second, 3);
}

}  // namespace
}  // namespace diskmon::uuid
