/*
 * Checks error values by identity, text and cause chain, then the Result and formatted forms built
 * on them.
 */
#include "pkg/platform/error/error.h"

#include <gtest/gtest.h>

namespace diskmon {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Wrap(none, "op")) << "wrapping no error gives no error";
}

TEST(ErrorTest, IdentityNotText) {
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b) << "same text, different identity";
}

TEST(ErrorTest, WrapPrefixesAndKeepsCause) {
  Error sentinel = Error::New("connection refused");
  // Each Wrap puts its prefix in front, so the outer operation comes first in the text and the
  // sentinel lies two causes down.
  Error wrapped = Wrap(Wrap(sentinel, "client.Get"), "server.New");
  EXPECT_EQ(wrapped.Text(), "server.New: client.Get: connection refused");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_NE(wrapped, sentinel);
  // Equal text does not match: this target is a separate allocation.
  EXPECT_FALSE(Is(wrapped, Error::New("connection refused")));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(ErrorTest, ErrorfAndResult) {
  Result<int> ok = 3;
  // {:?} prints the string in quotes, hence the escaped quotes in the expected text.
  Result<int> bad = Fail(Errorf("querier {:?} is already registered", "cs_status"));
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "querier \"cs_status\" is already registered");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace diskmon
