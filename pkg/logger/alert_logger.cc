#include "pkg/logger/alert_logger.h"

#include "pkg/logger/csvlog/csv_alert_writer.h"
#include "pkg/platform/chan/chan.h"

namespace diskmon::logger {
CSVAlertWriter::CSVAlertWriter(std::unique_ptr<csvlog::AlertWriter> w) : w_(std::move(w)) {}
CSVAlertWriter::~CSVAlertWriter() = default;

Error CSVAlertWriter::Write(const analyzer::Alert& alert) { return w_->Write(alert); }

std::shared_ptr<events::Matcher> alertsOnly() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    return ev.As<std::shared_ptr<const analyzer::Alert>>() != nullptr;
  });
}

Error AlertLogger::Run(const Context& ctx) {
  Result<Chan<events::Event>> alerts = analyzerWatcher->Watch(ctx, alertsOnly());
  if (!alerts) return Wrap(alerts.error(), "watch.Analyzer.Watch");
  std::vector<events::Event> batch;
  for (;;) {
    // Every alert ready, in one go.
    if (Select(Recv(ctx.Done()), RecvAll(*alerts, &batch)) == 0) return ctx.Err();
    for (const events::Event& ev : batch) {
      if (!enabled) break;
      const auto* alert = ev.As<std::shared_ptr<const analyzer::Alert>>();
      if (alert == nullptr || *alert == nullptr) continue;
      if (Error err = out->Write(**alert)) log.Errorf("out.Write: {}", err);
    }
    batch.clear();
  }
}

Result<std::unique_ptr<AlertLogger>> New(log::Logger log, bool enabled, const std::string& dir,
                                         std::shared_ptr<watch::Watcher> analyzerWatcher) {
  auto w = csvlog::NewAlertWriter(dir);
  if (!w) return Fail(Wrap(w.error(), "NewAlertWriter"));
  return std::make_unique<AlertLogger>(std::move(log),
                                       std::make_shared<CSVAlertWriter>(std::move(*w)),
                                       std::move(analyzerWatcher), enabled);
}

}  // namespace diskmon::logger
