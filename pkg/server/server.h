// The service: builds its long-running components in a fixed order, wires
// each to the components it consumes, and runs them side by side as one
// group. When any one of them returns, the others are stopped and Run
// returns the first one's result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // The analyzer configuration; the production path unless a test gives
  // another.
  std::string analyzersConfig = "/etc/disks-monitor/analyzers.yml";
};

class Server {
 public:
  // One long-running component as the group sees it.
  struct Component {
    std::string subsys;  // the "subsys" field of its logger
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
  std::shared_ptr<webServer> web;
  std::vector<Component> components_;  // in construction order
};

}  // namespace diskmon::server
