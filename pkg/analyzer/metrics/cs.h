// Typed accessors over the metrics of a CS record, and the one error they
// share.
//
// Each accessor reads one monitor::Metrics map: a record's Metrics for a CS
// quantity, one device's entry of DevicesMetrics for a disk quantity (see
// disk.h and smart.h). The plain form returns the value or
// ErrMetricNotAvailable() when the metric is missing; the form ending in
// Pointer returns the value or nothing:
//
//   Result<double> opTime = GetCSOpTime(cs.Metrics);
//   if (!opTime) ...;  // "metric not available"
//   std::optional<std::string> status = GetCSStatusPointer(cs.Metrics);
//
// A present value of 0 is a value, not a missing metric.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/monitor/metrics.h"
#include "pkg/platform/error/error.h"

namespace diskmon::analyzer::metrics {

// "metric not available": returned by every accessor whose metric is
// missing. Callers test for failure; they need not compare it.
const Error& ErrMetricNotAvailable();

// The number stored under key, or ErrMetricNotAvailable().
Result<double> FloatMetric(const monitor::Metrics& m, const monitor::MetricKey& key);

// "cs_op_time": the mean time per I/O request of the CS.
Result<double> GetCSOpTime(const monitor::Metrics& m);
std::optional<double> GetCSOpTimePointer(const monitor::Metrics& m);

// "cs_status": the CS status as the master metadata server sees it.
Result<std::string> GetCSStatus(const monitor::Metrics& m);
std::optional<std::string> GetCSStatusPointer(const monitor::Metrics& m);

}  // namespace diskmon::analyzer::metrics
