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
// A full or read-only file system loses no row while it lasts. A row that
// cannot be written is cut back from the file (it ends with the last whole
// row) and waits in memory; so does every row after it while any wait, at
// most kAlertLogWaitingRows (beyond, the oldest are dropped and counted).
// The waiting rows are written in order, ahead of newer ones, at the first
// Write or Retry once kAlertLogRetryInterval has passed since the last
// failed try; the file itself is opened again at most every 30 s (see
// rotate::Writer). NewAlertWriter tolerates such a file system in the same
// way: the header row (and the rotation, when that failed) waits too, ahead
// of every row and never dropped.
//
// Used by one task at a time; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "pkg/analyzer/alerts.h"
#include "pkg/platform/csv/writer.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/rotate/writer.h"

namespace diskmon::csvlog {

inline constexpr int64_t kAlertLogMaxSize = int64_t{100} << 20;
inline constexpr int kAlertLogBackups = 10;
inline constexpr std::size_t kAlertLogWaitingRows = 10000;
inline constexpr std::chrono::seconds kAlertLogRetryInterval{10};

class AlertWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Writes one row for alert, after the rows that wait, or keeps it waiting
  // (see above). The error of a try made now that failed, unchanged (the
  // row then waits); none when the row was written or waits without a try.
  Error Write(const analyzer::Alert& alert);

  // Writes the waiting rows when a try is due; the error of a failed try.
  Error Retry();

  // When rows wait: the time at which a try is due.
  std::optional<TimePoint> NextRetry() const;

  // Rows waiting now.
  std::size_t Waiting() const { return waiting_.size(); }
  // Failed tries to write (or to open the file) and rows dropped from the
  // waiting ones since the writer was made.
  uint64_t WriteErrors() const { return writeErrors_.load(std::memory_order_relaxed); }
  uint64_t DroppedRows() const { return droppedRows_.load(std::memory_order_relaxed); }

  // The failure that NewAlertWriter got past (a full or read-only file
  // system), prefixed like its own errors; empty when there was none.
  const Error& StartError() const { return startError_; }

  // Waits until the background compression and clean-up of rotated files
  // is done.
  void WaitIdleForTest() { file_.WaitIdleForTest(); }

 private:
  friend Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir,
                                                             rotate::Options opts);
  explicit AlertWriter(rotate::Options opts)
      : now_(opts.now ? opts.now : [] { return std::chrono::system_clock::now(); }),
        maxRow_(opts.max_size_bytes),
        file_(std::move(opts)) {}

  // Adds a row behind the waiting ones; beyond the limit the oldest goes.
  void keep(std::string row);
  // Rotates and writes the header row when still due, then the waiting rows
  // in order, up to the first failure, which it counts and returns.
  Error writeWaiting();

  // Constant after construction.
  const std::function<TimePoint()> now_;
  const int64_t maxRow_;  // the largest row a file can take

  rotate::Writer file_;
  std::string row_;  // reused between rows
  std::deque<std::string> waiting_;
  bool rotateDue_ = false;  // the rotation at creation failed
  bool headerDue_ = false;  // the header row is not written yet
  TimePoint lastTry_{};     // of the last failed try
  Error startError_;
  std::atomic<uint64_t> writeErrors_{0};
  std::atomic<uint64_t> droppedRows_{0};
};

// The rotating-writer settings of the alert log in dir.
rotate::Options AlertLogOptions(const std::string& dir);

// Makes the writer with opts (AlertLogOptions in production; tests change
// the clock, the size or the file's system calls), rotates the current file
// ("Logger.Rotate: <err>") and writes the header row ("Logger.Write: <err>").
// A failure for a full or read-only file system (rotate::IsNoRoomOrReadOnly)
// does not fail: the writer is given with StartError set and what failed
// waiting for a retry.
Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir, rotate::Options opts);
inline Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir) {
  return NewAlertWriter(dir, AlertLogOptions(dir));
}

}  // namespace diskmon::csvlog
