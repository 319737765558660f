// The alerts as metrics:
//
//   diskmon_alerts_total{alert}                     alerts let out by RegisterAlert
//                                                   (after the 7-day memory)
//   diskmon_cs_alert{alert,node,csid,device} = 1    every alert condition that held
//                                                   on the CS's last record
//
// The second family is the set of current conditions, before the 7-day
// memory: a series exists while its condition holds and is gone from the
// first record of that CS on which it no longer does. "node" is the CS's node
// UUID (as in diskmon_cs_disk_health), "device" is empty for the kinds that
// concern the whole CS ("Slow CS", "Failed CS"). A CS that is no longer
// reported keeps the conditions of its last record, as it keeps its health
// gauges.
//
//   auto m = std::make_shared<AlertMetrics>();
//   if (Error err = registerer.Register(m)) ...;
//   m->SetConditions(cs.ID, cs.NodeID, {{"", "Slow CS"}});
//   m->Raised("Slow CS");
//
// Safe for concurrent use: the Analyzer's task writes, the metrics endpoint
// collects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/analyzer/checkers.h"
#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::analyzer {

inline constexpr std::string_view kAlertsTotalMetric = "diskmon_alerts_total";
inline constexpr std::string_view kCSAlertMetric = "diskmon_cs_alert";

// True for the alert kinds that concern the whole CS rather than one disk.
bool IsCSWideAlert(std::string_view type);

class AlertMetrics final : public metrics::Collector {
 public:
  AlertMetrics();

  // Counts one alert let out.
  void Raised(std::string_view type);

  // The conditions that hold on csID's newest record (on node), in place of
  // those of its record before. Devices of CS-wide kinds are dropped, and
  // repeated conditions count once.
  void SetConditions(int64_t csID, const uuid::UUID& node,
                     const std::vector<AlertCondition>& conditions);

  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct csConditions {
    uuid::UUID node;
    std::vector<AlertCondition> conditions;  // device empty for CS-wide kinds
  };

  mutable sync::Mutex mu;
  std::map<std::string, uint64_t, std::less<>> raised GUARDED_BY(mu);  // by alert type
  // By CS ID, only CSes with conditions.
  std::map<int64_t, csConditions> current GUARDED_BY(mu);
};

}  // namespace diskmon::analyzer
