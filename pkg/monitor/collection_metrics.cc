/*
 * Counts scrape outcomes in memory and turns them into Prometheus metric families on demand. The
 * recording methods each change one field or one map entry, and Collect reads them all, with a
 * single mutex guarding both sides. The two maps are keyed by querier name and seeded by the
 * constructor, so a series is exported with 0 before its first event. Describe and Collect take
 * the names from the same constants, which keeps the two lists in step.
 */
#include "pkg/monitor/collection_metrics.h"

#include <prometheus/metric_family.h>

#include <chrono>

namespace diskmon::monitor {
namespace {

constexpr char kLastSuccess[] = "diskmon_scrape_last_success_timestamp_seconds";
constexpr char kFailures[] = "diskmon_query_failures_total";
constexpr char kDropped[] = "diskmon_scrapes_dropped_total";
constexpr char kFallbacks[] = "diskmon_recorded_query_fallbacks_total";

// Builds one series of a counter family. With the default empty labels the series carries none, as
// the dropped scrapes do.
prometheus::ClientMetric counter(double value, prometheus::Labels labels = {}) {
  prometheus::ClientMetric m;
  for (auto& [name, v] : labels) m.label.push_back({name, v});
  m.counter.value = value;
  return m;
}

}  // namespace

CollectionMetrics::CollectionMetrics(const std::vector<std::string>& queriers,
                                     const std::vector<std::string>& recorded) {
  for (const std::string& q : queriers) failures_[q] = 0;
  for (const std::string& q : recorded) fallbacks_[q] = 0;
}

void CollectionMetrics::ScrapeSucceeded(TimePoint end) {
  // Fractional seconds, converted before the lock is taken: an end 1500 ms after the epoch is
  // stored as 1.5.
  const double seconds = std::chrono::duration<double>(end.time_since_epoch()).count();
  sync::MutexLock lock(mu_);
  lastSuccess_ = seconds;
}

void CollectionMetrics::ScrapeDropped() {
  sync::MutexLock lock(mu_);
  ++dropped_;
}

void CollectionMetrics::QueryFailed(const std::string& querier) {
  sync::MutexLock lock(mu_);
  // A name the constructor was not given is inserted at 0 and then counted, so its series first
  // appears with the value 1.
  ++failures_[querier];
}

void CollectionMetrics::RecordedQueryFellBack(const std::string& querier) {
  sync::MutexLock lock(mu_);
  ++fallbacks_[querier];
}

std::vector<std::string> CollectionMetrics::Describe() const {
  return {kLastSuccess, kFailures, kDropped, kFallbacks};
}

std::vector<prometheus::MetricFamily> CollectionMetrics::Collect() const {
  // Held until the result is built, so no recording method can change one family between the
  // reading of two others.
  sync::MutexLock lock(mu_);
  prometheus::ClientMetric last;
  last.gauge.value = lastSuccess_;
  std::vector<prometheus::ClientMetric> failures;
  failures.reserve(failures_.size());
  for (const auto& [name, n] : failures_) {
    failures.push_back(counter(static_cast<double>(n), {{"querier", name}}));
  }
  std::vector<prometheus::ClientMetric> fallbacks;
  fallbacks.reserve(fallbacks_.size());
  for (const auto& [name, n] : fallbacks_) {
    fallbacks.push_back(counter(static_cast<double>(n), {{"querier", name}}));
  }
  return {
      {kLastSuccess,
       "Unix time of the end of the last scrape in which discovery and at least one querier "
       "succeeded.",
       prometheus::MetricType::Gauge,
       {last}},
      {kFailures, "Scrapes in which the querier's Prometheus query failed.",
       prometheus::MetricType::Counter, std::move(failures)},
      {kDropped,
       "Scrapes not started because two scrapes were still present.",
       prometheus::MetricType::Counter,
       {counter(static_cast<double>(dropped_))}},
      {kFallbacks,
       "Scrapes in which the querier's recorded series answered nothing and it sent its own "
       "query instead.",
       prometheus::MetricType::Counter, std::move(fallbacks)},
  };
}

}  // namespace diskmon::monitor
