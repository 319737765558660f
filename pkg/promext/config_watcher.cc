/*
 * Polls Prometheus for its configuration and passes each outcome on. NewConfigWatcher registers
 * the gauge and builds the watcher around a pointer to it; Run then waits, calls getConfig under a
 * time limit, and reports through the log, the gauge, the queue and the hook, in that order. Watch
 * hands out streams from the same queue, which exists from construction on, so subscribers can
 * come before Run.
 */
#include "pkg/promext/config_watcher.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <utility>

#include "pkg/platform/metrics/gauge.h"

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;

constexpr Duration kFirstDelay = 1s;
constexpr Duration kRetryDelay = 10s;
constexpr Duration kPollDelay = 60s;
// A poll that uses up this limit is followed by kRetryDelay, so such polls start 15 seconds apart.
constexpr Duration kPollTimeout = 5s;

}  // namespace

Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(log::Logger logger,
                                                        std::shared_ptr<API> api,
                                                        metrics::Registerer& registerer) {
  auto family = metrics::NewGaugeFamily(
      registerer, "disksmon_prometheus_up",
      "Boolean indicator whether the sidecar can reach its Prometheus peer.");
  if (!family) return Fail(Wrap(family.error(), "metrics.NewGaugeFamily"));
  prometheus::Gauge* promUp = &(*family)->Add({});
  // The constructor is private, so std::make_unique could not call it; this function is a friend.
  return std::unique_ptr<ConfigWatcher>(
      new ConfigWatcher(std::move(logger), std::move(api), promUp));
}

ConfigWatcher::ConfigWatcher(log::Logger log, std::shared_ptr<API> api, prometheus::Gauge* promUp)
    : log_(std::move(log)), api_(std::move(api)), promUp_(promUp), queue_(watch::NewQueue()) {}

ConfigWatcher::~ConfigWatcher() = default;

Result<Chan<events::Event>> ConfigWatcher::Watch(const Context& ctx,
                                                 std::shared_ptr<events::Matcher> matcher) {
  return queue_->Watch(ctx, std::move(matcher));
}

Result<Config> ConfigWatcher::getConfig(const Context& ctx) {
  auto text = api_->Config(ctx);
  if (!text) return Fail(Wrap(text.error(), "promext.API.Config"));
  auto cfg = DecodeConfig(*text);
  if (!cfg) return Fail(Wrap(cfg.error(), "promext.DecodeConfig"));
  return *cfg;
}

Error ConfigWatcher::Run(const Context& ctx) {
  log_.Debug("starting");
  // Logs "done" from its destructor, whichever way Run is left.
  struct Done {
    const log::Logger& log;
    ~Done() { log.Debug("done"); }
  } done{log_};

  const std::shared_ptr<Clock> clock = ctx.GetClock();
  Duration delay = kFirstDelay;
  for (;;) {
    // The delay counts from the end of the previous poll.
    std::unique_ptr<Timer> timer = clock->NewTimer(delay);
    if (Select(Recv(ctx.Done()), Recv(timer->C())) == 0) {
      // Without this the unused timer would stay pending on the clock.
      timer->Stop();
      return ctx.Err();
    }

    auto [pollCtx, cancel] = WithTimeout(ctx, kPollTimeout);
    Result<Config> cfg = getConfig(pollCtx);
    cancel();

    if (!cfg) {
      delay = kRetryDelay;
      log_.WithError(cfg.error())
          .Warnf("failed to get Prometheus config, retrying in {}", FormatDuration(delay));
      promUp_->Set(0);
      if (hook_) hook_(cfg.error());
      // A context that ended during the poll is noticed by the Select at the top, after the poll
      // was counted as failed.
      continue;
    }
    delay = kPollDelay;
    log_.Tracef("got Prometheus config, scrape_interval = {}, checking again in {}",
                FormatPromDuration(cfg->Global.ScrapeInterval), FormatDuration(delay));
    promUp_->Set(1);
    // A failed publish is just logged: the gauge stays at 1 and the hook hears of a success,
    // because Prometheus did answer.
    if (Error err = queue_->Publish(ctx, events::Event(*cfg))) {
      log_.WithError(err).Warn("failed to publish Prometheus config to the queue");
    }
    if (hook_) hook_(Error());
  }
}

}  // namespace diskmon::promext
