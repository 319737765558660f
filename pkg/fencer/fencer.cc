/*
 * Turns slow-device alerts into runs of the cluster tool and keeps account of the result. Run
 * waits on the alert channel and a ticker: an alert goes to handle, which refreshes the set of
 * known ILL CSes through getIll, compares its size with the limit and calls fence; a tick goes to
 * yield, which shrinks the set again. The set, the counters and the recent decisions live in st,
 * which GetState and the metrics collector read under its mutex. The Run task is their only
 * writer, so its own reads take no lock, while its writes do.
 */
#include "pkg/fencer/fencer.h"

#include <prometheus/metric_family.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/monitor/monitor.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/process/process.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::fencer {
namespace {

// Takes any char value, negative ones too, and ignores the locale, neither of which holds for
// std::isspace.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first white-space separated field of line; empty when it has none.
std::string_view firstField(std::string_view line) {
  size_t begin = 0;
  while (begin < line.size() && isSpace(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !isSpace(line[end])) ++end;
  // The result points into the caller's text and must not outlive it.
  return line.substr(begin, end - begin);
}

// Sets the gauge and the counter alike, so one helper serves both kinds; the family's type decides
// which of them is exported. A label with an empty name is left out.
prometheus::ClientMetric sample(double v, prometheus::ClientMetric::Label label = {}) {
  prometheus::ClientMetric m;
  if (!label.name.empty()) m.label.push_back(std::move(label));
  m.gauge.value = v;
  m.counter.value = v;
  return m;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> metrics) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  f.metric = std::move(metrics);
  return f;
}

// The label values of the counters, by CSFencer::runResult and skipReason.
constexpr const char* kRunLabels[] = {"success", "failure", "timeout", "dry_run"};
// Collect indexes both label arrays up to kRunResults and kSkipReasons, so a new enumerator needs
// its label at the same position; without it the loop would read past the end.
constexpr const char* kSkipLabels[] = {"limit", "disabled"};

}  // namespace

// The fencer's metrics, read from its state at each collection.
class CSFencer::metricsCollector final : public metrics::Collector {
 public:
  // Copies the settings and shares st, so a collection needs nothing from the fencer object
  // itself.
  explicit metricsCollector(const CSFencer& f)
      : st_(f.st), enabled_(f.enabled), dryRun_(f.dryRun), limit_(f.maxIllCSes), identity_(&f) {}

  // These names must stay the same as those of the families that Collect builds.
  std::vector<std::string> Describe() const override {
    return {"diskmon_fencing_enabled",    "diskmon_fencing_dry_run",
            "diskmon_fencing_limit",      "diskmon_fencing_ill_cses",
            "diskmon_fencing_runs_total", "diskmon_fencing_skipped_total"};
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    size_t ill;
    uint64_t runs[kRunResults], skips[kSkipReasons];
    {
      // Copies the numbers in one locked step and builds the families after unlocking, so that a
      // collection holds up the Run task only briefly.
      std::lock_guard lock(st_->mu);
      ill = st_->fenced.size();
      std::copy(std::begin(st_->runs), std::end(st_->runs), runs);
      std::copy(std::begin(st_->skips), std::end(st_->skips), skips);
    }
    std::vector<prometheus::ClientMetric> runMetrics, skipMetrics;
    for (int r = 0; r < kRunResults; ++r) {
      runMetrics.push_back(sample(static_cast<double>(runs[r]), {"result", kRunLabels[r]}));
    }
    for (int r = 0; r < kSkipReasons; ++r) {
      skipMetrics.push_back(sample(static_cast<double>(skips[r]), {"reason", kSkipLabels[r]}));
    }
    return {
        family("diskmon_fencing_enabled", "Whether slow CS isolation is enabled (0 or 1).",
               MetricType::Gauge, {sample(enabled_ ? 1 : 0)}),
        family("diskmon_fencing_dry_run",
               "Whether the fencer only logs what it would do instead of running the cluster "
               "tool (0 or 1).",
               MetricType::Gauge, {sample(dryRun_ ? 1 : 0)}),
        family("diskmon_fencing_limit", "The most CSes that may be ILL at once (fencing.max).",
               MetricType::Gauge, {sample(static_cast<double>(limit_))}),
        family("diskmon_fencing_ill_cses",
               "CSes the fencer counts as ILL now: marked by it and reported ILL by the cluster.",
               MetricType::Gauge, {sample(static_cast<double>(ill))}),
        family("diskmon_fencing_runs_total",
               "Fences tried for slow alerts, by result: success, failure, timeout, or dry_run "
               "(logged only).",
               MetricType::Counter, std::move(runMetrics)),
        family("diskmon_fencing_skipped_total",
               "Slow alerts the fencer did not act on, by reason: limit (the ILL CSes reached "
               "fencing.max) or disabled (fencing.enable is off).",
               MetricType::Counter, std::move(skipMetrics)),
    };
  }

