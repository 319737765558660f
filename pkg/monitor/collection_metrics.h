// How the Monitor's collection goes, as metrics of its own (the state of the
// Prometheus peer itself is the configuration watcher's
// disksmon_prometheus_up):
//
//   diskmon_scrape_last_success_timestamp_seconds  gauge: the end (Unix
//       time) of the last scrape in which discovery and at least one querier
//       succeeded; 0 until one did
//   diskmon_query_failures_total{querier}  counter: scrapes in which the
//       querier's query failed (an error answer, a transport failure, an
//       answer that is no instant vector); every registered querier has its
//       series from the start
//   diskmon_scrapes_dropped_total  counter: scrapes that were due but not
//       started because two scrapes were still present
//   diskmon_recorded_query_fallbacks_total{querier}  counter: scrapes in
//       which the querier asked for its recorded series
//       (--prometheus.recorded-queries), got an empty answer while CSes were
//       discovered, and sent its own query instead; every querier that has a
//       recorded series has its series from the start
//
// Registered through the registerer the service gives the Monitor, which
// adds the dc label. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::monitor {

class CollectionMetrics final : public metrics::Collector {
 public:
  // queriers: the names whose failure series start at 0; recorded: the
  // names whose fallback series start at 0.
  explicit CollectionMetrics(const std::vector<std::string>& queriers,
                             const std::vector<std::string>& recorded = {});

  void ScrapeSucceeded(TimePoint end);
  void ScrapeDropped();
  void QueryFailed(const std::string& querier);
  void RecordedQueryFellBack(const std::string& querier);

  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable sync::Mutex mu_;
  double lastSuccess_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t> failures_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> fallbacks_ GUARDED_BY(mu_);
};

}  // namespace diskmon::monitor
