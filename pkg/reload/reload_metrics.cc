/*
 * Keeps the outcome of the latest load and the time of the latest success, and turns them into two
 * gauges on demand. Succeeded and Failed write this state and Collect reads it under the same
 * mutex, so a collection never sees a half-recorded success.
 */
#include "pkg/reload/reload_metrics.h"

#include <prometheus/metric_family.h>

#include <chrono>

namespace diskmon::reload {
namespace {

prometheus::ClientMetric gauge(double value) {
  prometheus::ClientMetric m;
  m.gauge.value = value;
  return m;
}

}  // namespace

void ReloadMetrics::Succeeded(TimePoint when) {
  // Whole seconds and their fraction apart: the nanoseconds since 1970 as
  // one double would lose the fraction's last digits.
  const auto whole = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
  // For 1797454932.25 this adds 1797454932 and 0.25; floor keeps the fraction from being negative
  // for times before 1970.
  const double seconds = static_cast<double>(whole.count()) +
                         std::chrono::duration<double>(when.time_since_epoch() - whole).count();
  sync::MutexLock lock(mu_);
  successful_ = true;
  lastSuccess_ = seconds;
}

void ReloadMetrics::Failed() {
  sync::MutexLock lock(mu_);
  successful_ = false;
}

std::vector<std::string> ReloadMetrics::Describe() const {
  // These are the constants Collect uses too, so the names claimed at registration match the ones
  // gathered.
  return {std::string(kLastReloadSuccessfulMetric), std::string(kLastReloadSuccessTimestampMetric)};
}

std::vector<prometheus::MetricFamily> ReloadMetrics::Collect() const {
  sync::MutexLock lock(mu_);
  return {
      {std::string(kLastReloadSuccessfulMetric),
       "Whether the last load of the analyzers configuration (at start or on SIGHUP) succeeded.",
       prometheus::MetricType::Gauge,
       {gauge(successful_ ? 1 : 0)}},
      {std::string(kLastReloadSuccessTimestampMetric),
       "Unix time of the last successful load of the analyzers configuration.",
       prometheus::MetricType::Gauge,
       {gauge(lastSuccess_)}},
  };
}

}  // namespace diskmon::reload
