// How the loads of the analyzers configuration went, as metrics named like
// Prometheus's own for its configuration:
//
//   diskmon_config_last_reload_successful  gauge: 1 when the last load of
//       analyzers.yml (at start or on SIGHUP) succeeded, 0 when it failed
//   diskmon_config_last_reload_success_timestamp_seconds  gauge: the Unix
//       time of the last successful load, the one at start included
//
// Both are 0 until the first load is recorded. Registered through the
// registerer the service gives its components, which adds the dc label.
//
//   auto m = std::make_shared<reload::ReloadMetrics>();
//   if (Error err = registerer->Register(m)) ...;
//   m->Succeeded(clock.Now());   // the load at start
//   ...
//   if (Error err = reload()) m->Failed(); else m->Succeeded(clock.Now());
//
// Safe for concurrent use: the reloading task records, the metrics endpoint
// collects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::reload {

inline constexpr std::string_view kLastReloadSuccessfulMetric =
    "diskmon_config_last_reload_successful";
inline constexpr std::string_view kLastReloadSuccessTimestampMetric =
    "diskmon_config_last_reload_success_timestamp_seconds";

class ReloadMetrics final : public metrics::Collector {
 public:
  // A load that succeeded and ended at when.
  void Succeeded(TimePoint when);
  // A load that failed; the time of the last success stays.
  void Failed();

  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable sync::Mutex mu_;
  bool successful_ GUARDED_BY(mu_) = false;
  double lastSuccess_ GUARDED_BY(mu_) = 0;  // Unix seconds
};

}  // namespace diskmon::reload
