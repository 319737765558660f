#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer::metrics {

namespace {

std::optional<double> optional(const Result<double>& v) {
  if (!v) return std::nullopt;
  return *v;
}

const monitor::MetricKey& readTimeKey() {
  static const monitor::MetricKey k("disk_read_time");
  return k;
}
const monitor::MetricKey& writeTimeKey() {
  static const monitor::MetricKey k("disk_write_time");
  return k;
}
const monitor::MetricKey& healthKey() {
  static const monitor::MetricKey k("disk_health");
  return k;
}
const monitor::MetricKey& scsiFailuresKey() {
  static const monitor::MetricKey k("scsi_failures");
  return k;
}

}  // namespace

const monitor::Metrics& DeviceMetrics(const monitor::CS& cs, std::string_view device) {
  static const monitor::Metrics kEmpty;
  const monitor::Metrics* m = cs.DevicesMetrics.Find(device);
  return m != nullptr ? *m : kEmpty;
}

Result<double> GetDiskReadTime(const monitor::Metrics& m) { return FloatMetric(m, readTimeKey()); }
std::optional<double> GetDiskReadTimePointer(const monitor::Metrics& m) {
  return optional(GetDiskReadTime(m));
}

Result<double> GetDiskWriteTime(const monitor::Metrics& m) {
  return FloatMetric(m, writeTimeKey());
}
std::optional<double> GetDiskWriteTimePointer(const monitor::Metrics& m) {
  return optional(GetDiskWriteTime(m));
}

Result<double> GetDiskHealth(const monitor::Metrics& m) { return FloatMetric(m, healthKey()); }
std::optional<double> GetDiskHealthPointer(const monitor::Metrics& m) {
  return optional(GetDiskHealth(m));
}

Result<double> GetSCSIFailures(const monitor::Metrics& m) {
  return FloatMetric(m, scsiFailuresKey());
}
std::optional<double> GetSCSIFailuresPointer(const monitor::Metrics& m) {
  return optional(GetSCSIFailures(m));
}

}  // namespace diskmon::analyzer::metrics
