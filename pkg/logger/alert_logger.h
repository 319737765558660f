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
// A failed write is logged at error level as "out.Write: <error>"; the
// alert is lost and the logger goes on. A successful write leaves no trace
// in the log.
//
// Threads: Run is one task and alone calls the writer.
#pragma once

#include <memory>
#include <string>

#include "pkg/analyzer/alerts.h"
#include "pkg/events/event.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/watch/queue.h"

namespace diskmon::csvlog {
class AlertWriter;
}

namespace diskmon::logger {

// Where the AlertLogger writes alerts.
class AlertWriter {
 public:
  virtual ~AlertWriter() = default;
  virtual Error Write(const analyzer::Alert& alert) = 0;
};

// The CSV alert log as an AlertWriter.
class CSVAlertWriter final : public AlertWriter {
 public:
  explicit CSVAlertWriter(std::unique_ptr<csvlog::AlertWriter> w);
  ~CSVAlertWriter() override;
  Error Write(const analyzer::Alert& alert) override;

 private:
  const std::unique_ptr<csvlog::AlertWriter> w_;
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

// Makes the CSV alert writer for dir/alerts.csv (rotating an existing file
// and writing the header row) and the logger around it. Fails with
// "NewAlertWriter: <error>". Starts nothing.
Result<std::unique_ptr<AlertLogger>> New(log::Logger log, bool enabled, const std::string& dir,
                                         std::shared_ptr<watch::Watcher> analyzerWatcher);

}  // namespace diskmon::logger
