// Appends alerts to the CSV alert log, rotating it by size.
//
//   auto w = csvlog::NewAlertWriter("/var/log/disks-monitor/dc1/");
//   if (!w) return Wrap(w.error(), "NewAlertWriter");
//   if (Error err = (*w)->Write(*alert)) ...
//
// The file is dir/alerts.csv. Every writer starts a fresh file: an existing
// one is rotated away at creation, and the new one begins with the header
// row. When a row would take the file past 100 MiB it is rotated first and
// the new file begins directly with that row (no header). Rotated files are
// named alerts-<UTC stamp>.csv, gzipped in the background, and only the
// newest 10 are kept. Missing directories are created with mode 0744, a
// first file with mode 0644; a file started by a rotation takes over the
// mode and owner of the one it replaces.
//
// Each row reaches the file with a single write call before Write returns,
// so a crash (even SIGKILL) leaves whole rows only, and a row is never split
// between two files.
//
// Used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/analyzer/alerts.h"
#include "pkg/platform/csv/writer.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/rotate/writer.h"

namespace diskmon::csvlog {

inline constexpr int64_t kAlertLogMaxSize = int64_t{100} << 20;
inline constexpr int kAlertLogBackups = 10;

class AlertWriter {
 public:
  // Writes one row for alert; the file's write error unchanged.
  Error Write(const analyzer::Alert& alert);

  // Waits until the background compression and clean-up of rotated files
  // is done.
  void WaitIdleForTest() { file_.WaitIdleForTest(); }

 private:
  friend Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir,
                                                             rotate::Options opts);
  explicit AlertWriter(rotate::Options opts) : file_(std::move(opts)), csv_(file_) {}

  rotate::Writer file_;
  csv::Writer csv_;  // writes to file_
};

// The rotating-writer settings of the alert log in dir.
rotate::Options AlertLogOptions(const std::string& dir);

// Makes the writer with opts (AlertLogOptions in production; tests change
// the clock or the size), rotates the current file ("Logger.Rotate: <err>")
// and writes the header row ("Logger.Write: <err>").
Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir, rotate::Options opts);
inline Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir) {
  return NewAlertWriter(dir, AlertLogOptions(dir));
}

}  // namespace diskmon::csvlog
