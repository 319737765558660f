/*
 * Stores device metrics in a CS record and writes the record out as text or JSON. Both
 * AddDeviceMetric overloads end in the one that takes an interned name, which creates the device's
 * entry on first use and refuses a second value for the same key. String and JSON read the metric
 * maps without changing them. LocalTime pairs a time with the local UTC offset for logging.
 */
#include "pkg/monitor/cs.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "pkg/platform/json/writer.h"

namespace diskmon::monitor {
namespace {

// Caps the first reservation of a device's map; with 10 known keys it reserves 10, with 50 it
// reserves 32.
constexpr size_t kMaxReservedKeys = 32;

}  // namespace

CS newCS(int64_t id) {
  CS cs;
  cs.ID = id;
  return cs;
}

Error CS::AddDeviceMetric(std::string_view key, std::string_view description,
                          std::string_view device, double value) {
  return AddDeviceMetric(
      metrics_internal::Intern(key, description, metrics_internal::Kind::kSingleValue), device,
      value);
}

Error CS::AddDeviceMetric(const metrics_internal::Name* name, std::string_view device,
                          double value) {
  // The discovered device list tells how many entries the map will need.
  monitor::Metrics& m = DevicesMetrics.FindOrInsert(device, Devices.size());
  // A device usually gets a value for most known keys: one allocation
  // instead of growing one key at a time.
  if (m.empty()) m.Reserve(std::min<size_t>(metrics_internal::KeyCount(), kMaxReservedKeys));
  // A refused value leaves the stored one as it was, and the caller learns of it only through the
  // returned error.
  if (!m.Add(name, value)) {
    return Errorf("metric {} is already exists for device {}", name->key, device);
  }
  return {};
}

std::string CS::String() const {
  std::string out = fmt::format("============ CS {} ============\n", ID);
  Metrics.AppendText(out);
  for (const auto& [device, metrics] : DevicesMetrics) {
    out.append("> ").append(device).append(":\n");
    metrics.AppendText(out);
  }
  return out;
}

void CS::AppendJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Int(ID);
  w.Key("node_name").String(NodeName);
  w.Key("node_id").String(NodeID.String());
  w.Key("devices").BeginArray();
  for (const std::string& d : Devices) w.String(d);
  w.EndArray();
  std::string scrape;
  log::AppendRFC3339Nano(scrape, LastScrape);
  w.Key("last_scrape").String(scrape);
  w.Key("metrics");
  Metrics.AppendJSON(w);
  w.Key("devices_metrics");
  DevicesMetrics.AppendJSON(w);
  w.EndObject();
}

std::string CS::JSON() const {
  std::string out;
  json::Writer w(out);
  AppendJSON(w);
  return out;
}

log::Timestamp LocalTime(TimePoint t) {
  log::Timestamp ts{t};
  // Whole seconds are enough to look up the offset; ts keeps the full precision of t.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  // The offset is looked up for t itself, so it follows daylight saving at that time. If the
  // conversion fails, utcOffset keeps its initial value.
  if (localtime_r(&secs, &local) != nullptr) ts.utcOffset = std::chrono::seconds(local.tm_gmtoff);
  return ts;
}

}  // namespace diskmon::monitor
