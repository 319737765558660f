/*
 * Flattens the device metrics of a list of CS records into one row per disk and writes a row as a
 * JSON object. deviceHealthRows fills the rows and repeats the CS-wide values in each one.
 * AppendJSON then writes a single row to the caller's writer, without any list around it.
 */
#include "pkg/server/device_health.h"

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/analyzer/metrics/disk.h"
#include "pkg/platform/json/writer.h"

namespace diskmon::server {

namespace am = analyzer::metrics;

namespace {

// The key is written even when v is empty, so the set of keys does not depend on which readings a
// disk has.
void number(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Float(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void DeviceHealth::AppendJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("CSID").Int(CSID);
  w.Key("Node").String(Node);
  w.Key("Device").String(Device);
  w.Key("CSStatus");
  if (CSStatus) {
    w.String(*CSStatus);
  } else {
    w.Null();
  }
  number(w, "CSAVGLatency", CSAVGLatency);
  number(w, "Health", Health);
  number(w, "SCSIFailures", SCSIFailures);
  number(w, "DiskReadAVGLatency", DiskReadAVGLatency);
  number(w, "DiskWriteAVGLatency", DiskWriteAVGLatency);
  number(w, "SMART5", SMART5);
  number(w, "SMART187", SMART187);
  number(w, "SMART188", SMART188);
  number(w, "SMART197", SMART197);
  number(w, "SMART198", SMART198);
  number(w, "SMART233", SMART233);
  w.Key("SMARTSelfcheck");
  if (SMARTSelfcheck) {
    w.Bool(*SMARTSelfcheck);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::vector<DeviceHealth> deviceHealthRows(
    const std::vector<std::shared_ptr<const monitor::CS>>& cses) {
  size_t n = 0;
  // The rows are counted first so that the reserve covers them all and emplace_back never has to
  // move rows already built.
  for (const auto& cs : cses) n += cs->DevicesMetrics.size();
  std::vector<DeviceHealth> rows;
  rows.reserve(n);
  for (const auto& cs : cses) {
    std::optional<std::string> status = am::GetCSStatusPointer(cs->Metrics);
    for (const auto& [device, m] : cs->DevicesMetrics) {
      DeviceHealth& row = rows.emplace_back();
      // The cast assigns the base part alone; the row's own fields are filled by the lines below.
      static_cast<am::DiskReadings&>(row) = am::ReadDisk(*cs, m);
      row.CSID = cs->ID;
      row.Node = cs->NodeName;
      row.Device = device;
      row.CSStatus = status;
      row.Health = am::GetDiskHealthPointer(m);
    }
  }
  return rows;
}

}  // namespace diskmon::server
