// Reads the alerts of a CSV alert log back, row by row.
//
//   auto r = csvlog::NewAlertReader("/var/log/disks-monitor/dc1");
//   if (!r) return r.error();
//   for (;;) {
//     auto a = (*r)->Read();
//     if (!a) { if (a.error() == csv::ErrEOF()) break; return a.error(); }
//     ...
//   }
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "pkg/logger/csvlog/alert.h"
#include "pkg/platform/csv/reader.h"
#include "pkg/platform/error/error.h"

namespace diskmon::csvlog {

class AlertReader {
 public:
  // The next alert, csv::ErrEOF() after the last one, a CSV error (naming
  // the line) or FromRecord's error.
  Result<Alert> Read();

 private:
  friend Result<std::unique_ptr<AlertReader>> NewAlertReader(const std::string& dir);
  AlertReader() : reader_(file_) {}

  std::ifstream file_;
  csv::Reader reader_;  // reads file_
};

// Opens dir/alerts.csv and reads its first row, which is taken as the header
// and not given as an alert; only its number of fields is checked. Fails
// with the open error (naming the path), with csv::ErrEOF() for an empty
// file, with the CSV error of the first row, or with
// "invalid CSV header format: [f1 f2 ...]" when it does not have 17 fields.
Result<std::unique_ptr<AlertReader>> NewAlertReader(const std::string& dir);

// dir/alerts.csv.
std::string AlertLogPath(const std::string& dir);

}  // namespace diskmon::csvlog
