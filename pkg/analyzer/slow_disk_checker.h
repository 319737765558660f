// "Slow Disk Checker": the larger of a device's mean read and write times on
// the latency line of its disk type gives its health; a health below 0
// raises a "Slow Disk" alert. One health per device with device metrics.
#pragma once

#include <string_view>

#include "pkg/analyzer/checkers.h"
#include "pkg/monitor/metrics.h"

namespace diskmon::analyzer {

inline constexpr std::string_view kDiskHDD = "HDD";
inline constexpr std::string_view kDiskSSD = "SSD";

// "SSD" when the device reports a wear-out indicator
// ("smart_media_wearout_indicator" or "smart_nvme_intel_wear_leveling", any
// value), else "HDD".
std::string_view diskType(const monitor::Metrics& m);

// The health of a latency (seconds) on the "Slow Disk" line of the type
// ("HDD" or "SSD") in the rules.
double diskLatency2Health(const Rules& rules, std::string_view type, double latency);

CheckResult checkSlowDisks(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                           const monitor::CS& cs);

}  // namespace diskmon::analyzer
