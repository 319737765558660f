/*
 * Keeps two tables under one mutex, running totals by alert kind and present conditions by CS, and
 * turns them into Prometheus families at each collection. Totals only grow, while a CS's
 * conditions are replaced as a whole by each call for it. Neither table is derived from the other,
 * so a raised alert and a held condition have to be reported separately.
 */
#include "pkg/analyzer/alert_metrics.h"

#include <prometheus/metric_family.h>

#include <algorithm>

namespace diskmon::analyzer {

bool IsCSWideAlert(std::string_view type) { return type == kAlertSlowCS || type == kAlertFailedCS; }

AlertMetrics::AlertMetrics() {
  // Every kind from the start, so that rates of a kind never raised yet
  // are 0 rather than absent.
  for (std::string_view kind : {kAlertFailedCS, kAlertSlowCS, kAlertSlowDisk}) {
    raised.emplace(std::string(kind), 0);
  }
}

void AlertMetrics::Raised(std::string_view type) {
  sync::MutexLock lock(mu);
  auto it = raised.find(type);
  if (it == raised.end()) it = raised.emplace(std::string(type), 0).first;
  ++it->second;
}

void AlertMetrics::SetConditions(int64_t csID, const uuid::UUID& node,
                                 const std::vector<AlertCondition>& conditions) {
  std::vector<AlertCondition> now;
  now.reserve(conditions.size());
  for (const AlertCondition& c : conditions) {
    // The device is blanked before the comparison, so {"sda", "Slow CS"} and {"sdb", "Slow CS"}
    // both become {"", "Slow CS"} and leave one entry. Equal entries would give Collect two series
    // with identical labels, which Prometheus does not accept.
    AlertCondition k{IsCSWideAlert(c.Alert) ? std::string() : c.Device, c.Alert};
    const bool seen = std::any_of(now.begin(), now.end(), [&k](const AlertCondition& o) {
      return o.Device == k.Device && o.Alert == k.Alert;
    });
    if (!seen) now.push_back(std::move(k));
  }
  sync::MutexLock lock(mu);
  // An empty list removes the CS, so its series vanish from the next collection rather than
  // dropping to 0.
  if (now.empty()) {
    current.erase(csID);
    return;
  }
  current[csID] = csConditions{node, std::move(now)};
}

std::vector<std::string> AlertMetrics::Describe() const {
  return {std::string(kAlertsTotalMetric), std::string(kCSAlertMetric)};
}

std::vector<prometheus::MetricFamily> AlertMetrics::Collect() const {
  prometheus::MetricFamily total;
  total.name = kAlertsTotalMetric;
  total.help =
      "Alerts raised by the checkers, by kind, each at most once in 7 days per CS, "
      "device and kind (as written to alerts.csv).";
  total.type = prometheus::MetricType::Counter;
  prometheus::MetricFamily cond;
  cond.name = kCSAlertMetric;
  cond.help =
      "1 for every alert condition that held on the CS's last record; device is empty "
      "for the kinds that concern the whole CS.";
  cond.type = prometheus::MetricType::Gauge;

  sync::MutexLock lock(mu);
  for (const auto& [type, n] : raised) {
    prometheus::ClientMetric m;
    m.label = {{"alert", type}};
    m.counter.value = static_cast<double>(n);
    total.metric.push_back(std::move(m));
  }
  for (const auto& [id, cs] : current) {
    const std::string node = cs.node.String(), csid = std::to_string(id);
    for (const AlertCondition& c : cs.conditions) {
      prometheus::ClientMetric m;
      m.label = {{"alert", c.Alert}, {"node", node}, {"csid", csid}, {"device", c.Device}};
      m.gauge.value = 1;
      cond.metric.push_back(std::move(m));
    }
  }
  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(total));
  // Without conditions this family is left out, though Describe still names it; the totals always
  // hold at least the constructor's three kinds.
  if (!cond.metric.empty()) out.push_back(std::move(cond));
  return out;
}

}  // namespace diskmon::analyzer
