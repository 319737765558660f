/*
 * Checks which texts ParseLevel takes and refuses, and that LevelName prints the full name even
 * for the short form "warn".
 */
#include "pkg/platform/log/level.h"

#include <gtest/gtest.h>

namespace diskmon::log {
namespace {

TEST(ParseLevelTest, AcceptsNamesAndWarn) {
  struct Case {
    const char* in;
    Level want;
    const char* printed;
  };
  const Case cases[] = {
      {"panic", Level::kPanic, "panic"},       {"fatal", Level::kFatal, "fatal"},
      {"error", Level::kError, "error"},       {"warn", Level::kWarning, "warning"},
      {"warning", Level::kWarning, "warning"}, {"info", Level::kInfo, "info"},
      {"debug", Level::kDebug, "debug"},       {"trace", Level::kTrace, "trace"},
  };
  for (const auto& c : cases) {
    Result<Level> got = ParseLevel(c.in);
    // ASSERT ends the test on a failed parse, before the value is read.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(LevelName(*got), c.printed);
  }
}

TEST(ParseLevelTest, RejectsOtherTexts) {
  for (const char* in : {"Info", "WARN", "", " info", "verbose"}) {
    Result<Level> got = ParseLevel(in);
    ASSERT_FALSE(got.has_value()) << in;
    // Plain quotes around the input match strconv::Quote only while no listed text needs escaping.
    EXPECT_EQ(got.error().Text(), fmt::format("not a valid log level: \"{}\"", in));
  }
}

}  // namespace
}  // namespace diskmon::log
