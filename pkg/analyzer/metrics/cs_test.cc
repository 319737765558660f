/*
 * Fills small metric maps by hand and reads them through the plain and Pointer accessors, for
 * missing, present and zero values.
 */
#include "pkg/analyzer/metrics/cs.h"

#include <gtest/gtest.h>

namespace diskmon::analyzer::metrics {
namespace {

using monitor::Metrics;
using monitor::MetricSingleValue;
using monitor::MetricString;

TEST(CSMetricsTest, MissingMetricsFailWithTheSharedError) {
  Metrics empty;
  EXPECT_EQ(GetCSOpTime(empty).error(), ErrMetricNotAvailable());
  EXPECT_EQ(GetCSStatus(empty).error(), ErrMetricNotAvailable());
  EXPECT_EQ(ErrMetricNotAvailable().Text(), "metric not available");
  // The Pointer forms carry no error, so all that can be checked is that they are empty.
  EXPECT_FALSE(GetCSOpTimePointer(empty));
  EXPECT_FALSE(GetCSStatusPointer(empty));
}

TEST(CSMetricsTest, PresentValues) {
  Metrics m;
  m.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", 0.5});
  m.Set("cs_status", MetricString{"Status of the CS as seen by master MDS", "active"});
  EXPECT_EQ(GetCSOpTime(m).value(), 0.5);
  // An optional equals a plain value only when it holds one, so this checks presence as well.
  EXPECT_EQ(GetCSOpTimePointer(m), 0.5);
  EXPECT_EQ(GetCSStatus(m).value(), "active");
  EXPECT_EQ(GetCSStatusPointer(m), "active");
}

TEST(CSMetricsTest, ZeroIsAPresentValue) {
  Metrics m;
  m.Set("cs_op_time", MetricSingleValue{"The mean time per IO request", 0});
  std::optional<double> v = GetCSOpTimePointer(m);
  // Tests the optional, not the number, for which 0 would read as false. It is fatal because the
  // next line dereferences v.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 0);
  // Another key does not stand in for the one asked for.
  EXPECT_FALSE(GetCSStatusPointer(m));
}

}  // namespace
}  // namespace diskmon::analyzer::metrics
