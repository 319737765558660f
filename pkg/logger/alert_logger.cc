/*
 * Moves alerts from the Analyzer's subscription into the CSV log, with one loop that sleeps until
 * the context ends, alerts are ready or a retry falls due. The csvlog writer behind it is shared:
 * the logger reaches it through a thin adapter, and a metrics collector reads its two counts.
 * Setup builds that writer first, then registers the collector, and treats a start on an
 * unwritable file system as a warning.
 */
#include "pkg/logger/alert_logger.h"

#include <prometheus/metric_family.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/logger/csvlog/csv_alert_writer.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/metrics/collector.h"

namespace diskmon::logger {
namespace {

// Used both for the collected families and for the description, so the two can't drift apart.
constexpr const char* kWriteErrors = "diskmon_alert_log_write_errors_total";
constexpr const char* kDroppedRows = "diskmon_alert_log_dropped_rows_total";

// The counters of the CSV alert writer, read at each collection.
class alertLogCollector final : public metrics::Collector {
 public:
  explicit alertLogCollector(std::shared_ptr<const csvlog::AlertWriter> w) : w_(std::move(w)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    return {counter(kWriteErrors, "Failed tries to write or open the CSV alert log.",
                    w_->WriteErrors()),
            counter(kDroppedRows,
                    "Alert rows dropped unwritten because too many waited for the CSV alert log.",
                    w_->DroppedRows())};
  }
  std::vector<std::string> Describe() const override { return {kWriteErrors, kDroppedRows}; }

 private:
  static prometheus::MetricFamily counter(const char* name, const char* help, uint64_t value) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = prometheus::MetricType::Counter;
    prometheus::ClientMetric m;
    // A double holds whole numbers exactly up to 2^53, so no count is rounded below that.
    m.counter.value = static_cast<double>(value);
    f.metric.push_back(std::move(m));
    return f;
  }

  // Shared ownership: the counts stay readable for as long as a registry holds this collector,
  // even if the logger is gone.
  const std::shared_ptr<const csvlog::AlertWriter> w_;
};

}  // namespace

CSVAlertWriter::CSVAlertWriter(std::shared_ptr<csvlog::AlertWriter> w) : w_(std::move(w)) {}
CSVAlertWriter::~CSVAlertWriter() = default;

Error CSVAlertWriter::Write(const analyzer::Alert& alert) { return w_->Write(alert); }
Error CSVAlertWriter::Retry() { return w_->Retry(); }
std::optional<AlertWriter::TimePoint> CSVAlertWriter::NextRetry() const { return w_->NextRetry(); }

// Looks only at the type held. An event with a null alert pointer passes, which is why Run checks
// the pointer again.
std::shared_ptr<events::Matcher> alertsOnly() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    return ev.As<std::shared_ptr<const analyzer::Alert>>() != nullptr;
  });
}

Error AlertLogger::Run(const Context& ctx) {
  Result<Chan<events::Event>> alerts = analyzerWatcher->Watch(ctx, alertsOnly());
  if (!alerts) return Wrap(alerts.error(), "watch.Analyzer.Watch");
  const std::shared_ptr<Clock> clock = ctx.GetClock();
  std::vector<events::Event> batch;
  for (;;) {
    // Every alert ready, in one go; or the writer's next try.
    std::unique_ptr<Timer> retry;
    // Asked anew in each round, because the writes or the retry just done may have changed the due
    // time. A time already past, say 3 s ago, is raised from -3 s to zero, so the timer is due at
    // once.
    if (std::optional<AlertWriter::TimePoint> at = out->NextRetry()) {
      retry = clock->NewTimer(std::max(Duration::zero(), *at - clock->Now()));
    }
    // The result is the position of the ready case: 0 for the context, 1 for alerts, 2 for the
    // timer. Without a timer 2 can't occur.
    const int chosen = retry ? Select(Recv(ctx.Done()), RecvAll(*alerts, &batch), Recv(retry->C()))
                             : Select(Recv(ctx.Done()), RecvAll(*alerts, &batch));
    if (chosen == 0) return ctx.Err();
    if (chosen == 2) {
      // A failed retry is only logged; the next round asks for the new due time.
      if (Error err = out->Retry()) log.Errorf("out.Write: {}", err);
      continue;
    }
    for (const events::Event& ev : batch) {
      // Checked after receiving, so a disabled logger still empties its subscription.
      if (!enabled) break;
      const auto* alert = ev.As<std::shared_ptr<const analyzer::Alert>>();
      if (alert == nullptr || *alert == nullptr) continue;
      if (Error err = out->Write(**alert)) log.Errorf("out.Write: {}", err);
    }
    // Keeps the vector's storage for the next round but lets go of the alerts.
    batch.clear();
  }
}

Result<std::unique_ptr<AlertLogger>> New(log::Logger log, bool enabled, const std::string& dir,
                                         std::shared_ptr<watch::Watcher> analyzerWatcher,
                                         metrics::Registerer& registerer, Options opts) {
  rotate::Options fileOpts = csvlog::AlertLogOptions(dir);
  // Applied after the defaults, so the caller's changes win.
  if (opts.fileOptions) opts.fileOptions(fileOpts);
  auto w = csvlog::NewAlertWriter(dir, std::move(fileOpts));
  if (!w) return Fail(Wrap(w.error(), "NewAlertWriter"));
  std::shared_ptr<csvlog::AlertWriter> csv = std::move(*w);
  if (Error err = registerer.Register(std::make_shared<alertLogCollector>(csv))) {
    return Fail(Wrap(err, "metrics.Registerer.Register"));
  }
  // Reached only with a usable writer; errors that rule one out have already returned above.
  if (const Error& err = csv->StartError()) {
    Error wrapped = Wrap(err, "NewAlertWriter");
    log.Errorf("{}; alerts wait in memory until it can be written", wrapped);
    auto errOut =
        opts.errorOutput ? opts.errorOutput : std::make_shared<io::FdWriter>(STDERR_FILENO);
    (void)errOut->Write(
        fmt::format("alert log: {}; alerts wait in memory until it can be written\n", wrapped));
  }
  return std::make_unique<AlertLogger>(std::move(log), std::make_shared<CSVAlertWriter>(csv),
                                       std::move(analyzerWatcher), enabled);
}

}  // namespace diskmon::logger
