// Accessors for disk quantities over one device's metrics (latency, health,
// SCSI failures). The same rules as cs.h: the plain form fails with
// ErrMetricNotAvailable(), the Pointer form returns nothing.
//
//   const monitor::Metrics& dev = DeviceMetrics(cs, "sda");  // empty when sda has none
//   std::optional<double> health = GetDiskHealthPointer(dev);
#pragma once

#include <optional>
#include <string_view>

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/monitor/cs.h"
#include "pkg/monitor/metrics.h"

namespace diskmon::analyzer::metrics {

// The metrics of device in cs, or an empty map when the device has none.
const monitor::Metrics& DeviceMetrics(const monitor::CS& cs, std::string_view device);

// "disk_read_time": the mean time per read request.
Result<double> GetDiskReadTime(const monitor::Metrics& m);
std::optional<double> GetDiskReadTimePointer(const monitor::Metrics& m);

// "disk_write_time": the mean time per write request.
Result<double> GetDiskWriteTime(const monitor::Metrics& m);
std::optional<double> GetDiskWriteTimePointer(const monitor::Metrics& m);

// "disk_health": the health read back from Prometheus.
Result<double> GetDiskHealth(const monitor::Metrics& m);
std::optional<double> GetDiskHealthPointer(const monitor::Metrics& m);

// "scsi_failures": the kernel's SCSI failure count.
Result<double> GetSCSIFailures(const monitor::Metrics& m);
std::optional<double> GetSCSIFailuresPointer(const monitor::Metrics& m);

}  // namespace diskmon::analyzer::metrics
