// Accessors for SMART quantities over one device's metrics. ATA, SCSI and
// NVMe disks report some quantities under different keys; each accessor
// decides which key wins or adds them up, so callers need not know the disk
// family. The same rules as cs.h: the plain form fails with
// ErrMetricNotAvailable() when none of its keys is present, the Pointer
// form returns nothing.
#pragma once

#include <optional>

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/monitor/metrics.h"

namespace diskmon::analyzer::metrics {

// SMART 5: "smart_reallocated_sector_ct", or "smart_scsi_reallocated_sector_ct"
// when present (it wins over the first).
Result<double> GetReallocatedSectorsCount(const monitor::Metrics& m);
std::optional<double> GetReallocatedSectorsCountPointer(const monitor::Metrics& m);

// SMART 187: the sum of those present of "smart_reported_uncorrect",
// "smart_scsi_write_errors_uncorrected", "smart_scsi_read_errors_uncorrected"
// and "smart_scsi_verify_errors_uncorrected".
Result<double> GetReportedUncorrectableErrors(const monitor::Metrics& m);
std::optional<double> GetReportedUncorrectableErrorsPointer(const monitor::Metrics& m);

// SMART 188: "smart_command_timeout".
Result<double> GetCommandTimeout(const monitor::Metrics& m);
std::optional<double> GetCommandTimeoutPointer(const monitor::Metrics& m);

// SMART 197: "smart_current_pending_sector".
Result<double> GetCurrentPendingSectorsCount(const monitor::Metrics& m);
std::optional<double> GetCurrentPendingSectorsCountPointer(const monitor::Metrics& m);

// SMART 198: "smart_offline_uncorrectable".
Result<double> GetOfflineUncorrectableSectorsCount(const monitor::Metrics& m);
std::optional<double> GetOfflineUncorrectableSectorsCountPointer(const monitor::Metrics& m);

// SMART 233: "smart_media_wearout_indicator", or
// "smart_nvme_intel_wear_leveling" when present (it wins over the first).
Result<double> GetMediaWearoutIndicator(const monitor::Metrics& m);
std::optional<double> GetMediaWearoutIndicatorPointer(const monitor::Metrics& m);

// "smart_device_enabled" > 0. No optional form.
Result<bool> IsSMARTEnabled(const monitor::Metrics& m);

// "smart_device_healthy" > 0.
Result<bool> IsSMARTHealthy(const monitor::Metrics& m);
std::optional<bool> IsSMARTHealthyPointer(const monitor::Metrics& m);

}  // namespace diskmon::analyzer::metrics
