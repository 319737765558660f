/*
 * Writes each alert as one CSV row through a rotating file and queues rows in memory while the
 * disk is full or read-only. Write goes straight to the file only when nothing is pending;
 * otherwise it queues the row and calls Retry, which runs writeWaiting once the retry time is
 * reached. Rotation, header and rows then go out in that order.
 */
#include "pkg/logger/csvlog/csv_alert_writer.h"

#include "pkg/logger/csvlog/alert.h"
#include "pkg/logger/csvlog/csv_alert_reader.h"

namespace diskmon::csvlog {

rotate::Options AlertLogOptions(const std::string& dir) {
  rotate::Options opts;
  opts.filename = AlertLogPath(dir);
  opts.max_size_bytes = kAlertLogMaxSize;
  opts.max_backups = kAlertLogBackups;
  opts.compress = true;
  return opts;
}

Result<std::unique_ptr<AlertWriter>> NewAlertWriter(const std::string& dir, rotate::Options opts) {
  opts.filename = AlertLogPath(dir);
  std::unique_ptr<AlertWriter> w(new AlertWriter(std::move(opts)));
  w->headerDue_ = true;
  // Unlike writeWaiting, this direct call records nothing itself, so the branch below counts the
  // error and sets lastTry_, from which the first retry is timed.
  if (Error err = w->file_.Rotate()) {
    if (!rotate::IsNoRoomOrReadOnly(err)) return Fail(Wrap(err, "Logger.Rotate"));
    ++w->writeErrors_;
    w->rotateDue_ = true;
    w->lastTry_ = w->now_();
    w->startError_ = Wrap(err, "Logger.Rotate");
    return w;
  }
  if (Error err = w->writeWaiting()) {
    if (!rotate::IsNoRoomOrReadOnly(err)) return Fail(Wrap(err, "Logger.Write"));
    w->startError_ = Wrap(err, "Logger.Write");
  }
  return w;
}

Error AlertWriter::Write(const analyzer::Alert& alert) {
  row_.clear();
  csv::AppendRow(row_, NewAlert(alert).Record());
  // Queued, such a row would stay at the front and block all rows behind it, because writeWaiting
  // stops at the first failure.
  if (static_cast<int64_t>(row_.size()) > maxRow_) {
    // No file can ever take it: it fails alone, as the file tells.
    ++writeErrors_;
    return file_.Write(row_);
  }
  if (waiting_.empty() && !rotateDue_ && !headerDue_) {
    Error err = file_.Write(row_);
    if (!err) return {};
    keep(row_);
    ++writeErrors_;
    lastTry_ = now_();
    return err;
  }
  keep(row_);
  return Retry();
}

Error AlertWriter::Retry() {
  std::optional<TimePoint> due = NextRetry();
  if (!due) return {};
  // A clock set back counts as time passed.
  const TimePoint now = now_();
  // With a last failure at 07:00:00, a call at 07:00:09 waits and one at 07:00:10 tries; so does
  // one at 06:59:00, as otherwise a clock set back an hour would hold the rows that much longer.
  if (now < *due && now >= lastTry_) return {};
  return writeWaiting();
}

std::optional<AlertWriter::TimePoint> AlertWriter::NextRetry() const {
  if (waiting_.empty() && !rotateDue_ && !headerDue_) return std::nullopt;
  return lastTry_ + kAlertLogRetryInterval;
}

void AlertWriter::keep(std::string row) {
  waiting_.push_back(std::move(row));
  while (waiting_.size() > kAlertLogWaitingRows) {
    waiting_.pop_front();
    ++droppedRows_;
  }
}

Error AlertWriter::writeWaiting() {
  Error err;
  if (rotateDue_) {
    err = file_.Rotate();
    if (!err) rotateDue_ = false;
  }
  if (!err && headerDue_) {
    std::string header;
    csv::AppendRow(header, Alert::Headers());
    err = file_.Write(header);
    if (!err) headerDue_ = false;
  }
  // A row leaves the queue only after its write succeeded, so a failure keeps it in front for the
  // next try.
  while (!err && !waiting_.empty()) {
    err = file_.Write(waiting_.front());
    if (!err) waiting_.pop_front();
  }
  if (err) {
    ++writeErrors_;
    lastTry_ = now_();
  }
  return err;
}

}  // namespace diskmon::csvlog