  const void* Identity() const override { return identity_; }

 private:
  const std::shared_ptr<const guarded> st_;
  const bool enabled_, dryRun_;
  const int64_t limit_;
  // Only an address: the fencer may already be gone when this is read, so it must not be
  // dereferenced.
  const void* const identity_;
};

std::shared_ptr<events::Matcher> slowAlertMatcher() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    const auto* a = ev.As<std::shared_ptr<const analyzer::Alert>>();
    if (!a || !*a) return false;
    // Qualified because plain Alert would name the class analyzer::Alert here, not the field of
    // its base.
    return (*a)->DeviceAlert::Alert == analyzer::kAlertSlowCS ||
           (*a)->DeviceAlert::Alert == analyzer::kAlertSlowDisk;
  });
}

std::shared_ptr<events::Matcher> illCSMatcher() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    const auto* cs = ev.As<std::shared_ptr<const monitor::CS>>();
    if (!cs || !*cs) return false;
    Result<std::string> status = analyzer::metrics::GetCSStatus((*cs)->Metrics);
    // A CS whose status cannot be read does not match, so it is not counted as ILL.
    return status && *status == kIllStatus;
  });
}

CSFencer::CSFencer(log::Logger log, std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled,
                   std::shared_ptr<csProvider> provider, int64_t maxIllCSes, std::string toolPath,
                   std::string mountsPath, Duration toolLimit, Context forceStop, bool dryRun)
    : log(std::move(log)),
      analyzerWatcher(std::move(analyzerWatcher)),
      enabled(enabled),
      provider(std::move(provider)),
      maxIllCSes(maxIllCSes),
      toolPath(std::move(toolPath)),
      mountsPath(std::move(mountsPath)),
      toolLimit(toolLimit),
      forceStop(std::move(forceStop)),
      dryRun(dryRun) {}

Error CSFencer::RegisterMetrics(metrics::Registerer& reg) {
  return reg.Register(std::make_shared<metricsCollector>(*this));
}

// The settings are constant and need no lock; the ILL set and the decisions are copied under one
// lock and so belong to the same moment. The map has no order, hence the sort.
State CSFencer::GetState() const {
  State s{.Enabled = enabled, .DryRun = dryRun, .Limit = maxIllCSes, .Ill = {}, .Recent = {}};
  std::lock_guard lock(st->mu);
  s.Ill.reserve(st->fenced.size());
  for (const auto& [id, source] : st->fenced) s.Ill.push_back(IllCS{id, source});
  std::sort(s.Ill.begin(), s.Ill.end(),
            [](const IllCS& a, const IllCS& b) { return a.CSID < b.CSID; });
  s.Recent.assign(st->recent.begin(), st->recent.end());
  return s;
}

void CSFencer::decide(const Context& ctx, const analyzer::Alert& alert, std::string result) {
  Decision d{.Time = ctx.GetClock()->Now(),
             .CSID = alert.CS ? alert.CS->ID : 0,
             .Alert = alert.DeviceAlert::Alert,
             .Result = std::move(result)};
  std::lock_guard lock(st->mu);
  st->recent.push_front(std::move(d));
  // Each call adds one entry, so removing one is enough: the 101st decision pushes out the oldest
  // and leaves 100.
  if (st->recent.size() > kRecentDecisions) st->recent.pop_back();
}

// An ID already present keeps its source, so a CS marked here stays "fencer" when getIll later
// finds it in the cluster. The source is stored as a view, so pass only the kSource constants or
// other text that lives as long as the program.
void CSFencer::addFenced(int64_t id, std::string_view source) {
  std::lock_guard lock(st->mu);
  st->fenced.try_emplace(id, source);
}

void CSFencer::removeFenced(int64_t id) {
  std::lock_guard lock(st->mu);
  st->fenced.erase(id);
}

