/*
 * Finds one device's metrics in a CS record and reads disk quantities from them, each under its
 * own fixed key through FloatMetric.
 */
#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer::metrics {

namespace {

// Drops the error for the Pointer forms below. Only the result is tested, not the number, so a 0
// stays a present value.
std::optional<double> optional(const Result<double>& v) {
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

const monitor::Metrics& DeviceMetrics(const monitor::CS& cs, std::string_view device) {
  // Static, because a reference to it is returned and must outlive the call.
  static const monitor::Metrics kEmpty;
  const monitor::Metrics* m = cs.DevicesMetrics.Find(device);
  // A found entry is returned by reference into cs, so it must not be used after the record is
  // gone.
  return m != nullptr ? *m : kEmpty;
}

Result<double> GetDiskReadTime(const monitor::Metrics& m) {
  static const monitor::MetricKey key("disk_read_time");
  return FloatMetric(m, key);
}
std::optional<double> GetDiskReadTimePointer(const monitor::Metrics& m) {
  return optional(GetDiskReadTime(m));
}

Result<double> GetDiskWriteTime(const monitor::Metrics& m) {
  static const monitor::MetricKey key("disk_write_time");
  return FloatMetric(m, key);
}
std::optional<double> GetDiskWriteTimePointer(const monitor::Metrics& m) {
  return optional(GetDiskWriteTime(m));
}

Result<double> GetDiskHealth(const monitor::Metrics& m) {
  static const monitor::MetricKey key("disk_health");
  return FloatMetric(m, key);
}
std::optional<double> GetDiskHealthPointer(const monitor::Metrics& m) {
  return optional(GetDiskHealth(m));
}

Result<double> GetSCSIFailures(const monitor::Metrics& m) {
  static const monitor::MetricKey key("scsi_failures");
  return FloatMetric(m, key);
}
std::optional<double> GetSCSIFailuresPointer(const monitor::Metrics& m) {
  return optional(GetSCSIFailures(m));
}

}  // namespace diskmon::analyzer::metrics
