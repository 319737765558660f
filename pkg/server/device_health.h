// One row of /v1/health: a disk of a CS with its health and the metrics
// behind it (the disk's readings, analyzer/metrics/readings.h). A field that
// holds no value is written as null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/analyzer/metrics/readings.h"
#include "pkg/monitor/cs.h"

namespace diskmon::json {
class Writer;
}

namespace diskmon::server {

// The readings (CSAVGLatency, SCSIFailures, ..., SMARTSelfcheck) come from
// the base; the fields here are the row's own.
struct DeviceHealth : analyzer::metrics::DiskReadings {
  int64_t CSID = 0;
  std::string Node;    // the CS's NodeName
  std::string Device;  // a key of the CS's DevicesMetrics
  std::optional<std::string> CSStatus;
  // "disk_health": the health as read back from Prometheus.
  std::optional<double> Health;

  // {"CSID":..,"Node":..,...,"SMARTSelfcheck":..}: the fields in this order
  // under their own names. Numbers in the shortest form that reads back
  // exactly; NaN and the infinities as the strings "NaN", "+Inf", "-Inf".
  void AppendJSON(json::Writer& w) const;
};

// One row per device of each CS's DevicesMetrics: CSes in the order given,
// devices in the map's order. A CS without device metrics gives no row.
std::vector<DeviceHealth> deviceHealthRows(
    const std::vector<std::shared_ptr<const monitor::CS>>& cses);

}  // namespace diskmon::server
