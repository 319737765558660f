/*
 * Waits in a loop for the context's end or a request. Each request reads the rules and hands them
 * to the analyzer only if they hold; the outcome goes to the metrics and the log before the served
 * hook runs, so the hook can rely on both.
 */
#include "pkg/reload/reloader.h"

#include <cassert>

namespace diskmon::reload {

Reloader::Reloader(log::Logger log, Chan<Unit> requests,
                   std::shared_ptr<analyzer::Analyzer> analyzer, std::string configPath,
                   std::shared_ptr<ReloadMetrics> metrics)
    : log(std::move(log)),
      requests(std::move(requests)),
      analyzer(std::move(analyzer)),
      configPath(std::move(configPath)),
      metrics(std::move(metrics)) {
  // this-> is needed: the parameters of the same names have been moved from.
  assert(this->analyzer != nullptr && this->metrics != nullptr);
}

Error Reloader::Run(const Context& ctx) {
  for (;;) {
    if (Select(Recv(ctx.Done()), Recv(requests)) == 0) return ctx.Err();
    Error err = reload();
    if (err) {
      metrics->Failed();
      log.WithError(err).Error(kReloadFailedMessage);
    } else {
      metrics->Succeeded(ctx.GetClock()->Now());
      log.Info(kReloadedMessage);
    }
    if (served) served(err);
  }
}

Error Reloader::reload() {
  Result<std::shared_ptr<const analyzer::Rules>> rules = analyzer::ReadRules(log, configPath);
  if (!rules) return rules.error();
  analyzer->SetRules(std::move(*rules));
  return {};
}

}  // namespace diskmon::reload
