/*
 * Rates each device by its slower direction: the metrics decide the disk type, the type picks the
 * latency line, and the line gives the health. Devices are judged independently, so one without
 * latencies doesn't stop the others.
 */
#include "pkg/analyzer/slow_disk_checker.h"

#include <algorithm>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer {

std::string_view diskType(const monitor::Metrics& m) {
  static const monitor::MetricKey wearout("smart_media_wearout_indicator");
  static const monitor::MetricKey nvmeWearLeveling("smart_nvme_intel_wear_leveling");
  // Only the presence of a key matters, so a wear-out value of 0 still means SSD.
  if (m.Contains(wearout) || m.Contains(nvmeWearLeveling)) {
    return kDiskSSD;
  }
  return kDiskHDD;
}

double diskLatency2Health(const Rules& rules, std::string_view type, double latency) {
  const AnalyzersConfig::slowDiskSection& cfg = rules.analyzersConfig.SlowDisk;
  // Any type other than kDiskSSD falls to the HDD line.
  return latencyLine(latency, type == kDiskSSD ? cfg.SSD.Latency : cfg.HDD.Latency);
}

CheckResult checkSlowDisks(const Context& ctx, const log::Logger&, const CheckEnv& env,
                           const monitor::CS& cs) {
  CheckResult out;
  out.Healths.reserve(cs.DevicesMetrics.size());
  for (const auto& [device, m] : cs.DevicesMetrics) {
    // An unreadable time counts as 0 and the other one decides: no read time and a write time of
    // 0.03 give 0.03. With neither, the device is still rated, at latency 0.
    const double read = metrics::GetDiskReadTime(m).value_or(0);
    const double write = metrics::GetDiskWriteTime(m).value_or(0);
    const double health = diskLatency2Health(env.rules, diskType(m), std::max(read, write));
    if (health < 0) {
      out.Conditions.push_back(AlertCondition{device, AlertType(kAlertSlowDisk)});
      if (auto a = env.alerts.RegisterAlert(ctx, cs.ID, device, kAlertSlowDisk))
        out.Alerts.push_back(*a);
    }
    out.Healths.push_back(DeviceHealth{device, health});
  }
  return out;
}

}  // namespace diskmon::analyzer
