/*
 * Checks gauge family creation against a real Registry: gathered text, a refused duplicate and a
 * refused name.
 */
#include "pkg/platform/metrics/gauge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "pkg/platform/metrics/text.h"

namespace diskmon::metrics {
namespace {

using ::testing::HasSubstr;

// The family is registered empty and filled afterwards through the returned pointer. The gauge
// with csid 2 is added first, yet csid 1 comes first in the text, because gathering sorts metrics
// by label value.
TEST(NewGaugeFamilyTest, GaugesAppearWhenGathered) {
  Registry r;
  auto family = NewGaugeFamily(r, "diskmon_cs_disk_health", "Health of a disk.");
  ASSERT_TRUE(family) << family.error().Text();
  (*family)->Add({{"csid", "2"}, {"device", "sdb"}}).Set(0.5);
  (*family)->Add({{"csid", "1"}, {"device", "sda"}}).Set(1);

  auto got = r.Gather();
  ASSERT_TRUE(got);
  EXPECT_EQ(SerializeText(*got),
            "# HELP diskmon_cs_disk_health Health of a disk.\n"
            "# TYPE diskmon_cs_disk_health gauge\n"
            "diskmon_cs_disk_health{csid=\"1\",device=\"sda\"} 1\n"
            "diskmon_cs_disk_health{csid=\"2\",device=\"sdb\"} 0.5\n");
}

TEST(NewGaugeFamilyTest, SameNameTwiceIsRefused) {
  Registry r;
  // This family has no gauges, so the second call is refused because of the name that Describe
  // reports.
  ASSERT_TRUE(NewGaugeFamily(r, "g", "G."));
  auto again = NewGaugeFamily(r, "g", "G.");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("\"g\""));
}

TEST(NewGaugeFamilyTest, InvalidNameIsRefused) {
  Registry r;
  auto got = NewGaugeFamily(r, "0starts-with-digit", "G.");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid metric name \"0starts-with-digit\"");
}

}  // namespace
}  // namespace diskmon::metrics
