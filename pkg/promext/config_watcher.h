// ConfigWatcher: polls the configuration Prometheus has loaded, exports
// whether Prometheus is reachable, and publishes the global scrape interval.
//
//   auto cw = promext::NewConfigWatcher(log.WithField("subsys", "prom-cfg-watcher"), api, reg);
//   if (!cw) return Fail(cw.error());
//   auto stream = (*cw)->Watch(ctx, events::matchers::Changed());  // Config events
//   Error err = (*cw)->Run(ctx);  // until ctx ends
//
// Run polls 1 second after it starts, then 60 seconds after the end of each
// successful poll and 10 seconds after the end of each failed one, on the
// clock attached to its context. A poll is given 5 seconds. Every successful
// poll publishes its Config (changed or not) and sets the gauge
// "disksmon_prometheus_up" to 1; every failed poll (Prometheus unreachable,
// too slow, an error answer, YAML that does not decode) logs a warning and
// sets the gauge to 0. The gauge reads 0 until the first poll.
#pragma once

#include <functional>
#include <memory>

#include "pkg/events/event.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/promext/api.h"
#include "pkg/promext/config.h"
#include "pkg/watch/queue.h"

namespace prometheus {
class Gauge;
}  // namespace prometheus

namespace diskmon::promext {

class ConfigWatcher final : public watch::Watcher {
 public:
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;
  ~ConfigWatcher() override;

  // The polling loop; returns the context's error once the context ends.
  // Failures to reach Prometheus never end it.
  Error Run(const Context& ctx);

  // A stream of the Config events published from now on.
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override;

  // One poll: the configuration Prometheus has loaded, decoded. Errors:
  // "promext.API.Config: <error>" when the request fails,
  // "promext.DecodeConfig: <error>" when the YAML does not decode.
  Result<Config> getConfig(const Context& ctx);

  // Called on the Run task at the end of each poll, once its outcome is
  // logged, the gauge set and (after a success) the Config published, with
  // the poll's error: none after a success. Set before Run.
  void SetHookForTest(std::function<void(const Error& err)> hook) { hook_ = std::move(hook); }

 private:
  friend Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(log::Logger logger,
                                                                 std::shared_ptr<API> api,
                                                                 metrics::Registerer& registerer);
  ConfigWatcher(log::Logger log, std::shared_ptr<API> api, prometheus::Gauge* promUp);

  // Constant after construction.
  const log::Logger log_;
  const std::shared_ptr<API> api_;
  // Owned by the registry it is registered in; written only by Run.
  prometheus::Gauge* const promUp_;
  const std::unique_ptr<watch::Queue> queue_;
  std::function<void(const Error&)> hook_;  // set before Run
};

// Creates the watcher and registers its gauge through registerer; starts
// nothing. Fails with "metrics.NewGaugeFamily: <error>" when the gauge cannot
// be registered.
Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(log::Logger logger,
                                                        std::shared_ptr<API> api,
                                                        metrics::Registerer& registerer);

}  // namespace diskmon::promext
