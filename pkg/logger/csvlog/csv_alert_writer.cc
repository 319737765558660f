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
  if (Error err = w->file_.Rotate()) return Fail(Wrap(err, "Logger.Rotate"));
  if (Error err = w->csv_.Write(Alert::Headers())) return Fail(Wrap(err, "Logger.Write"));
  return w;
}

Error AlertWriter::Write(const analyzer::Alert& alert) {
  return csv_.Write(NewAlert(alert).Record());
}

}  // namespace diskmon::csvlog
