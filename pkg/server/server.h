// The service: builds its long-running components in a fixed order, wires
// each to the components it consumes, and runs them side by side as one
// group. When any one of them returns, the others are stopped and Run
// returns the first one's result.
//
// Threads of the running service: name (as `top -H` shows it), count,
// owner, and purpose. Each is joined by its owner; none is detached. Before
// the first scrape (or with no Prometheus) the service runs 23 of them,
// from the first scrape on 31, plus a scrape thread while one runs.
//
//   dravik-disks-mo  1    the process: main thread (the kernel's name for it); parses
//                         the command line and waits in Server::Run
//   signals          1    cli::SignalWatcher: turns SIGINT/SIGTERM into the
//                         command's cancellation, SIGHUP into reload requests
//   clock            1    RealClock(): fires every timer and deadline of the process,
//                         one thread for all users of the real clock
//   log-rotate       0-1  rotate::Writer: compresses and prunes rotated log files;
//                         only with a log file, from its first rotation on
//   prom-cfg-watch   1    Server, group actor: ConfigWatcher::Run
//   monitor          1    Server, group actor: Monitor::Run, owner of the store
//   analyzer         1    Server, group actor: Analyzer::Run, judges every record;
//                         with --state.dir also saves the alert memory after a
//                         batch that changed it
//   reload           1    Server, group actor: reload::Reloader::Run, reads the
//                         analyzer configuration again at each reload request
//   alert-logger     1    Server, group actor: AlertLogger::Run, the only writer of
//                         alerts.csv
//   log-rotate       0-1  rotate::Writer of alerts.csv: compresses and prunes rotated
//                         alert logs; from the first rotation on (every start
//                         rotates an existing file)
//   fencer           1    Server, group actor: CSFencer::Run; waits for the
//                         cluster tool it runs (at most 5 minutes each)
//   web              1    Server, group actor: webServer::Run; listens, then at each
//                         change the Monitor tells takes the Monitor's list of
//                         records behind the shared HTTP answers
//   watch-bcast      3    events::Broadcaster: the run loop of each producer's
//                         watch::Queue (the ConfigWatcher's, the Monitor's and
//                         the Analyzer's); appends every event to each
//                         subscription's stream and wakes its readers between
//                         publishes. Subscriptions have no thread of their own:
//                         the end of a subscriber's context tears its
//                         subscription down on the thread that ends it
//   scrape           0-2  Monitor: one scrape each (discovery, hand-out of the
//                         queriers, delivery of the records)
//   querier-0..7     8    Monitor: the querier workers (kWorkers), started by the
//                         first scrape and kept, with their decoding buffers, for
//                         the next ones
//   http-io-0..1     2    http::Server: the connections (Options::ioThreads, default)
//   http-handler-N   8    http::Server: the handlers (Options::handlerThreads,
//                         default), apart from the network threads so that a long
//                         profiling request holds up no connection
//
// The http-io and http-handler threads run at nice 10 (webServer), below
// every other thread, so that serving never holds up collection.
//
// Short-lived threads of libraries (libcurl's name resolver) are not ours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/url/url.h"

namespace diskmon::promext {
class ConfigWatcher;
}
namespace diskmon::monitor {
class Monitor;
}
namespace diskmon::analyzer {
class Analyzer;
}
namespace diskmon::logger {
class AlertLogger;
}
namespace diskmon::fencer {
class CSFencer;
}
namespace diskmon::reload {
class Reloader;
}

namespace diskmon::server {

class webServer;

// What the sidecar command hands to New.
struct Settings {
  url::URL prometheusURL;
  std::shared_ptr<metrics::Registerer> registerer;  // where components register
  std::shared_ptr<metrics::Gatherer> gatherer;      // what /metrics exposes
  std::string dcName;
  std::string listenAddress;
  bool alertLog = false;
  bool pprof = false;
  bool fencing = false;
  int64_t fencingMax = 0;
  // The fencer decides but never runs the cluster tool.
  bool fencingDryRun = false;
  // The three averaged queriers ask for the recording rules' series
  // (monitor::QueryOptions).
  bool recordedQueries = false;
  // Above zero: slowly changing metrics are asked for at most once per
  // this period.
  Duration slowQueryPeriod{0};
  // The analyzer configuration; the production path unless a test gives
  // another.
  std::string analyzersConfig = "/etc/disks-monitor/analyzers.yml";
  // The alert log goes to alertLogRoot + dcName + "/" (whatever log.dir
  // says); the production root unless a test gives another.
  std::string alertLogRoot = "/var/log/disks-monitor/";
  // The cluster tool the fencer runs and the mount table that names the
  // cluster.
  std::string fencingTool = "/usr/bin/dravik";
  std::string mountsFile = "/proc/mounts";
  // Ends when a stop must not wait for a running cluster tool any longer
  // (the second stop signal): the tool is killed at once.
  Context forceStop = Context::Background();
  // Where the 7-day alert memory is kept across restarts
  // (<stateDir>/<dcName>/alerts-memory.json); empty: nowhere, nothing is
  // read or written.
  std::string stateDir;
  // One value per request to read the analyzer configuration again
  // (SIGHUP); requests made before Run are served once it runs.
  Chan<Unit> reloads = Chan<Unit>(1);
  // Called after each reload request has been served, with its outcome.
  std::function<void(const Error&)> reloadServedForTest = nullptr;
};

class Server {
 public:
  // One long-running component as the group sees it.
  struct Component {
    std::string subsys;  // the "subsys" field of its logger
    std::string thread;  // the name of the thread its Run runs on
    std::function<Error(const Context&)> run;
    // How the group stops it. Empty: cancelling the run token is enough.
    // Otherwise called with the run token, which is cancelled by then.
    std::function<void(const Context&)> stop;
  };

  // Builds the components in order; the first failure is returned prefixed
  // with the failing constructor's name. Starts nothing.
  static Result<std::unique_ptr<Server>> New(log::Logger log, Settings settings);

  // Runs every component until the first returns, interrupts the others in
  // construction order (cancelling the run token, then stopping the ones
  // that need an explicit stop), waits for all of them and returns the first
  // result. With no component, returns at once with no error.
  Error Run(const Context& ctx);

  // Appends a component after the built ones.
  void AddComponentForTest(Component c) { components_.push_back(std::move(c)); }

 private:
  Server(log::Logger log, Settings settings)
      : log_(std::move(log)), settings_(std::move(settings)) {}

  // Constant after construction.
  log::Logger log_;  // the process logger; Run writes no records of its own
  Settings settings_;
  std::shared_ptr<promext::ConfigWatcher> promCfgWatcher;
  std::shared_ptr<monitor::Monitor> monitor;
  std::shared_ptr<analyzer::Analyzer> analyzer;
  std::shared_ptr<reload::Reloader> reloader;
  std::shared_ptr<logger::AlertLogger> logger;
  std::shared_ptr<fencer::CSFencer> fencer;
  std::shared_ptr<webServer> web;
  std::vector<Component> components_;  // in construction order
};

}  // namespace diskmon::server
