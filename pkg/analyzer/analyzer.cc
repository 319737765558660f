#include "pkg/analyzer/analyzer.h"

#include <bit>
#include <cassert>
#include <chrono>

#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::analyzer {
namespace {

// Device names are a few bytes: compared inline rather than through a
// library call.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One combined health per device of a record, with the device's entry in
// the Analyzer's gauges and the checkers that judged and noted it on this
// record. Records hold few devices, so a flat list beats a hash map.
struct tableEntry {
  std::string device;
  double health = 1;
  size_t state = 0;     // index in the csGauges' devices
  uint16_t slot = 0;    // the device's index in the explanation's Builder
  uint32_t judged = 0;  // bit i: checker i judged the device on some input
  uint32_t noted = 0;   // bit i: checker i gave a note on the device
  bool listed = false;  // in the record's Devices list
};

class healthTable {
 public:
  explicit healthTable(size_t n) { entries_.reserve(n); }

  // The entry of device, made at 1 when absent (with its state and slot
  // from newEntry(device, index of the entry)): a device outside the
  // record's Devices list starts like the listed ones.
  template <class F>
  tableEntry& at(std::string_view device, F newEntry) {
    if (tableEntry* e = find(device)) return *e;
    tableEntry& e = entries_.emplace_back();
    e.device = device;
    newEntry(e, entries_.size() - 1);
    return e;
  }

  tableEntry* find(std::string_view device) {
    // Checkers give a record's devices in the same order: the entry after
    // the last one found is mostly the one asked for.
    const size_t n = entries_.size();
    for (size_t k = 0, i = next_; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
      if (sameName(entries_[i].device, device)) {
        next_ = i + 1 == n ? 0 : i + 1;
        return &entries_[i];
      }
    }
    return nullptr;
  }

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<tableEntry> entries_;
  size_t next_ = 0;  // where find looks first
};

double unixSeconds(const log::Timestamp& t) {
  return std::chrono::duration<double>(t.instant.time_since_epoch()).count();
}

// The most checkers whose judgements of a device are remembered.
constexpr size_t kMaxRemembered = 32;

}  // namespace