Error CSFencer::Run(const Context& ctx) {
  thread::SetName("fencer");
  Result<Chan<events::Event>> alerts = analyzerWatcher->Watch(ctx, slowAlertMatcher());
  if (!alerts) return Wrap(alerts.error(), "watch.Analyzer.Watch");

  if (!enabled) {
    // This mode adds nothing to the ILL set, so the loop needs no ticker and no release check.
    for (;;) {
      events::Event ev;
      if (Select(Recv(ctx.Done()), Recv(*alerts, &ev)) == 0) return ctx.Err();
      if (const auto* a = ev.As<std::shared_ptr<const analyzer::Alert>>(); a && *a) {
        {
          // The lock ends before decide, which takes the same non-recursive mutex and would
          // otherwise deadlock.
          std::lock_guard lock(st->mu);
          ++st->skips[kSkipDisabled];
        }
        decide(ctx, **a, std::string(kResultSkippedDisabled));
      }
      callHook();
    }
  }

  // Every alert restarts the period: with alerts handled at minutes 0 and 10, the first check
  // comes at minute 25 and the next at 40 if all stays quiet.
  std::unique_ptr<Timer> ticker = ctx.GetClock()->NewTicker(kYieldPeriod);
  for (;;) {
    events::Event ev;
    switch (Select(Recv(ctx.Done()), Recv(ticker->C()), Recv(*alerts, &ev))) {
      case 0:
        ticker->Stop();
        return ctx.Err();
      case 1:
        yield(ctx);
        callHook();
        break;
      default:
        if (const auto* a = ev.As<std::shared_ptr<const analyzer::Alert>>(); a && *a) {
          handle(ctx, **a);
        }
        // The next check comes a full period after this alert: re-arm, and
        // drop a tick that fell due while the alert was handled.
        ticker->Reset(kYieldPeriod);
        (void)ticker->C().TryRecv();
        callHook();
        break;
    }
  }
}

void CSFencer::handle(const Context& ctx, const analyzer::Alert& alert) {
  const int64_t id = alert.CS ? alert.CS->ID : 0;
  log::Logger l = log.WithFields({{"csid", std::to_string(id)}, {"device", alert.Device}});
  // Comes before the limit check so that CSes marked ILL by others use up the limit too. If the
  // lookup fails, the decision rests on the set as last known.
  getIll(ctx);
  // With a limit of 1, an empty set passes (0 < 1) and one known CS stops the next fence (1 < 1 is
  // false). The signed comparison makes a limit of zero or below refuse every fence.
  if (static_cast<int64_t>(st->fenced.size()) < maxIllCSes) {
    if (dryRun) {
      l.Warnf("Would mark CS {} ILL (dry run)", id);
      addFenced(id, kSourceFencer);
      count(kRunDryRun);
      decide(ctx, alert, std::string(kResultDryRun));
      return;
    }
    // A failed fence adds nothing to the set and so uses up none of the limit. If the cluster took
    // the mark all the same, the next getIll picks it up.
    if (Error err = fence(ctx, id)) {
      l.WithError(err).Error("Failed to mark CS ass ILL");
      // Tells a tool that ran out of time from every other error, including a cluster name that
      // could not be found.
      const bool timeout = Is(err, process::ErrTimedOut);
      count(timeout ? kRunTimeout : kRunFailure);
      decide(ctx, alert,
             timeout ? std::string(kResultTimeout)
                     : fmt::format("{}: {}", kResultFailure, err.Text()));
      return;
    }
    l.Info("CS has been marked as ILL");
    addFenced(id, kSourceFencer);
    count(kRunSuccess);
    decide(ctx, alert, std::string(kResultSuccess));
    return;
  }
  l.Warn("Maximum number of ILL CSes is reached. Skip fencing.");
  {
    std::lock_guard lock(st->mu);
    ++st->skips[kSkipLimit];
  }
  decide(ctx, alert, std::string(kResultSkippedLimit));
}

void CSFencer::count(runResult r) {
  std::lock_guard lock(st->mu);
  ++st->runs[r];
}

