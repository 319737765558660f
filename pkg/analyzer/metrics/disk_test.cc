/*
 * Runs each accessor pair against a map with all four keys and a map lacking its own, then checks
 * the lookup of a device's metrics.
 */
#include "pkg/analyzer/metrics/disk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace diskmon::analyzer::metrics {
namespace {

using monitor::Metrics;
using monitor::MetricSingleValue;

TEST(DiskMetricsTest, EachAccessorReadsItsOwnKey) {
  struct TestCase {
    std::string key;
    std::function<Result<double>(const Metrics&)> get;
    std::function<std::optional<double>(const Metrics&)> pointer;
  };
  const TestCase cases[] = {
      {"disk_read_time", GetDiskReadTime, GetDiskReadTimePointer},
      {"disk_write_time", GetDiskWriteTime, GetDiskWriteTimePointer},
      {"disk_health", GetDiskHealth, GetDiskHealthPointer},
      {"scsi_failures", GetSCSIFailures, GetSCSIFailuresPointer},
  };
  Metrics all;
  double v = 1;
  // The keys get the distinct values 1, 2, 3 and 4, so an accessor that read another's key would
  // return a wrong number.
  for (const TestCase& tc : cases) all.Set(tc.key, MetricSingleValue{"d", v++});
  // Back to 1, so that the second walk over the cases expects the values in the order they were
  // stored.
  v = 1;
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(tc.get(all).value(), v);
    EXPECT_EQ(tc.pointer(all), v);
    ++v;

    // Holds the other three metrics, which shows that the failure comes from this one key and not
    // from an empty map.
    Metrics without;
    for (auto [key, metric] : all) {
      if (key != tc.key) without.Set(key, metric);
    }
    EXPECT_EQ(tc.get(without).error(), ErrMetricNotAvailable());
    EXPECT_FALSE(tc.pointer(without));
  }
}

TEST(DiskMetricsTest, DeviceMetricsOfADeviceWithoutMetricsIsEmpty) {
  monitor::CS cs = monitor::newCS(1);
  cs.Devices = {"sda", "sdb"};
  // The call returns something that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(cs.AddDeviceMetric("disk_health", "health", "sda", 0.25));
  EXPECT_EQ(GetDiskHealth(DeviceMetrics(cs, "sda")).value(), 0.25);
  // sdb is a device of the CS but was given no metric.
  EXPECT_TRUE(DeviceMetrics(cs, "sdb").empty());
  EXPECT_FALSE(GetDiskHealthPointer(DeviceMetrics(cs, "sdb")));
}

}  // namespace
}  // namespace diskmon::analyzer::metrics
