#include "pkg/server/server.h"

#include "pkg/analyzer/analyzer.h"
#include "pkg/fencer/fencer.h"
#include "pkg/logger/alert_logger.h"
#include "pkg/monitor/monitor.h"
#include "pkg/platform/group/group.h"
#include "pkg/promext/client.h"
#include "pkg/promext/config_watcher.h"
#include "pkg/reload/reloader.h"
#include "pkg/server/cs_provider.h"
#include "pkg/server/explain_provider.h"
#include "pkg/server/web.h"
#include "pkg/state/alert_memory.h"
#include "pkg/state/alert_memory_keeper.h"

namespace diskmon::server {
namespace {

// The Monitor as the fencer's source of records.
class monitorFencerProvider final : public fencer::csProvider {
 public:
  explicit monitorFencerProvider(std::shared_ptr<monitor::Monitor> m) : m_(std::move(m)) {}
  Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) override {
    return m_->GetCSes(ctx, std::move(matcher));
  }

 private:
  const std::shared_ptr<monitor::Monitor> m_;
};

std::shared_ptr<fencer::csProvider> monitorFencerCSProvider(std::shared_ptr<monitor::Monitor> m) {
  return std::make_shared<monitorFencerProvider>(std::move(m));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(log::Logger log, Settings settings) {
  std::unique_ptr<Server> s(new Server(std::move(log), std::move(settings)));
  auto component = [&s](const char* subsys) { return s->log_.WithField("subsys", subsys); };

  // Every Prometheus request is connected within 10 s, has a byte at least
  // every 60 s, ends within 5 minutes, and has an answer of at most 256 MiB
  // (decoded), and the answers received at once hold at most 512 MiB: the
  // client's default limits.
  auto prom = promext::NewClient(s->settings_.prometheusURL.String(), promext::ClientOptions{});
  if (!prom) return Fail(Wrap(prom.error(), "promext.NewClient"));

  // The components in their order: the configuration watcher, the monitor,
  // the analyzer, its reloader, the alert logger, the fencer, the web
  // server. Each needs only those before it.
  auto watcher =
      promext::NewConfigWatcher(component("prom-cfg-watcher"), *prom, *s->settings_.registerer);
  if (!watcher) return Fail(Wrap(watcher.error(), "promext.NewConfigWatcher"));
  s->promCfgWatcher = std::move(*watcher);
  s->components_.push_back({"prom-cfg-watcher", "prom-cfg-watch",
                            [w = s->promCfgWatcher](const Context& ctx) { return w->Run(ctx); },
                            nullptr});

  auto mon =
      monitor::New(component("monitor"), *prom, s->promCfgWatcher, s->settings_.registerer.get(),
                   monitor::QueryOptions{
                       .recordedQueries = s->settings_.recordedQueries,
                       .slowQueryPeriod = s->settings_.slowQueryPeriod,
                   });
  if (!mon) return Fail(Wrap(mon.error(), "monitor.New"));
  s->monitor = std::move(*mon);
  s->components_.push_back({"monitor", "monitor",
                            [m = s->monitor](const Context& ctx) { return m->Run(ctx); }, nullptr});

  auto inputs = analyzer::explain::NewInputFamilies(*s->settings_.registerer);
  if (!inputs) return Fail(Wrap(inputs.error(), "analyzer.New"));
  auto an = analyzer::New(component("analyzer"), *s->settings_.registerer,
                          s->settings_.analyzersConfig, s->monitor, *inputs);
  if (!an) return Fail(Wrap(an.error(), "analyzer.New"));
  s->analyzer = std::move(*an);
  s->components_.push_back({"analyzer", "analyzer",
                            [a = s->analyzer](const Context& ctx) { return a->Run(ctx); },
                            nullptr});

  // The analyzer configuration is loaded: the first successful load. Each
  // reload request reads it again, on the reloader's task.
  auto reloadMetrics = std::make_shared<reload::ReloadMetrics>();
  if (Error err = s->settings_.registerer->Register(reloadMetrics)) {
    return Fail(Wrap(err, "metrics.Registerer.Register"));
  }
  reloadMetrics->Succeeded(RealClock()->Now());
  s->reloader =
      std::make_shared<reload::Reloader>(component("reload"), s->settings_.reloads, s->analyzer,
                                         s->settings_.analyzersConfig, std::move(reloadMetrics));
  if (s->settings_.reloadServedForTest) {
    s->reloader->SetServedHookForTest(s->settings_.reloadServedForTest);
  }
  s->components_.push_back(
      {"reload", "reload", [r = s->reloader](const Context& ctx) { return r->Run(ctx); }, nullptr});

  // With a state directory the alert memory outlives the process: restored
  // before the analyzer's first record, saved after each batch that changed
  // it.
  if (!s->settings_.stateDir.empty()) {
    auto keeper = std::make_shared<state::AlertMemoryKeeper>(
        component("analyzer"), state::AlertMemoryPath(s->settings_.stateDir, s->settings_.dcName),
        s->analyzer->AlertRegistry());
    keeper->Load(RealClock()->Now());
    s->analyzer->SetAfterBatch([keeper] { keeper->Save(); });
  }

  auto alertLogger = logger::New(component("logger"), s->settings_.alertLog,
                                 s->settings_.alertLogRoot + s->settings_.dcName + "/", s->analyzer,
                                 *s->settings_.registerer);
  if (!alertLogger) return Fail(Wrap(alertLogger.error(), "logger.New"));
  s->logger = std::move(*alertLogger);
  s->components_.push_back({"logger", "alert-logger",
                            [l = s->logger](const Context& ctx) { return l->Run(ctx); }, nullptr});

  s->fencer = fencer::New(component("fencer"), s->analyzer, s->settings_.fencing,
                          monitorFencerCSProvider(s->monitor), s->settings_.fencingMax,
                          s->settings_.fencingTool, s->settings_.mountsFile, fencer::kToolLimit,
                          s->settings_.forceStop, s->settings_.fencingDryRun);
  if (Error err = s->fencer->RegisterMetrics(*s->settings_.registerer)) {
    return Fail(Wrap(Wrap(err, "metrics.Registerer.Register"), "fencer.New"));
  }
  s->components_.push_back(
      {"fencer", "fencer", [f = s->fencer](const Context& ctx) { return f->Run(ctx); }, nullptr});

  // The web server comes last.
  s->web = newWebServer(
      component("web"), s->settings_.listenAddress, s->settings_.gatherer, s->settings_.pprof,
      monitorCSProvider(s->monitor), [f = s->fencer] { return f->GetState(); },
      holderExplanationProvider(s->analyzer->Explanations()));
  s->components_.push_back({"web", "web", [w = s->web](const Context& ctx) { return w->Run(ctx); },
                            [w = s->web](const Context& ctx) { w->Stop(ctx); }});

  return s;
}

Error Server::Run(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  group::Group g;
  for (const Component& c : components_) {
    g.Add([&c, run = run] { return c.run(run); },
          [&c, run = run, cancel = cancel](const Error&) {
            if (c.stop) {
              c.stop(run);
            } else {
              cancel();
            }
          },
          c.thread);
  }
  Error first = g.Run();
  cancel();
  return first;
}

}  // namespace diskmon::server
