// The AlertLogger appends every alert of the Analyzer to the CSV alert log
// (csvlog). It subscribes to the Analyzer for alerts only and writes each one
// it receives, in publishing order:
//
//   auto l = logger::New(log.WithField("subsys", "logger"), enabled,
//                        "/var/log/disks-monitor/dc1/", analyzer);
//   if (!l) return Wrap(l.error(), "logger.New");
//   Error err = (*l)->Run(ctx);  // until ctx ends
//
// The log file is started afresh by New whether or not writing is enabled,
// so every start of the service rotates alerts.csv. With writing disabled,
// Run still takes every alert from its subscription and drops it.
//
// A failed write is logged at error level as "out.Write: <error>" and the
// logger goes on. The CSV writer keeps the rows that a full or read-only
// file system refuses and tries them again at most every 10 s (see
// csvlog::AlertWriter); Run wakes up for those tries (on the clock of its
// context) also when no alert comes. A successful write leaves no trace in
// the log.
//
// New registers two counters: diskmon_alert_log_write_errors_total (failed
// tries to write or open alerts.csv) and diskmon_alert_log_dropped_rows_total
// (rows dropped because too many waited).
//
// Threads: Run is one task and alone calls the writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/analyzer/alerts.h"
#include "pkg/events/event.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/rotate/writer.h"
#include "pkg/watch/queue.h"

namespace diskmon::csvlog {
class AlertWriter;
}

namespace diskmon::logger {

// Where the AlertLogger writes alerts.
class AlertWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~AlertWriter() = default;
  virtual Error Write(const analyzer::Alert& alert) = 0;
  // A writer that keeps what it could not write tries it again here, when
  // due; the error of a failed try.
  virtual Error Retry() { return {}; }
  // When the writer keeps something: the time of its next try.
  virtual std::optional<TimePoint> NextRetry() const { return std::nullopt; }
};

// The CSV alert log as an AlertWriter.
class CSVAlertWriter final : public AlertWriter {
 public:
  explicit CSVAlertWriter(std::shared_ptr<csvlog::AlertWriter> w);
  ~CSVAlertWriter() override;
  Error Write(const analyzer::Alert& alert) override;
  Error Retry() override;
  std::optional<TimePoint> NextRetry() const override;

 private:
  const std::shared_ptr<csvlog::AlertWriter> w_;
};

// A matcher accepting exactly the events that hold a
// std::shared_ptr<const analyzer::Alert>.
std::shared_ptr<events::Matcher> alertsOnly();

class AlertLogger {
 public:
  AlertLogger(log::Logger log, std::shared_ptr<AlertWriter> out,
              std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled)
      : log(std::move(log)),
        out(std::move(out)),
        analyzerWatcher(std::move(analyzerWatcher)),
        enabled(enabled) {}

  // Subscribes to the analyzer and writes (or, disabled, drops) every alert
  // until ctx ends; then returns ctx's error. "watch.Analyzer.Watch: <error>"
  // when subscribing fails.
  Error Run(const Context& ctx);

 private:
  // Constant after construction.
  const log::Logger log;
  const std::shared_ptr<AlertWriter> out;  // called by Run's task only
  const std::shared_ptr<watch::Watcher> analyzerWatcher;
  const bool enabled;
};

// Settings of New beyond the production ones.
struct Options {
  // Where New reports a start on a full or read-only file system. Null:
  // standard error.
  std::shared_ptr<io::Writer> errorOutput{};
  // Changes the alert log's file settings (tests: the clock, the file's
  // system calls).
  std::function<void(rotate::Options&)> fileOptions{};
};

// Makes the CSV alert writer for dir/alerts.csv (rotating an existing file
// and writing the header row), registers the alert log's counters through
// registerer ("metrics.Registerer.Register: <error>") and makes the logger
// around them. Fails with "NewAlertWriter: <error>", except on a file system
// that is read-only, full or over quota: then the error is logged at error
// level and written to opts.errorOutput, and the header row and the alerts
// wait for the file system to take them (tried every 10 s, the file opened
// again every 30 s). Starts nothing.
Result<std::unique_ptr<AlertLogger>> New(log::Logger log, bool enabled, const std::string& dir,
                                         std::shared_ptr<watch::Watcher> analyzerWatcher,
                                         metrics::Registerer& registerer, Options opts = {});

}  // namespace diskmon::logger