// Only adds to the set; releasing is left to yield. When the query fails, the set stays as it was.
void CSFencer::getIll(const Context& ctx) {
  Result<std::vector<std::shared_ptr<const monitor::CS>>> ill =
      provider->GetCSes(ctx, illCSMatcher());
  if (!ill) {
    log.WithError(ill.error()).Error("Failed to get list of Ill CSes");
    return;
  }
  for (const auto& cs : *ill) {
    addFenced(cs->ID, kSourceCluster);
    log.WithFields(
           {{"fenced", static_cast<int64_t>(st->fenced.size())}, {"csid", std::to_string(cs->ID)}})
        .Info("CS is ILL");
  }
}

void CSFencer::yield(const Context& ctx) {
  log.WithField("fenced", static_cast<int64_t>(st->fenced.size())).Debug("yield");
  // Walks a sorted copy of the IDs, because removeFenced erases from the map during the loop and
  // would invalidate an iterator into it.
  for (int64_t id : sortedFenced()) {
    log::Logger l = log.WithField("csid", std::to_string(id));
    std::vector<std::shared_ptr<const monitor::CS>> list;
    if (auto got = provider->GetCSes(ctx, monitor::MatchCSID(id))) {
      list = std::move(*got);
    } else {
      l.WithError(got.error()).Error("Failed get CS");
    }
    if (list.empty()) {
      removeFenced(id);
      l.WithField("fenced", static_cast<int64_t>(st->fenced.size())).Info("CS not found - unfence");
      continue;
    }
    Result<std::string> status = analyzer::metrics::GetCSStatus(list.front()->Metrics);
    // An unreadable status releases the CS as well, in line with illCSMatcher. Should the cluster
    // report it ILL later, getIll adds it back at the next alert.
    if (!status || *status != kIllStatus) {
      removeFenced(id);
      l.WithField("fenced", static_cast<int64_t>(st->fenced.size()))
          .Info("CS is healthy - unfence");
    }
  }
}

Error CSFencer::fence(const Context& ctx, int64_t id) {
  // Looked up again for each fence, so a changed mount is noticed without a restart. No tool is
  // started when this fails.
  Result<std::string> cluster = getClusterName();
  if (!cluster) return cluster.error();
  const process::Watch watch{
      .stop = ctx,
      .onStop =
          [&](int pid, Duration left) {
            // Rounded up to whole seconds, so 1.2 s left is logged as 2 s and a remaining fraction
            // never shows as zero.
            log.WithFields(
                   {{"csid", std::to_string(id)},
                    {"pid", pid},
                    {"left", FormatDuration(std::chrono::ceil<std::chrono::seconds>(left))}})
                .Info("Waiting for the cluster tool to finish");
          },
      .abort = forceStop,
  };
  // For cluster c1 and CS 42 the arguments are: -c c1 rm-cs --ill 42.
  return process::Run(toolPath, {"-c", *cluster, "rm-cs", "--ill", std::to_string(id)}, toolLimit,
                      watch);
}

Result<std::string> CSFencer::getClusterName() const {
  Result<std::string> text = io::ReadFile(mountsPath);
  if (!text) return Fail(Errorf("failed to read /proc/mounts: {}", text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos check, nl + 1 would wrap to 0, rest would
    // stay the same and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view source = firstField(line);
    if (source.starts_with(kMountPrefix)) return std::string(source.substr(kMountPrefix.size()));
  }
  return Fail(Error::New("dravik mountpoint is not found in /proc/mounts"));
}

// Reads the map without the lock, so it belongs on the Run task, or in a test while Run is not
// running.
std::vector<int64_t> CSFencer::sortedFenced() const {
  std::vector<int64_t> ids;
  ids.reserve(st->fenced.size());
  for (const auto& [id, ill] : st->fenced) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void CSFencer::callHook() const {
  // The sorted copy is made only when a hook is set.
  if (hook_) hook_(sortedFenced());
}

std::unique_ptr<CSFencer> New(log::Logger log, std::shared_ptr<watch::Watcher> analyzerWatcher,
                              bool enabled, std::shared_ptr<csProvider> provider,
                              int64_t maxIllCSes, std::string toolPath, std::string mountsPath,
                              Duration toolLimit, Context forceStop, bool dryRun) {
  return std::make_unique<CSFencer>(std::move(log), std::move(analyzerWatcher), enabled,
                                    std::move(provider), maxIllCSes, std::move(toolPath),
                                    std::move(mountsPath), toolLimit, std::move(forceStop), dryRun);
}

}  // namespace diskmon::fencer
