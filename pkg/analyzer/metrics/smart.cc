/*
 * Reads SMART numbers and switches out of one device's metrics, using keys from a single table
 * shared by the accessors. A quantity with one key is a plain FloatMetric lookup; one with
 * alternative keys goes through lastPresent, and the uncorrectable errors are summed. The Pointer
 * forms call their plain form and only convert its result, so both follow the same key rules.
 */
#include "pkg/analyzer/metrics/smart.h"

#include <initializer_list>
#include <string_view>

namespace diskmon::analyzer::metrics {

namespace {

// Any failure becomes nullopt, so callers of a Pointer form learn that there is no value but not
// why.
template <class T>
std::optional<T> optional(const Result<T>& v) {
  if (!v) return std::nullopt;
  return *v;
}

using monitor::MetricKey;

// The keys, each looked up once.
struct smartKeys {
  MetricKey reallocated{"smart_reallocated_sector_ct"};
  MetricKey scsiReallocated{"smart_scsi_reallocated_sector_ct"};
  MetricKey reportedUncorrect{"smart_reported_uncorrect"};
  MetricKey scsiWriteUncorrected{"smart_scsi_write_errors_uncorrected"};
  MetricKey scsiReadUncorrected{"smart_scsi_read_errors_uncorrected"};
  MetricKey scsiVerifyUncorrected{"smart_scsi_verify_errors_uncorrected"};
  MetricKey commandTimeout{"smart_command_timeout"};
  MetricKey currentPending{"smart_current_pending_sector"};
  MetricKey offlineUncorrectable{"smart_offline_uncorrectable"};
  MetricKey mediaWearout{"smart_media_wearout_indicator"};
  MetricKey nvmeWearLeveling{"smart_nvme_intel_wear_leveling"};
  MetricKey enabled{"smart_device_enabled"};
  MetricKey healthy{"smart_device_healthy"};
};

const smartKeys& keys() {
  // Built on the first call and then kept; C++ makes this initialization thread-safe, so
  // concurrent first callers are fine.
  static const smartKeys k;
  return k;
}

// The value of the last of keys that is present.
Result<double> lastPresent(const monitor::Metrics& m,
                           std::initializer_list<const MetricKey*> keys) {
  // Starting from the failure means that it is returned unless some key yields a number.
  Result<double> result = Fail(ErrMetricNotAvailable());
  for (const MetricKey* key : keys) {
    // A failed lookup leaves an earlier value in place. With 5 under the first key and 9 under the
    // second the result goes 5, then 9; a 0 under the second would win as well.
    if (Result<double> v = FloatMetric(m, *key)) result = *v;
  }
  return result;
}

// "> 0" of the number under key; NaN gives false.
Result<bool> positive(const monitor::Metrics& m, const MetricKey& key) {
  Result<double> v = FloatMetric(m, key);
  // A missing switch stays an error, so callers can tell it from one that is off.
  if (!v) return Fail(v.error());
  return *v > 0;
}

}  // namespace

Result<double> GetReallocatedSectorsCount(const monitor::Metrics& m) {
  // The order sets the priority: the later key wins, so swapping them changes the result.
  return lastPresent(m, {&keys().reallocated, &keys().scsiReallocated});
}
std::optional<double> GetReallocatedSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetReallocatedSectorsCount(m));
}

Result<double> GetReportedUncorrectableErrors(const monitor::Metrics& m) {
  // Kept apart from sum because present keys may add up to 0, which is a valid reading and not a
  // missing one.
  bool found = false;
  double sum = 0;
  const smartKeys& k = keys();
  for (const MetricKey* key : {&k.reportedUncorrect, &k.scsiWriteUncorrected,
                               &k.scsiReadUncorrected, &k.scsiVerifyUncorrected}) {
    if (Result<double> v = FloatMetric(m, *key)) {
      sum += *v;
      found = true;
    }
  }
  if (!found) return Fail(ErrMetricNotAvailable());
  return sum;
}
std::optional<double> GetReportedUncorrectableErrorsPointer(const monitor::Metrics& m) {
  return optional(GetReportedUncorrectableErrors(m));
}

Result<double> GetCommandTimeout(const monitor::Metrics& m) {
  return FloatMetric(m, keys().commandTimeout);
}
std::optional<double> GetCommandTimeoutPointer(const monitor::Metrics& m) {
  return optional(GetCommandTimeout(m));
}

Result<double> GetCurrentPendingSectorsCount(const monitor::Metrics& m) {
  return FloatMetric(m, keys().currentPending);
}
std::optional<double> GetCurrentPendingSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetCurrentPendingSectorsCount(m));
}

Result<double> GetOfflineUncorrectableSectorsCount(const monitor::Metrics& m) {
  return FloatMetric(m, keys().offlineUncorrectable);
}
std::optional<double> GetOfflineUncorrectableSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetOfflineUncorrectableSectorsCount(m));
}

Result<double> GetMediaWearoutIndicator(const monitor::Metrics& m) {
  // The NVMe key comes last so that it overrides the other when a device has both.
  return lastPresent(m, {&keys().mediaWearout, &keys().nvmeWearLeveling});
}
std::optional<double> GetMediaWearoutIndicatorPointer(const monitor::Metrics& m) {
  return optional(GetMediaWearoutIndicator(m));
}

Result<bool> IsSMARTEnabled(const monitor::Metrics& m) { return positive(m, keys().enabled); }

Result<bool> IsSMARTHealthy(const monitor::Metrics& m) { return positive(m, keys().healthy); }
std::optional<bool> IsSMARTHealthyPointer(const monitor::Metrics& m) {
  return optional(IsSMARTHealthy(m));
}

}  // namespace diskmon::analyzer::metrics
