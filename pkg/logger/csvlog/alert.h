// One row of the CSV alert log "alerts.csv": an alert of the Analyzer with
// the readings of its CS and device that explain it
// (analyzer/metrics/readings.h).
//
//   csvlog::Alert row = csvlog::NewAlert(*alert);
//   csv::AppendRow(out, row.Record());
//   ...
//   auto back = csvlog::FromRecord(fields);  // the same values, to 6 decimals
//
// The 17 columns, in order, with how Record writes them:
//   "CS ID"              CSID                 decimal
//   "Node"               Node                 as is
//   "Device"             Device               as is
//   "Status"             Alert                as is
//   "Time"               Time                 "YYYY-MM-DD hh:mm:ss" in Time's zone
//   "Health"             Health               fixed point, 6 decimals
//   "SCSI Failures" ... "SMART 233"            fixed point, 6 decimals, or "n/a"
//   "SMART Healthy"      SMARTSelfcheck       "true", "false" or "n/a"
// NaN and the infinities print as "NaN", "+Inf" and "-Inf".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/analyzer/alerts.h"
#include "pkg/analyzer/metrics/readings.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/timestamp.h"

namespace diskmon::csvlog {

inline constexpr size_t kColumns = 17;

// The text of a missing value.
inline constexpr std::string_view kNotAvailable = "n/a";

// The readings (SCSIFailures, CSAVGLatency, ..., SMARTSelfcheck) come from
// the base; the fields here are the row's own.
struct Alert : analyzer::metrics::DiskReadings {
  int64_t CSID = 0;
  std::string Node;
  std::string Device;
  analyzer::AlertType Alert;
  // When the alert was raised, with the zone it is written in. FromRecord
  // gives the written digits as UTC.
  log::Timestamp Time;
  // The analyzer's health of the device when it raised the alert.
  double Health = 0;

  // The 17 header texts in column order; the same for every row.
  static const std::vector<std::string>& Headers();
  // The 17 field texts in column order.
  std::vector<std::string> Record() const;
};

// The row for alert: its CS's id, node name and CS metrics, the alert's
// device, type, health and time (in the local zone of that time), and the
// device's metrics from the CS record (all missing when the record has no
// metrics for the device).
Alert NewAlert(const analyzer::Alert& alert);

// Reads a row written by Record. Fails with "invalid record format of Alert"
// unless there are 17 fields, and with the parser's error when the CS ID,
// the time or the health does not parse. Any other field that does not
// parse is missing.
Result<Alert> FromRecord(const std::vector<std::string>& fields);

// t as "YYYY-MM-DD hh:mm:ss" in its own zone (fractions cut off).
std::string FormatTime(const log::Timestamp& t);
// A time in FormatTime's layout, as UTC.
Result<log::Timestamp> ParseTime(std::string_view text);

}  // namespace diskmon::csvlog
