/*
 * Compares the JSON of hand-made fencer states with the expected text, byte for byte. The fixture
 * fixes the time zone around each test, and one table of cases covers empty lists, filled lists
 * and texts that need escaping.
 */
#include "pkg/server/fencing_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace diskmon::server {
namespace {

using namespace std::chrono_literals;

class FencingJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // encodeFencing writes times in the local zone, so the expected "Z" holds only with the zone
    // set to UTC. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(FencingJSONTest, Encoding) {
  // Half a second past the full second shows that the fraction is written as ".5", without
  // trailing zeros; t - 1s below gives 21:02:11.5.
  const TimePoint t = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16)) + 21h +
                      2min + 12s + 500ms;
  struct TestCase {
    std::string name;
    fencer::State state;
    std::string want;
  } cases[] = {
      {"nothing yet",
       {.Enabled = false, .DryRun = false, .Limit = 0, .Ill = {}, .Recent = {}},
       R"({"Enabled":false,"DryRun":false,"Limit":0,"Ill":null,"Recent":null})"},
      {"marked and reported",
       {.Enabled = true,
        .DryRun = false,
        .Limit = 1,
        .Ill = {{3, fencer::kSourceCluster}, {7, fencer::kSourceFencer}},
        .Recent = {{t, 7, "Slow CS", "success"},
                   {t - 1s, 9, "Slow Disk", "failure: exit status 1"}}},
       R"({"Enabled":true,"DryRun":false,"Limit":1,)"
       R"("Ill":[{"CSID":3,"Source":"cluster"},{"CSID":7,"Source":"fencer"}],)"
       R"("Recent":[{"Time":"2026-12-16T21:02:12.5Z","CSID":7,"Alert":"Slow CS","Result":"success"},)"
       R"({"Time":"2026-12-16T21:02:11.5Z","CSID":9,"Alert":"Slow Disk",)"
       R"("Result":"failure: exit status 1"}]})"},
      {"texts are escaped as in every answer",
       {.Enabled = true,
        .DryRun = true,
        .Limit = 1,
        .Ill = {},
        .Recent = {{t, 1, "Slow CS", "failure: start <tool>: No such file"}}},
       R"({"Enabled":true,"DryRun":true,"Limit":1,"Ill":null,)"
       R"("Recent":[{"Time":"2026-12-16T21:02:12.5Z","CSID":1,"Alert":"Slow CS",)"
       R"("Result":"failure: start \u003ctool\u003e: No such file"}]})"},
  };
  for (const TestCase& tc : cases) {
    // Names the case in a failure message, as all cases share the one EXPECT below.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(encodeFencing(tc.state), tc.want);
  }
}

}  // namespace
}  // namespace diskmon::server
