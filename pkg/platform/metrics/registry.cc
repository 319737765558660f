/*
 * Keeps registered collectables and turns them into one ordered, checked set of metric families.
 * Register collects once to learn the names, then claims them under the lock. Gather collects from
 * a copy of the entries, merges families by name and sorts the result. GatherText does the same
 * but takes finished text from collectors that offer it, and falls back to Gather when a name
 * comes by both routes.
 */
#include "pkg/platform/metrics/registry.h"

#include <fmt/format.h>
#include <prometheus/check_names.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "pkg/platform/metrics/collector.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics {
namespace {

// Collects c; a collectable that throws counts as failed.
Result<std::vector<prometheus::MetricFamily>> collect(const prometheus::Collectable& c) {
  // Callers get an ordinary error instead of an exception passing through them; exceptions not
  // derived from std::exception still do pass.
  try {
    return c.Collect();
  } catch (const std::exception& e) {
    return Fail(Errorf("collecting metrics failed: {}", e.what()));
  }
}

// Every family name that c may expose, or an error when one of them is not a
// valid metric name.
Result<std::set<std::string>> exposedNames(const prometheus::Collectable& c) {
  auto collected = collect(c);
  if (!collected) return Fail(collected.error());
  std::set<std::string> names;
  // Describe adds names that have no metrics yet. A plain Collectable is known only by the
  // families it returns at this moment.
  if (const auto* col = dynamic_cast<const Collector*>(&c)) {
    for (std::string& n : col->Describe()) names.insert(std::move(n));
  }
  for (const prometheus::MetricFamily& f : *collected) names.insert(f.name);
  for (const std::string& n : names) {
    if (!prometheus::CheckMetricName(n))
      return Fail(Errorf("invalid metric name {}", strconv::Quote(n)));
  }
  return names;
}

std::string labelText(const std::vector<prometheus::ClientMetric::Label>& labels) {
  std::string out = "{";
  for (const auto& l : labels) {
    // More than the opening brace means a label is already written, so a comma is due. Without
    // labels the result is {}.
    if (out.size() > 1) out += ",";
    out += fmt::format("{}={}", l.name, strconv::Quote(l.value));
  }
  return out + "}";
}

// Label values in order, then names: metrics of one family normally have the
// same label names, so this orders them by their values.
bool metricLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  const auto& la = a.label;
  const auto& lb = b.label;
  for (size_t i = 0; i < la.size() && i < lb.size(); ++i) {
    // Values compare as text, so 10 sorts before 2.
    if (la[i].value != lb[i].value) return la[i].value < lb[i].value;
  }
  if (la.size() != lb.size()) return la.size() < lb.size();
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i].name != lb[i].name) return la[i].name < lb[i].name;
  }
  return a.timestamp_ms < b.timestamp_ms;
}

// Sorts the labels of m by name and checks them.
Error normalizeLabels(const std::string& family, prometheus::ClientMetric& m) {
  // Sorting makes the same labels given in another order compare equal in sorted(), and puts
  // repeated names side by side for the check below.
  std::stable_sort(m.label.begin(), m.label.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 0; i < m.label.size(); ++i) {
    const std::string& name = m.label[i].name;
    if (!prometheus::CheckLabelName(name)) {
      return Errorf("collected metric {} has invalid label name {}", strconv::Quote(family),
                    strconv::Quote(name));
    }
    if (i > 0 && m.label[i - 1].name == name) {
      return Errorf("collected metric {} has label name {} more than once", strconv::Quote(family),
                    strconv::Quote(name));
    }
  }
  return {};
}

// Adds f to the families gathered so far, merging it with one of the same
// name. A family without metrics is left out.
Error merge(std::map<std::string, prometheus::MetricFamily>& gathered, prometheus::MetricFamily f) {
  // Returns before the name, type and help checks, so an empty family cannot cause a conflict.
  if (f.metric.empty()) return {};
  if (!prometheus::CheckMetricName(f.name)) {
    return Errorf("collected metric family has invalid name {}", strconv::Quote(f.name));
  }
  for (prometheus::ClientMetric& m : f.metric) {
    if (Error err = normalizeLabels(f.name, m)) return err;
  }
  // The key is copied from f.name before f is moved into the new slot. The first family to arrive
  // sets the type and help that later ones must match.
  auto [it, inserted] = gathered.try_emplace(f.name);
  prometheus::MetricFamily& into = it->second;
  if (inserted) {
    into = std::move(f);
    return {};
  }
  if (into.type != f.type) {
    return Errorf("gathered metric family {} has type {} but should have {}", f.name,
                  MetricTypeName(f.type), MetricTypeName(into.type));
  }
  if (into.help != f.help) {
    return Errorf("gathered metric family {} has help {} but should have {}", f.name,
                  strconv::Quote(f.help), strconv::Quote(into.help));
  }
  for (prometheus::ClientMetric& m : f.metric) into.metric.push_back(std::move(m));
  return {};
}

