/*
 * Checks the error list through its public calls: a table pins the text for zero to three members,
 * and the other tests cover joining, nesting and copying out. Each test builds its own lists, and
 * the expected lists reuse the very errors that were added.
 */
#include "pkg/errors/multi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diskmon::errors {
namespace {

TEST(MultiErrorTest, Text) {
  const Error a = Error::New("a failed");
  const Error b = Error::New("b failed");
  const Error c = Error::New("c failed");
  struct TestCase {
    const char* name;
    std::vector<Error> add;
    std::string want;  // "" means no error at all
  };
  const TestCase cases[] = {
      {"nothing", {}, ""},
      {"only empties", {Error(), Error()}, ""},
      {"one member keeps its text", {a}, "a failed"},
      {"empties are skipped", {Error(), a, Error()}, "a failed"},
      {"two members", {a, b}, "2 errors: a failed; b failed"},
      {"three members in order", {c, a, b}, "3 errors: c failed; a failed; b failed"},
  };
  for (const TestCase& tc : cases) {
    MultiError m;
    for (const Error& e : tc.add) m.Add(e);
    Error err = m.Err();
    EXPECT_EQ(static_cast<bool>(err), !tc.want.empty()) << tc.name;
    EXPECT_EQ(err.Text(), tc.want) << tc.name;
    // The list's own text must match that of the error made from it; with no members both are
    // empty.
    EXPECT_EQ(m.Text(), tc.want) << tc.name;
  }
}

TEST(MultiErrorTest, NewMultiError) {
  const Error a = Error::New("a");
  EXPECT_FALSE(NewMultiError());
  EXPECT_FALSE(NewMultiError(Error(), Error()));

  Error one = NewMultiError(Error(), a);
  ASSERT_TRUE(one);
  EXPECT_EQ(one.Text(), "a");
  // Stops the test on null, because the next line dereferences the result.
  ASSERT_NE(one.As<MultiError>(), nullptr) << "one member is still a MultiError";
  EXPECT_EQ(one.As<MultiError>()->Errors(), std::vector<Error>{a});
}

TEST(MultiErrorTest, AddingAMultiErrorAddsItsMembers) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  MultiError m;
  // Kept whole, this list would count as one member and Len would be 2 after c, not 3.
  m.Add(NewMultiError(a, b));
  m.Add(c);
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Errors(), (std::vector<Error>{a, b, c}));
  EXPECT_EQ(m.Err().Text(), "3 errors: a; b; c");

  // Nested lists flatten at every level.
  MultiError outer;
  outer.Add(m.Err());
  // The inner call gives {a}, the outer one {a, b}, so outer grows from three members to five.
  outer.Add(NewMultiError(NewMultiError(a), b));
  EXPECT_EQ(outer.Errors(), (std::vector<Error>{a, b, c, a, b}));
}

TEST(MultiErrorTest, ErrIsASnapshot) {
  MultiError m;
  m.Add(Error::New("first"));
  Error before = m.Err();
  // Must show only in the next Err(), as before holds its own copy.
  m.Add(Error::New("second"));
  EXPECT_EQ(before.Text(), "first");
  EXPECT_EQ(m.Err().Text(), "2 errors: first; second");
}

}  // namespace
}  // namespace diskmon::errors
