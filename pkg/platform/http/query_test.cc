#include "pkg/platform/http/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace diskmon::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const Query& q) { return Pairs(q.begin(), q.end()); }

TEST(ParseQueryTest, Table) {
  struct TestCase {
    std::string raw;
    Pairs want;
    std::string wantErr;  // "" for none
  };
  const TestCase cases[] = {
      {"", {}, ""},
      {"id=1", {{"id", "1"}}, ""},
      // Values of one key keep their order; keys are sorted.
      {"node=b&id=2&id=1", {{"id", "2"}, {"id", "1"}, {"node", "b"}}, ""},
      {"id=1,2", {{"id", "1,2"}}, ""},
      {"node=", {{"node", ""}}, ""},
      {"flag", {{"flag", ""}}, ""},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}, ""},
      {"q=a+b%21%2B", {{"q", "a b!+"}}, ""},
      {"k%20ey=v%3Dw", {{"k ey", "v=w"}}, ""},
      {"a=1=2", {{"a", "1=2"}}, ""},
      // Bad pairs are dropped; the first error is reported.
      {"a=%zz&b=2&c=%4", {{"b", "2"}}, "invalid URL escape \"%zz\""},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"%g1=x&d=1", {{"d", "1"}}, "invalid URL escape \"%g1\""},
  };
  for (const TestCase& tc : cases) {
    Error err;
    Query q = ParseQuery(tc.raw, &err);
    EXPECT_EQ(pairs(q), tc.want) << tc.raw;
    EXPECT_EQ(err.Text(), tc.wantErr) << tc.raw;
  }
}

TEST(VisitQueryValuesTest, HandsOnValuesThatDoNotDecodeWithTheirError) {
  struct Seen {
    std::string key, value, err;
    bool operator==(const Seen&) const = default;
  };
  struct TestCase {
    std::string raw;
    std::vector<Seen> want;
  };
  const TestCase cases[] = {
      {"id=1&id=%2B2", {{"id", "1", ""}, {"id", "+2", ""}}},
      {"id=%", {{"id", "", "invalid URL escape \"%\""}}},
      {"id=%4&n%6Fde=%zz1",
       {{"id", "", "invalid URL escape \"%4\""}, {"node", "", "invalid URL escape \"%zz\""}}},
      // A key that does not decode, or a ";", leaves nothing to hand on.
      {"i%d=1&id=2", {{"id", "2", ""}}},
      {"id=%;x&id=3", {{"id", "3", ""}}},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.raw);
    std::vector<Seen> got;
    VisitQueryValues(tc.raw, [&](std::string_view key, std::string_view value, const Error& err) {
      got.push_back({std::string(key), std::string(value), err.Text()});
    });
    EXPECT_EQ(got, tc.want);
  }
}

TEST(UnescapeTest, PlusIsASpaceOnlyInQueries) {
  EXPECT_EQ(Unescape("a+b%2f", true).value(), "a b/");
  EXPECT_EQ(Unescape("a+b%2F", false).value(), "a+b/");
  EXPECT_EQ(Unescape("%", false).error().Text(), "invalid URL escape \"%\"");
  EXPECT_EQ(Unescape("x%4", false).error().Text(), "invalid URL escape \"%4\"");
}

TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/v1/cs"), "/v1/cs");
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/x:y@z;w=1,2"), "/x:y@z;w=1,2");
}

}  // namespace
}  // namespace diskmon::http
