// Serves the requests to reload the analyzers configuration (SIGHUP, which
// the command line turns into values on a channel): each request reads the
// file again by the rules of a start and, when it holds, puts it in force in
// the Analyzer from its next batch of records on.
//
//   auto m = std::make_shared<reload::ReloadMetrics>();   // registered
//   reload::Reloader r(log.WithField("subsys", "reload"), c.Reloads(), analyzer,
//                      "/etc/disks-monitor/analyzers.yml", m);
//   r.Run(ctx);  // until ctx ends
//
// A request that came before Run (while the service started) waits in the
// channel and is served first. What a request does:
//   - the file holds: the Analyzer's rules are replaced, "Reloaded analyzers
//     configuration" at info level, ReloadMetrics::Succeeded(now);
//   - it does not (unreadable, not YAML, a value of the wrong kind, ...):
//     nothing changes, "Failed to reload analyzers configuration" at error
//     level with the error a start would fail with (analyzer::ReadRules),
//     ReloadMetrics::Failed().
// Keys the file does not know are warned about as at start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/analyzer/analyzer.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/reload/reload_metrics.h"

namespace diskmon::reload {

inline constexpr std::string_view kReloadedMessage = "Reloaded analyzers configuration";
inline constexpr std::string_view kReloadFailedMessage = "Failed to reload analyzers configuration";

class Reloader {
 public:
  // Serves the values of requests into analyzer's rules, read from
  // configPath; records each outcome in metrics (not null).
  Reloader(log::Logger log, Chan<Unit> requests, std::shared_ptr<analyzer::Analyzer> analyzer,
           std::string configPath, std::shared_ptr<ReloadMetrics> metrics);
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Serves each request until ctx ends; then returns ctx's error. The time
  // of a success comes from ctx's clock. Run is called at most once.
  Error Run(const Context& ctx);

  // Called on Run's task after each request has been served, with its
  // outcome (no error: the new rules are in force). Set before Run.
  void SetServedHookForTest(std::function<void(const Error&)> hook) { served = std::move(hook); }

 private:
  // Reads the file and puts it in force; the error when it does not hold.
  Error reload();

  // Constant after construction.
  const log::Logger log;
  const Chan<Unit> requests;
  const std::shared_ptr<analyzer::Analyzer> analyzer;
  const std::string configPath;
  const std::shared_ptr<ReloadMetrics> metrics;
  // Set before Run, then only called by Run's task.
  std::function<void(const Error&)> served;
};

}  // namespace diskmon::reload
