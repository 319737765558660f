/*
 * Looks up CS metrics under fixed keys; each Pointer form calls its plain form and turns a failure
 * into nothing.
 */
#include "pkg/analyzer/metrics/cs.h"

namespace diskmon::analyzer::metrics {

const Error& ErrMetricNotAvailable() {
  // Made on the first call, and only once even when several threads make that call together.
  static const Error err = Error::New("metric not available");
  return err;
}

Result<double> FloatMetric(const monitor::Metrics& m, const monitor::MetricKey& key) {
  std::optional<monitor::Metric> v = m.Find(key);
  if (!v) return Fail(ErrMetricNotAvailable());
  return monitor::FloatValue(*v);
}

Result<double> GetCSOpTime(const monitor::Metrics& m) {
  // Kept between calls, so the key is built only once.
  static const monitor::MetricKey key("cs_op_time");
  return FloatMetric(m, key);
}

std::optional<double> GetCSOpTimePointer(const monitor::Metrics& m) {
  Result<double> v = GetCSOpTime(m);
  if (!v) return std::nullopt;
  return *v;
}

Result<std::string> GetCSStatus(const monitor::Metrics& m) {
  static const monitor::MetricKey key("cs_status");
  std::optional<monitor::Metric> v = m.Find(key);
  if (!v) return Fail(ErrMetricNotAvailable());
  // The copy gives the result its own text, as v ends with this function.
  return std::string(monitor::StringValue(*v));
}

std::optional<std::string> GetCSStatusPointer(const monitor::Metrics& m) {
  Result<std::string> v = GetCSStatus(m);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace diskmon::analyzer::metrics
