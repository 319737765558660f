#include "pkg/analyzer/metrics/smart.h"

#include <initializer_list>
#include <string_view>

namespace diskmon::analyzer::metrics {

namespace {

template <class T>
std::optional<T> optional(const Result<T>& v) {
  if (!v) return std::nullopt;
  return *v;
}

// The value of the last of keys that is present.
Result<double> lastPresent(const monitor::Metrics& m,
                           std::initializer_list<std::string_view> keys) {
  Result<double> result = Fail(ErrMetricNotAvailable());
  for (std::string_view key : keys) {
    if (Result<double> v = FloatMetric(m, key)) result = *v;
  }
  return result;
}

// "> 0" of the number under key; NaN gives false.
Result<bool> positive(const monitor::Metrics& m, std::string_view key) {
  Result<double> v = FloatMetric(m, key);
  if (!v) return Fail(v.error());
  return *v > 0;
}

}  // namespace

Result<double> GetReallocatedSectorsCount(const monitor::Metrics& m) {
  return lastPresent(m, {"smart_reallocated_sector_ct", "smart_scsi_reallocated_sector_ct"});
}
std::optional<double> GetReallocatedSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetReallocatedSectorsCount(m));
}

Result<double> GetReportedUncorrectableErrors(const monitor::Metrics& m) {
  bool found = false;
  double sum = 0;
  for (std::string_view key :
       {"smart_reported_uncorrect", "smart_scsi_write_errors_uncorrected",
        "smart_scsi_read_errors_uncorrected", "smart_scsi_verify_errors_uncorrected"}) {
    if (Result<double> v = FloatMetric(m, key)) {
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
  return FloatMetric(m, "smart_command_timeout");
}
std::optional<double> GetCommandTimeoutPointer(const monitor::Metrics& m) {
  return optional(GetCommandTimeout(m));
}

Result<double> GetCurrentPendingSectorsCount(const monitor::Metrics& m) {
  return FloatMetric(m, "smart_current_pending_sector");
}
std::optional<double> GetCurrentPendingSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetCurrentPendingSectorsCount(m));
}

Result<double> GetOfflineUncorrectableSectorsCount(const monitor::Metrics& m) {
  return FloatMetric(m, "smart_offline_uncorrectable");
}
std::optional<double> GetOfflineUncorrectableSectorsCountPointer(const monitor::Metrics& m) {
  return optional(GetOfflineUncorrectableSectorsCount(m));
}

Result<double> GetMediaWearoutIndicator(const monitor::Metrics& m) {
  return lastPresent(m, {"smart_media_wearout_indicator", "smart_nvme_intel_wear_leveling"});
}
std::optional<double> GetMediaWearoutIndicatorPointer(const monitor::Metrics& m) {
  return optional(GetMediaWearoutIndicator(m));
}

Result<bool> IsSMARTEnabled(const monitor::Metrics& m) {
  return positive(m, "smart_device_enabled");
}

Result<bool> IsSMARTHealthy(const monitor::Metrics& m) {
  return positive(m, "smart_device_healthy");
}
std::optional<bool> IsSMARTHealthyPointer(const monitor::Metrics& m) {
  return optional(IsSMARTHealthy(m));
}

}  // namespace diskmon::analyzer::metrics