Analyzer::Analyzer(log::Logger log, std::shared_ptr<watch::Watcher> csWatcher,
                   metrics::EncodedGaugeFamily* csHealthy, std::shared_ptr<const Rules> rules,
                   std::shared_ptr<AlertMetrics> alertMetrics,
                   std::optional<explain::InputFamilies> inputs)
    : log(std::move(log)),
      queue(watch::NewQueue()),
      csWatcher(std::move(csWatcher)),
      csHealthy(csHealthy),
      alertMetrics(std::move(alertMetrics)),
      inputFamilies(inputs),
      explanations(std::make_shared<explain::Holder>()),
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
                                      std::shared_ptr<watch::Watcher> csWatcher,
                                      std::optional<explain::InputFamilies> inputs) {
  auto family = metrics::NewEncodedGaugeFamily(
      reg, std::string(kHealthMetric), std::string(kHealthHelp), {"node", "csid", "device"});
  if (!family) return Fail(Wrap(family.error(), "metrics.Registerer.Register"));
  auto alertMetrics = std::make_shared<AlertMetrics>();
  if (Error err = reg.Register(alertMetrics)) return Fail(Wrap(err, "metrics.Registerer.Register"));
  Result<std::shared_ptr<const Rules>> rules = ReadRules(log, configPath);
  if (!rules) return Fail(rules.error());
  return std::make_unique<Analyzer>(std::move(log), std::move(csWatcher), *family,
                                    std::move(*rules), std::move(alertMetrics), inputs);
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
    out.push_back(
        checker{std::move(c.checker), log.WithField("checker", c.name), explain::Name(c.name)});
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
    publishExplanations();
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
  publishExplanations();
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
  csGauges& g = gaugesOf(cs);
  builder.Start(cs.ID, cs.NodeID, cs.LastScrape);
  auto newEntry = [this, &g](tableEntry& e, size_t index) {
    e.state = deviceOf(g, e.device, index);
    e.slot = builder.AddDevice(e.device);
  };
  healthTable table(cs.Devices.size());
  for (const std::string& device : cs.Devices) table.at(device, newEntry).listed = true;
  const CheckEnv noting{env.rules, env.alerts, &notes};

  std::vector<DeviceAlert> collected;
  std::vector<AlertCondition> conditions;
  std::string msg;  // the text of a per-device record, made without a format string
  for (size_t i = 0; i < checkers.size(); ++i) {
    const checker& c = checkers[i];
    notes.Clear();
    CheckResult r = c.check->Check(ctx, c.log, noting, cs);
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
      table.at(dh.Device, newEntry).health *= h;
    }
    // The checker's explanation of each device that has a health.
    const uint32_t bit = i < kMaxRemembered ? uint32_t{1} << i : 0;
    for (const DeviceNote& n : notes.Devices()) {
      tableEntry* e = table.find(n.Device);
      if (e == nullptr) continue;  // noted, but without a health from anyone
      const bool onInput = n.Health.has_value() && n.InputCount > 0;
      const bool lost = !onInput && (g.devices[e->state].judged & bit) != 0;
      if (onInput) e->judged |= bit;
      e->noted |= bit;
      builder.AddNotedAt(e->slot, c.name, n.Health, n.FirstInput, n.InputCount, n.FirstMissing,
                         n.MissingCount, lost);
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

  for (tableEntry& e : table) {
    deviceGauge& d = g.devices[e.state];
    // Checkers that judged the device before and not on this record.
    const uint32_t lost = d.judged & ~e.judged;
    // Those that said nothing about it are listed as lost too.
    for (uint32_t silent = lost & ~e.noted; silent != 0; silent &= silent - 1) {
      const size_t i = static_cast<size_t>(std::countr_zero(silent));
      if (i < checkers.size()) builder.AddAt(e.slot, checkers[i].name, std::nullopt, {}, {}, true);
    }
    d.judged |= e.judged;
    setGauges(d, cs, e.health, e.listed, std::popcount(lost));
    builder.SetHealthAt(e.slot, e.health);
  }
  explained.push_back(builder.Finish());

  for (DeviceAlert& a : collected) {
    auto alert = std::make_shared<Alert>();
    const tableEntry* entry = table.find(a.Device);
    static_cast<DeviceAlert&>(*alert) = std::move(a);
    alert->CS = record;
    alert->Health = entry ? entry->health : 0;
    alerts.push_back(events::Event::Make(std::shared_ptr<const Alert>(std::move(alert))));
  }
}

void Analyzer::publishExplanations() {
  if (explained.empty()) return;
  explanations->Update(std::move(explained));
  explained.clear();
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

size_t Analyzer::deviceOf(csGauges& g, std::string_view device, size_t hint) {
  // A CS lists its devices in the same order from record to record.
  if (hint < g.devices.size() && sameName(g.devices[hint].device, device)) return hint;
  for (size_t i = 0; i < g.devices.size(); ++i) {
    if (sameName(g.devices[i].device, device)) return i;
  }
  g.devices.push_back(deviceGauge{std::string(device), nullptr, 0});
  return g.devices.size() - 1;
}

void Analyzer::setGauges(deviceGauge& d, const monitor::CS& cs, double health, bool listed,
                         double lost) {
  auto labels = [&] {
    return std::vector<std::string>{cs.NodeID.String(), std::to_string(cs.ID), d.device};
  };
  if (d.gauge == nullptr) {
    d.gauge = &csHealthy->Add(labels());
    d.gauge->Set(health);
    d.last = health;
  } else if (std::bit_cast<uint64_t>(d.last) != std::bit_cast<uint64_t>(health)) {
    d.gauge->Set(health);
    d.last = health;
  }
  // A device outside the Devices list keeps its last values: how long ago
  // it was listed, and what it lacked then.
  if (!listed || !inputFamilies) return;
  if (d.lost == nullptr) {
    d.lost = &inputFamilies->checksLost->Add(labels());
    d.updated = &inputFamilies->healthUpdated->Add(labels());
    d.lost->Set(lost);
    d.lastLost = lost;
  } else if (d.lastLost != lost) {
    d.lost->Set(lost);
    d.lastLost = lost;
  }
  d.updated->Set(unixSeconds(cs.LastScrape));
}

}  // namespace diskmon::analyzer
