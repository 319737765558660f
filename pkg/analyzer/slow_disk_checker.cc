#include "pkg/analyzer/slow_disk_checker.h"

#include <algorithm>

#include "pkg/analyzer/config.h"
#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer {

std::string_view diskType(const monitor::Metrics& m) {
  static const monitor::MetricKey wearout("smart_media_wearout_indicator");
  static const monitor::MetricKey nvmeWearLeveling("smart_nvme_intel_wear_leveling");
  if (m.Contains(wearout) || m.Contains(nvmeWearLeveling)) {
    return kDiskSSD;
  }
  return kDiskHDD;
}

double diskLatency2Health(const Rules& rules, std::string_view type, double latency) {
  const AnalyzersConfig::slowDiskSection& cfg = rules.analyzersConfig.SlowDisk;
  return latencyLine(latency, type == kDiskSSD ? cfg.SSD.Latency : cfg.HDD.Latency);
}

CheckResult checkSlowDisks(const Context& ctx, const log::Logger&, const CheckEnv& env,
                           const monitor::CS& cs) {
  static const explain::Name readName("disk_read_time");
  static const explain::Name writeName("disk_write_time");
  const AnalyzersConfig::slowDiskSection& cfg = env.rules.analyzersConfig.SlowDisk;
  CheckResult out;
  out.Healths.reserve(cs.DevicesMetrics.size());
  for (const auto& [device, m] : cs.DevicesMetrics) {
    const Result<double> read = metrics::GetDiskReadTime(m);
    const Result<double> write = metrics::GetDiskWriteTime(m);
    const std::string_view type = diskType(m);
    const double latency = std::max(read.value_or(0), write.value_or(0));
    const double health = diskLatency2Health(env.rules, type, latency);
    if (health < 0) {
      out.Conditions.push_back(AlertCondition{device, AlertType(kAlertSlowDisk)});
      if (auto a = env.alerts.RegisterAlert(ctx, cs.ID, device, kAlertSlowDisk))
        out.Alerts.push_back(*a);
    }
    out.Healths.push_back(DeviceHealth{device, health});
    if (env.notes) {
      const latencyThresholds& t = type == kDiskSSD ? cfg.SSD.Latency : cfg.HDD.Latency;
      explain::Input in[2] = {explain::Input::Plain({}, 0), explain::Input::Plain({}, 0)};
      explain::Name missing[2];
      size_t ni = 0, nm = 0;
      if (read) {
        in[ni++] = explain::Input::Pair(readName, *read, t.Ok, t.Fatal);
      } else {
        missing[nm++] = readName;
      }
      if (write) {
        in[ni++] = explain::Input::Pair(writeName, *write, t.Ok, t.Fatal);
      } else {
        missing[nm++] = writeName;
      }
      env.notes->Add(device, health, std::span(in, ni), std::span(missing, nm));
    }
  }
  if (env.notes) {
    const explain::Name missing[] = {readName, writeName};
    noteUnmeasured(*env.notes, cs, missing);
  }
  return out;
}

}  // namespace diskmon::analyzer
