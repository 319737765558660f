// The device metric keys a scrape fills for every disk, for benchmarks that
// build records shaped like a scrape's.
#pragma once

namespace diskmon::bench {

inline constexpr const char* kDeviceKeys[] = {
    "disk_health",
    "disk_read_time",
    "disk_write_time",
    "scsi_failures",
    "smart_command_timeout",
    "smart_device_enabled",
    "smart_device_healthy",
    "smart_media_wearout_indicator",
    "smart_nvme_intel_wear_leveling",
    "smart_offline_uncorrectable",
    "smart_current_pending_sector",
    "smart_reallocated_sector_ct",
    "smart_reported_uncorrect",
    "smart_scsi_read_errors_uncorrected",
    "smart_scsi_reallocated_sector_ct",
    "smart_scsi_verify_errors_uncorrected",
    "smart_scsi_write_errors_uncorrected",
};

}  // namespace diskmon::bench