// The gathered families in name order, their metrics sorted; fails on two
// metrics of one family with the same labels.
Result<std::vector<prometheus::MetricFamily>> sorted(
    std::map<std::string, prometheus::MetricFamily> gathered) {
  std::vector<prometheus::MetricFamily> out;
  out.reserve(gathered.size());
  for (auto& [name, f] : gathered) {
    std::stable_sort(f.metric.begin(), f.metric.end(), metricLess);
    for (size_t i = 1; i < f.metric.size(); ++i) {
      const auto& prev = f.metric[i - 1];
      const auto& cur = f.metric[i];
      // Sorting has put equal label sets next to each other, so comparing neighbours is enough.
      // Timestamps are not compared: two metrics with the same labels are refused even if their
      // times differ.
      if (prev.label == cur.label) {
        return Fail(Errorf(
            "collected metric {} {} was collected before with the same name and label values",
            strconv::Quote(name), labelText(cur.label)));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Error Registry::Register(std::shared_ptr<prometheus::Collectable> c) {
  if (!c) return Error::New("cannot register a null metrics collector");
  // Collecting may take the collectable's own locks; do it outside ours.
  auto names = exposedNames(*c);
  if (!names) return names.error();
  const void* identity = IdentityOf(*c);

  // Both checks and the insertion share one lock, so two threads cannot claim the same name.
  // Nothing is changed before the checks pass, so a refused collector leaves the registry as it
  // was.
  sync::MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    // Also catches a repeat that exposes no names and so would pass the name check.
    if (e.identity == identity) {
      return Error::New("duplicate metrics collector registration attempted");
    }
  }
  for (const std::string& n : *names) {
    if (names_.contains(n)) {
      return Errorf("a previously registered collector already exposes the metric family {}",
                    strconv::Quote(n));
    }
  }
  names_.insert(names->begin(), names->end());
  entries_.push_back(Entry{std::move(c), identity});
  return {};
}

// Hands out a copy so that collecting runs without mu_ held, and a Register call in the meantime
// does not disturb the caller's loop.
std::vector<Registry::Entry> Registry::entries() const {
  sync::MutexLock lock(mu_);
  return entries_;
}

Result<std::vector<prometheus::MetricFamily>> Registry::Gather() {
  std::map<std::string, prometheus::MetricFamily> gathered;
  for (const Entry& e : entries()) {
    auto families = collect(*e.collectable);
    if (!families) return Fail(families.error());
    for (prometheus::MetricFamily& f : *families) {
      if (Error err = merge(gathered, std::move(f))) return Fail(err);
    }
  }
  return sorted(std::move(gathered));
}

// Fills two name-ordered maps, gathered for families and ready for finished text, and then
// interleaves them. With families a, c and d and ready text b, the parts are the text of a, the
// ready b, and the text of c and d together.
Result<std::vector<TextPart>> Registry::GatherText() {
  std::map<std::string, prometheus::MetricFamily> gathered;
  std::map<std::string, std::shared_ptr<const std::string>> ready;
  for (const Entry& e : entries()) {
    if (const auto* tc = dynamic_cast<const TextCollector*>(e.collectable.get())) {
      std::vector<std::string> names = tc->Describe();
      // Text can stand in for a family only if the collector has exactly one name and that name is
      // not yet in ready. A second collector for the same name, or one that returns no text, is
      // collected as families below.
      if (names.size() == 1 && !ready.contains(names[0])) {
        if (auto text = tc->CollectText({})) {
          ready.emplace(std::move(names[0]), std::move(text));
          continue;
        }
      }
    }
    auto families = collect(*e.collectable);
    if (!families) return Fail(families.error());
    for (prometheus::MetricFamily& f : *families) {
      if (Error err = merge(gathered, std::move(f))) return Fail(err);
    }
  }
  for (const auto& [name, text] : ready) {
    if (gathered.contains(name)) {
      // A family collected from two places: merging is Gather's work.
      auto all = Gather();
      if (!all) return Fail(all.error());
      return std::vector<TextPart>{TextPart{.own = SerializeText(*all)}};
    }
  }
  auto families = sorted(std::move(gathered));
  if (!families) return Fail(families.error());

  // Both lists are in name order: merge them.
  std::vector<TextPart> parts;
  std::vector<prometheus::MetricFamily> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    parts.push_back(TextPart{.own = SerializeText(pending)});
    pending.clear();
  };
  auto next = families->begin();
  for (const auto& [name, text] : ready) {
    // Names cannot be equal here, since a name in both lists has already led to Gather.
    for (; next != families->end() && next->name < name; ++next)
      pending.push_back(std::move(*next));
    // Empty text adds no part, and skipping flush lets the families on both sides of it share one.
    if (text->empty()) continue;
    flush();
    parts.push_back(TextPart{.shared = text});
  }
  // Takes the families that sort after the last ready text, or the whole list when there is no
  // ready text.
  for (; next != families->end(); ++next) pending.push_back(std::move(*next));
  flush();
  return parts;
}

}  // namespace diskmon::metrics
