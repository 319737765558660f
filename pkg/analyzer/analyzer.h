// The Analyzer judges every CS record the Monitor publishes: it runs every
// registered checker (checkers.h) on it, clamps each checker's health per
// device into 0..1 and multiplies them, exports the product as the gauge
// "diskmon_cs_disk_health"{node, csid, device}, and publishes each alert the
// checkers let out as an Alert (alerts.h) on its own queue:
//
//   auto a = analyzer::New(log.WithField("subsys", "analyzer"), registerer,
//                          "/etc/disks-monitor/analyzers.yml", monitor);
//   if (!a) return Wrap(a.error(), "analyzer.New");
//   std::jthread t([&] { (*a)->Run(ctx); });
//   auto alerts = (*a)->Watch(ctx, events::matchers::All());  // std::shared_ptr<const Alert>
//
// The alerts are also metrics (alert_metrics.h): diskmon_alerts_total counts
// the alerts published, diskmon_cs_alert shows the conditions the checkers
// saw on each CS's last record, before the 7-day memory.
//
// The Analyzer judges by one Rules value (config.h), read from the
// configuration by New and replaced with SetRules, also while Run runs: a
// new value applies from the next batch of records on, never halfway
// through one. It keeps the alert memory (alerts.h) that lets each alert out
// once per 7 days for as long as it lives.
//
// A device that no checker judged stays at 1, also a device that has device
// metrics but is not (any more) in the record's Devices list. Gauge series
// are only set, never removed: a disk no longer reported keeps its last
// value.
//
// Explanations. In the same pass as the healths the Analyzer builds the
// explanation of every record (explain/explanation.h): per device it set a
// health for, each checker's notes (checkers.h) and the combined health; it
// publishes those of a batch through its Holder when the batch is done:
//
//   std::shared_ptr<const explain::Set> s = a->Explanations()->Latest();
//
// It remembers, per device, which checkers have judged it (on at least one
// input) in this process's life; one of those that cannot judge it now for
// lack of input is lost. With the input families (explain/input_metrics.h)
// it exports per device the number of lost checkers
// (diskmon_cs_disk_checks_lost) and the Unix time of the record that last
// listed the device (diskmon_cs_disk_health_updated_timestamp_seconds); a
// device no longer listed keeps both at their last values.
//
// Threads. Run is one task. It takes every record ready in one go, handles
// them one at a time with the rules in force when it took them, and
// publishes the alerts of the whole batch with one request, in the order of
// the records; the batch's log records are written together (log::Batch)
// when it is done; the checkers, the alert memory and the gauge updates all
// run on it. SetRules, GetRules and the alert memory may be used from any
// thread. Setting a gauge is safe while the metrics endpoint gathers and
// takes no lock; a new series takes the family's lock for one ordered
// insertion (metrics/encoded_family.h), so /metrics never waits long for the
// analysis. Run is called at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/analyzer/alert_metrics.h"
#include "pkg/analyzer/alerts.h"
#include "pkg/analyzer/checkers.h"
#include "pkg/analyzer/config.h"
#include "pkg/analyzer/explain/explanation.h"
#include "pkg/analyzer/explain/input_metrics.h"
#include "pkg/events/event.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/encoded_family.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/uuid/uuid.h"
#include "pkg/watch/queue.h"

namespace diskmon::analyzer {

inline constexpr std::string_view kHealthMetric = "diskmon_cs_disk_health";
inline constexpr std::string_view kHealthHelp =
    "Confidence of whether or not we sure the disk is healthy (0.0 - 1.0).";

class Analyzer final : public watch::Watcher {
 public:
  // rules must not be null. Without inputs the lost checks and the time
  // of the last update are not exported (they are still explained).
  Analyzer(log::Logger log, std::shared_ptr<watch::Watcher> csWatcher,
           metrics::EncodedGaugeFamily* csHealthy, std::shared_ptr<const Rules> rules,
           std::shared_ptr<AlertMetrics> alertMetrics = nullptr,
           std::optional<explain::InputFamilies> inputs = std::nullopt);
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Subscribes to every CS record and handles each until ctx ends; then
  // returns ctx's error. "watch.Queue.Watch: <error>" when subscribing
  // fails.
  Error Run(const Context& ctx);

  // Subscribes to the published alerts; each event holds a
  // std::shared_ptr<const Alert>.
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override;

  // The rules in force.
  std::shared_ptr<const Rules> GetRules() const;

  // Puts rules (not null) in force: every batch of records taken after this
  // call is judged by them; a batch under way ends with the rules it began
  // with. Safe to call from any thread at any time.
  void SetRules(std::shared_ptr<const Rules> rules);

  // The alert memory the checkers raise alerts through (alertRegistry).
  AlertMemory& AlertRegistry() { return alertRegistry; }

  // The latest explanation of every CS judged; safe from any thread.
  std::shared_ptr<const explain::Holder> Explanations() const { return explanations; }

  // Sets what Run calls on its task after each batch of records, once the
  // batch's alerts are published (the service saves the alert memory
  // there). HandleForTest calls it too. Call before Run.
  void SetAfterBatch(std::function<void()> f) { afterBatch = std::move(f); }

