#include "pkg/analyzer/analyzer.h"

#include <bit>
#include <cassert>

#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::analyzer {
namespace {

// One combined health per device of a record. Records hold few devices, so
// a flat list beats a hash map.
class healthTable {
 public:
  explicit healthTable(size_t n) { entries_.reserve(n); }

  // The entry of device, made at 1 when absent: a device outside the
  // record's Devices list starts like the listed ones.
  double& at(std::string_view device) {
    if (double* h = find(device)) return *h;
    return entries_.emplace_back(std::string(device), 1.0).second;
  }

  double* find(std::string_view device) {
    for (auto& [d, h] : entries_) {
      if (d == device) return &h;
    }
    return nullptr;
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, double>> entries_;
};

}  // namespace

Analyzer::Analyzer(log::Logger log, std::shared_ptr<watch::Watcher> csWatcher,
                   metrics::EncodedGaugeFamily* csHealthy, std::shared_ptr<const Rules> rules,
                   std::shared_ptr<AlertMetrics> alertMetrics)
    : log(std::move(log)),
      queue(watch::NewQueue()),
      csWatcher(std::move(csWatcher)),
      csHealthy(csHealthy),
      alertMetrics(std::move(alertMetrics)),
      rules(std::move(rules)) {
  assert(this->rules != nullptr);
}

Result<std::shared_ptr<const Rules>> ReadRules(const log::Logger& log, const std::string& path) {
  std::vector<unknownKey> unknown;
  Result<std::shared_ptr<const Rules>> rules = readAnalyzersConfig(path, &unknown);
  if (!rules) return rules;
  for (const unknownKey& k : unknown) {
    log.WithFields({{"file", path}, {"key", k.key}, {"path", k.path}, {"line", k.line}})
        .Warn("Unknown key in analyzers configuration is ignored");
  }
  return rules;
}

Result<std::unique_ptr<Analyzer>> New(log::Logger log, metrics::Registerer& reg,
                                      const std::string& configPath,
                                      std::shared_ptr<watch::Watcher> csWatcher) {
  auto family = metrics::NewEncodedGaugeFamily(
      reg, std::string(kHealthMetric), std::string(kHealthHelp), {"node", "csid", "device"});
  if (!family) return Fail(Wrap(family.error(), "metrics.Registerer.Register"));
  auto alertMetrics = std::make_shared<AlertMetrics>();
  if (Error err = reg.Register(alertMetrics)) return Fail(Wrap(err, "metrics.Registerer.Register"));
  Result<std::shared_ptr<const Rules>> rules = ReadRules(log, configPath);
  if (!rules) return Fail(rules.error());
  return std::make_unique<Analyzer>(std::move(log), std::move(csWatcher), *family,
                                    std::move(*rules), std::move(alertMetrics));
}

std::shared_ptr<const Rules> Analyzer::GetRules() const {
  sync::MutexLock lock(rulesMu);
  return rules;
}

void Analyzer::SetRules(std::shared_ptr<const Rules> r) {
  assert(r != nullptr);
  sync::MutexLock lock(rulesMu);
  rules = std::move(r);
}

std::vector<Analyzer::checker> Analyzer::prepareCheckers() const {
  std::vector<checker> out;
  for (namedChecker& c : RegisteredCheckers()) {
    out.push_back(checker{std::move(c.checker), log.WithField("checker", c.name)});
  }
  return out;
}

Error Analyzer::Run(const Context& ctx) {
  const std::vector<checker> checkers = prepareCheckers();
  Result<Chan<events::Event>> records = csWatcher->Watch(ctx, events::matchers::All());
  if (!records) return Wrap(records.error(), "watch.Queue.Watch");
  std::vector<events::Event> batch;
  std::vector<events::Event> alerts;
  for (;;) {
    if (Select(Recv(ctx.Done()), RecvAll(*records, &batch)) == 0) return ctx.Err();
    // The whole batch is judged by the rules in force when it was taken.
    const std::shared_ptr<const Rules> batchRules = GetRules();
    const CheckEnv env{*batchRules, alertRegistry};
    // A scrape's records log up to a few per disk: written together.
    const log::Batch logBatch(log);
    for (const events::Event& ev : batch) {
      // The Monitor publishes nothing but records.
      if (const auto* cs = ev.As<std::shared_ptr<const monitor::CS>>()) {
        handle(ctx, checkers, env, *cs, alerts);
      }
    }
    batch.clear();
    publish(ctx, alerts);
    alerts.clear();
    if (afterBatch) afterBatch();
  }
}

void Analyzer::HandleForTest(const Context& ctx, const std::vector<checker>& checkers,
                             std::span<const std::shared_ptr<const monitor::CS>> records) {
  const std::shared_ptr<const Rules> batchRules = GetRules();
  const CheckEnv env{*batchRules, alertRegistry};
  const log::Batch logBatch(log);
  std::vector<events::Event> alerts;
  for (const auto& cs : records) handle(ctx, checkers, env, cs, alerts);
  publish(ctx, alerts);
  if (afterBatch) afterBatch();
}

Result<Chan<events::Event>> Analyzer::Watch(const Context& ctx,
                                            std::shared_ptr<events::Matcher> matcher) {
  return queue->Watch(ctx, std::move(matcher));
}

void Analyzer::handle(const Context& ctx, const std::vector<checker>& checkers, const CheckEnv& env,
                      const std::shared_ptr<const monitor::CS>& record,
                      std::vector<events::Event>& alerts) {
  const monitor::CS& cs = *record;
  const std::string csid = std::to_string(cs.ID);
  healthTable table(cs.Devices.size());
  for (const std::string& device : cs.Devices) table.at(device) = 1;

  std::vector<DeviceAlert> collected;
  std::vector<AlertCondition> conditions;
  std::string msg;  // the text of a per-device record, made without a format string
  for (const checker& c : checkers) {
    CheckResult r = c.check->Check(ctx, c.log, env, cs);
    // Building a per-device logger costs more than the arithmetic: only when
    // a record will be written.
    const bool debug = c.log.IsLevelEnabled(log::Level::kDebug);
    const bool trace = c.log.IsLevelEnabled(log::Level::kTrace);
    for (const DeviceHealth& dh : r.Healths) {
      double h = dh.Health;
      const bool clamp = h < 0 || h > 1;
      if ((clamp && debug) || trace) {
        const std::initializer_list<log::Field> fields = {{"csid", csid}, {"device", dh.Device}};
        if (clamp) {
          msg.assign(h < 0 ? "got negative health (" : "got health more than 1 (");
          strconv::AppendFloatG(msg, h);
          msg.append(h < 0 ? "), rounding up to 0" : "), rounding down to 1");
          c.log.LogWith(log::Level::kDebug, fields, msg);
          h = h < 0 ? 0 : 1;
        }
        if (trace) {
          msg.assign("health ");
          strconv::AppendFloatG(msg, h);
          c.log.LogWith(log::Level::kTrace, fields, msg);
        }
      } else if (clamp) {
        h = h < 0 ? 0 : 1;
      }
      table.at(dh.Device) *= h;
    }
    for (DeviceAlert& a : r.Alerts) {
      c.log.LogWithf(log::Level::kWarning,
                     {{"csid", csid}, {"device", a.Device}, {"node", cs.NodeName}}, "{} alert",
                     a.Alert);
      collected.push_back(std::move(a));
    }
    for (AlertCondition& c : r.Conditions) conditions.push_back(std::move(c));
  }
  if (alertMetrics) {
    alertMetrics->SetConditions(cs.ID, cs.NodeID, conditions);
    for (const DeviceAlert& a : collected) alertMetrics->Raised(a.Alert);
  }

  csGauges& g = gaugesOf(cs);
  for (const auto& [device, health] : table) setGauge(g, cs, device, health);

  for (DeviceAlert& a : collected) {
    auto alert = std::make_shared<Alert>();
    const double* health = table.find(a.Device);
    static_cast<DeviceAlert&>(*alert) = std::move(a);
    alert->CS = record;
    alert->Health = health ? *health : 0;
    alerts.push_back(events::Event::Make(std::shared_ptr<const Alert>(std::move(alert))));
  }
}

void Analyzer::publish(const Context& ctx, const std::vector<events::Event>& alerts) {
  if (alerts.empty()) return;
  const std::vector<Error> errs = queue->PublishBatch(ctx, alerts);
  for (size_t i = 0; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    const auto& alert = *alerts[i].As<std::shared_ptr<const Alert>>();
    log.WithFields({{"error", errs[i]}, {"csid", alert->CS->ID}})
        .Warn("failed to publish CS alert to the queue");
  }
}

Analyzer::csGauges& Analyzer::gaugesOf(const monitor::CS& cs) {
  csGauges& g = gauges[cs.ID];
  if (g.node != cs.NodeID) {
    // Another node's series; the old ones keep their last values.
    g.node = cs.NodeID;
    g.devices.clear();
  }
  return g;
}

void Analyzer::setGauge(csGauges& g, const monitor::CS& cs, std::string_view device,
                        double health) {
  for (deviceGauge& d : g.devices) {
    if (d.device != device) continue;
    if (std::bit_cast<uint64_t>(d.last) != std::bit_cast<uint64_t>(health)) {
      d.gauge->Set(health);
      d.last = health;
    }
    return;
  }
  metrics::EncodedGaugeFamily::Gauge& p =
      csHealthy->Add({cs.NodeID.String(), std::to_string(cs.ID), std::string(device)});
  p.Set(health);
  g.devices.push_back(deviceGauge{std::string(device), &p, health});
}

}  // namespace diskmon::analyzer
