/*
 * Checks the SMART accessors against small hand-made metric sets, with one table for the numbers
 * and one for the switches. Each row is turned into a fresh Metrics by metricsOf, so rows can't
 * affect each other. Plain and Pointer forms are run on the same metrics, and an empty expected
 * value means that the plain form must fail with ErrMetricNotAvailable() and the Pointer form must
 * return nothing.
 */
#include "pkg/analyzer/metrics/smart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace diskmon::analyzer::metrics {
namespace {

using monitor::Metrics;
using monitor::MetricSingleValue;

// Stores each number under its key with the same description, as the accessors under test are
// checked only by key and value. An empty list gives Metrics without entries, which the missing
// cases use.
Metrics metricsOf(const std::vector<std::pair<std::string, double>>& values) {
  Metrics m;
  for (const auto& [key, v] : values) m.Set(key, MetricSingleValue{"SMART attribute", v});
  return m;
}

// One row of the number table: the two forms of one accessor, the metrics to feed them and the
// single result both must agree on.
struct NumberCase {
  std::string name;
  std::function<Result<double>(const Metrics&)> get;
  std::function<std::optional<double>(const Metrics&)> pointer;
  std::vector<std::pair<std::string, double>> values;
  std::optional<double> want;  // nullopt: "metric not available"
};

TEST(SMARTMetricsTest, NumberAccessors) {
  // The values are picked to expose mix-ups. 1, 10, 100 and 1000 add up to 1111 only if each of
  // the four keys counts exactly once. The SCSI-only row holds 0 to show that a present zero is
  // not missing, and the missing rows of 197 and 198 store each other's key, so a swapped key
  // would be found.
  const NumberCase cases[] = {
      {"5 ATA only",
       GetReallocatedSectorsCount,
       GetReallocatedSectorsCountPointer,
       {{"smart_reallocated_sector_ct", 5}},
       5},
      {"5 SCSI wins",
       GetReallocatedSectorsCount,
       GetReallocatedSectorsCountPointer,
       {{"smart_reallocated_sector_ct", 5}, {"smart_scsi_reallocated_sector_ct", 9}},
       9},
      {"5 SCSI only",
       GetReallocatedSectorsCount,
       GetReallocatedSectorsCountPointer,
       {{"smart_scsi_reallocated_sector_ct", 0}},
       0},
      {"5 missing",
       GetReallocatedSectorsCount,
       GetReallocatedSectorsCountPointer,
       {{"smart_command_timeout", 1}},
       std::nullopt},
      {"187 one SCSI key",
       GetReportedUncorrectableErrors,
       GetReportedUncorrectableErrorsPointer,
       {{"smart_scsi_read_errors_uncorrected", 3}},
       3},
      {"187 sum",
       GetReportedUncorrectableErrors,
       GetReportedUncorrectableErrorsPointer,
       {{"smart_reported_uncorrect", 2},
        {"smart_scsi_write_errors_uncorrected", 1},
        {"smart_scsi_verify_errors_uncorrected", 4}},
       7},
      {"187 all four",
       GetReportedUncorrectableErrors,
       GetReportedUncorrectableErrorsPointer,
       {{"smart_reported_uncorrect", 1},
        {"smart_scsi_write_errors_uncorrected", 10},
        {"smart_scsi_read_errors_uncorrected", 100},
        {"smart_scsi_verify_errors_uncorrected", 1000}},
       1111},
      {"187 missing",
       GetReportedUncorrectableErrors,
       GetReportedUncorrectableErrorsPointer,
       {{"smart_reallocated_sector_ct", 5}},
       std::nullopt},
      {"188", GetCommandTimeout, GetCommandTimeoutPointer, {{"smart_command_timeout", 12}}, 12},
      {"188 missing", GetCommandTimeout, GetCommandTimeoutPointer, {}, std::nullopt},
      {"197",
       GetCurrentPendingSectorsCount,
       GetCurrentPendingSectorsCountPointer,
       {{"smart_current_pending_sector", 8}},
       8},
      {"197 missing",
       GetCurrentPendingSectorsCount,
       GetCurrentPendingSectorsCountPointer,
       {{"smart_offline_uncorrectable", 8}},
       std::nullopt},
      {"198",
       GetOfflineUncorrectableSectorsCount,
       GetOfflineUncorrectableSectorsCountPointer,
       {{"smart_offline_uncorrectable", 6}},
       6},
      {"198 missing",
       GetOfflineUncorrectableSectorsCount,
       GetOfflineUncorrectableSectorsCountPointer,
       {{"smart_current_pending_sector", 8}},
       std::nullopt},
      {"233 NVMe wins",
       GetMediaWearoutIndicator,
       GetMediaWearoutIndicatorPointer,
       {{"smart_media_wearout_indicator", 97}, {"smart_nvme_intel_wear_leveling", 80}},
       80},
      {"233 ATA only",
       GetMediaWearoutIndicator,
       GetMediaWearoutIndicatorPointer,
       {{"smart_media_wearout_indicator", 97}},
       97},
      {"233 missing", GetMediaWearoutIndicator, GetMediaWearoutIndicatorPointer, {}, std::nullopt},
  };
  for (const NumberCase& tc : cases) {
    // The rows share the same assertions, so the name is what tells which one failed.
    SCOPED_TRACE(tc.name);
    Metrics m = metricsOf(tc.values);
    Result<double> got = tc.get(m);
    if (tc.want) {
      // ASSERT leaves the test on failure, so *got below is not read without a value; the error
      // text is evaluated only in that case.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *tc.want);
      // Compares two optionals, so an empty result fails the check instead of being dereferenced.
      EXPECT_EQ(tc.pointer(m), tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrMetricNotAvailable());
      EXPECT_FALSE(tc.pointer(m));
    }
  }
}

TEST(SMARTMetricsTest, Switches) {
  struct TestCase {
    std::vector<std::pair<std::string, double>> values;
    std::optional<bool> wantEnabled;  // nullopt: "metric not available"
    std::optional<bool> wantHealthy;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows with just one switch show that the two are read independently. The threshold is strict
  // and not limited to 0 and 1: 0.5 counts as enabled, -1 as unhealthy. NaN is present but
  // compares false with 0, so it must give false and not an error.
  const TestCase cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"smart_device_enabled", 1}, {"smart_device_healthy", 1}}, true, true},
      {{{"smart_device_enabled", 0}, {"smart_device_healthy", 0}}, false, false},
      {{{"smart_device_enabled", 0.5}}, true, std::nullopt},
      {{{"smart_device_healthy", -1}}, std::nullopt, false},
      {{{"smart_device_healthy", nan}}, std::nullopt, false},
  };
  for (const TestCase& tc : cases) {
    Metrics m = metricsOf(tc.values);
    Result<bool> enabled = IsSMARTEnabled(m);
    Result<bool> healthy = IsSMARTHealthy(m);
    if (tc.wantEnabled) {
      EXPECT_EQ(enabled.value(), *tc.wantEnabled);
    } else {
      EXPECT_EQ(enabled.error(), ErrMetricNotAvailable());
    }
    if (tc.wantHealthy) {
      EXPECT_EQ(healthy.value(), *tc.wantHealthy);
    } else {
      EXPECT_EQ(healthy.error(), ErrMetricNotAvailable());
    }
    // An optional holding false differs from an empty one, so this also catches an unhealthy disk
    // reported as unknown.
    EXPECT_EQ(IsSMARTHealthyPointer(m), tc.wantHealthy);
  }
}

}  // namespace
}  // namespace diskmon::analyzer::metrics