  // A checker prepared for one Run.
  struct checker {
    std::shared_ptr<Checker> check;
    log::Logger log;     // the analyzer's logger with "checker" = the registered name
    explain::Name name;  // the registered name
  };

  // Handles records with the given checkers and the rules in force as Run
  // handles the records it takes in one go. For tests and benchmarks; not to
  // be called while Run runs.
  void HandleForTest(const Context& ctx, const std::vector<checker>& checkers,
                     std::span<const std::shared_ptr<const monitor::CS>> records);
  void HandleForTest(const Context& ctx, const std::vector<checker>& checkers,
                     const std::shared_ptr<const monitor::CS>& cs) {
    HandleForTest(ctx, checkers, std::span(&cs, 1));
  }
  // The checkers of the registry, prepared as Run prepares them.
  std::vector<checker> PrepareCheckersForTest() const { return prepareCheckers(); }

 private:
  // The gauges of one device and the health this task set last, so that
  // an unchanged health does not touch the gauge (a scrape mostly repeats
  // the healths before it); and the checkers that have judged it.
  struct deviceGauge {
    std::string device;
    metrics::EncodedGaugeFamily::Gauge* gauge;
    double last;
    metrics::EncodedGaugeFamily::Gauge* lost = nullptr;     // with the input families
    metrics::EncodedGaugeFamily::Gauge* updated = nullptr;  // with the input families
    double lastLost = 0;  // the value lost was set to, so an unchanged one is not
    // Bit i: checker i of the Run's list has judged the device on at least
    // one input.
    uint32_t judged = 0;
  };
  // The gauges already made for one CS, by device, for the node they were
  // made with.
  struct csGauges {
    uuid::UUID node;
    std::vector<deviceGauge> devices;
  };

  std::vector<checker> prepareCheckers() const;
  // Judges one record; appends its alerts to alerts.
  void handle(const Context& ctx, const std::vector<checker>& checkers, const CheckEnv& env,
              const std::shared_ptr<const monitor::CS>& cs, std::vector<events::Event>& alerts);
  // Hands the explanations of a batch of records to the holder.
  void publishExplanations();
  // Publishes the alerts of a batch of records.
  void publish(const Context& ctx, const std::vector<events::Event>& alerts);
  // The gauges made for cs's ID, forgotten when cs is on another node than
  // they were made for.
  csGauges& gaugesOf(const monitor::CS& cs);
  // The index of device's entry in g, made (without gauges) when new;
  // hint is where it is looked for first.
  size_t deviceOf(csGauges& g, std::string_view device, size_t hint);
  // Sets the gauges of d (made now when new): the health, and, for a
  // device in cs's Devices list and with the input families, the lost
  // checks and the time of cs.
  void setGauges(deviceGauge& d, const monitor::CS& cs, double health, bool listed, double lost);

  // Constant after construction.
  const log::Logger log;
  const std::unique_ptr<watch::Queue> queue;
  const std::shared_ptr<watch::Watcher> csWatcher;
  metrics::EncodedGaugeFamily* const csHealthy;      // owned by the registry
  const std::shared_ptr<AlertMetrics> alertMetrics;  // may be null
  const std::optional<explain::InputFamilies> inputFamilies;
  // Safe for concurrent use on its own; written by the task that handles
  // records.
  const std::shared_ptr<explain::Holder> explanations;

  // Safe for concurrent use on its own.
  AlertMemory alertRegistry;

  mutable sync::Mutex rulesMu;
  std::shared_ptr<const Rules> rules GUARDED_BY(rulesMu);  // never null

  // Set before Run, then called only by the task that handles records.
  std::function<void()> afterBatch;

  // Touched only by the task that handles records.
  std::unordered_map<int64_t, csGauges> gauges;
  explain::Builder builder;  // one record's explanation
  // One checker's notes on one record, written into builder's lists.
  Notes notes{builder.InputList(), builder.MissingList()};
  std::vector<std::shared_ptr<const explain::CS>> explained;  // the batch's
};

// Reads the rules at path with readAnalyzersConfig (its error unchanged when
// that fails) and warns through log, once per key, about the keys the file
// gives that the configuration does not know: "Unknown key in analyzers
// configuration is ignored" with the fields "file", "key", "path" and
// "line".
Result<std::shared_ptr<const Rules>> ReadRules(const log::Logger& log, const std::string& path);

// Makes the gauge family and the alert metrics and registers them with reg
// ("metrics.Registerer.Register: <error>" when that fails), reads the rules
// at configPath with ReadRules (its error unchanged when that fails), and
// makes the alert queue and an empty alert memory. Starts nothing. inputs,
// when given, are the families of the lost checks and update times
// (registered by the caller).
Result<std::unique_ptr<Analyzer>> New(log::Logger log, metrics::Registerer& reg,
                                      const std::string& configPath,
                                      std::shared_ptr<watch::Watcher> csWatcher,
                                      std::optional<explain::InputFamilies> inputs = std::nullopt);

}  // namespace diskmon::analyzer
