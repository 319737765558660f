#include "pkg/monitor/querier.h"

#include <charconv>
#include <system_error>

#include "pkg/platform/registry/registry.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::monitor {
namespace {

registry::NamedRegistry<Querier>& queriers() {
  static auto* r = new registry::NamedRegistry<Querier>("querier");  // lives as long as the process
  return *r;
}

}  // namespace

Error RegisterQuerier(std::string name, std::shared_ptr<Querier> querier) {
  return queriers().Register(std::move(name), std::move(querier));
}

std::vector<namedQuerier> RegisteredQueriers() { return queriers().Entries<namedQuerier>(); }

std::string_view deviceLabel(const promext::Sample& s) { return s.Get("device"); }

std::string_view diskLabel(const promext::Sample& s) {
  std::string_view disk = s.Get("disk");
  if (disk.starts_with("/dev/")) disk.remove_prefix(5);
  return disk;
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, 10);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("parsing {}: value out of range", strconv::Quote(text)));
  }
  // from_chars takes a leading '-' but would also take "+-1" after the '+'.
  if (ec != std::errc() || ptr != end || digits.empty() ||
      (digits.data() != text.data() && digits.front() == '-')) {
    return Fail(Errorf("parsing {}: invalid syntax", strconv::Quote(text)));
  }
  return v;
}

namespace {

// The labels a sample is routed by, found in one walk over its labels
// (the first of each name, as Sample::Find finds it).
struct routeLabels {
  const promext::Label* csid = nullptr;
  const promext::Label* node = nullptr;
  const promext::Label* device = nullptr;
  const promext::Label* disk = nullptr;

  explicit routeLabels(const promext::Sample& s) {
    for (uint32_t i = 0; i < s.labelCount; ++i) {
      const promext::Label& l = s.labels[i];
      const std::string_view n = l.name;
      if (n.size() == 4) {
        if (n == "csid") {
          if (csid == nullptr) csid = &l;
        } else if (n == "node") {
          if (node == nullptr) node = &l;
        } else if (n == "disk") {
          if (disk == nullptr) disk = &l;
        }
      } else if (n.size() == 6 && n == "device") {
        if (device == nullptr) device = &l;
      }
    }
  }

  static std::string_view value(const promext::Label* l) {
    return l != nullptr ? l->value : std::string_view();
  }

  // The device the rule names: the two rules of the table read the labels
  // found here, any other rule the sample.
  std::string_view Device(DeviceRule rule, const promext::Sample& s) const {
    if (rule == deviceLabel) return value(device);
    if (rule == diskLabel) {
      std::string_view d = value(disk);
      if (d.starts_with("/dev/")) d.remove_prefix(5);
      return d;
    }
    return rule(s);
  }
};

// Runs query and routes each sample of the answer: byID(csid, device,
// sample) for a sample with a "csid" label (device empty without a device
// rule), byDisk(node, device, sample) for one without when deviceRule names
// its device. Logs what it skips.
template <class ByID, class ByDisk>
void routeAnswer(const Context& ctx, const log::Logger& log, promext::API& prom,
                 std::string_view query, DeviceRule deviceRule, ByID&& byID, ByDisk&& byDisk) {
  Result<promext::QueryResult> res = prom.Query(ctx, query);
  if (!res) {
    log.WithError(res.error()).Warn("failed to query Prometheus");
    return;
  }
  if (res->type != promext::ValueType::kVector) {
    log.Warnf("unexpected Prometheus query {} result, expected {}, got {}", strconv::Quote(query),
              strconv::Quote("vector"), strconv::Quote(promext::TypeName(res->type)));
    return;
  }

  for (const promext::Sample& s : res->vector) {
    const routeLabels labels(s);
    if (labels.csid != nullptr) {
      const std::string_view label = labels.csid->value;
      Result<int64_t> csid = parseInt64(label);
      if (!csid) {
        log.WithError(csid.error()).Warnf("failed to parse 'csid' value {}", strconv::Quote(label));
        continue;
      }
      // A device metric is stored under the device its rule names; with no
      // name the record would gain a disk that does not exist.
      std::string_view device;
      if (deviceRule != nullptr) {
        device = labels.Device(deviceRule, s);
        if (device.empty()) {
          log.WithField("csid", *csid).Warn("sample names no device, dropped");
          continue;
        }
      }
      byID(*csid, device, s);
      continue;
    }
    const std::string_view label = routeLabels::value(labels.node);
    Result<uuid::UUID> node = uuid::Parse(label);
    if (!node) {
      log.WithError(node.error()).Warnf("failed to parse 'node' value {}", strconv::Quote(label));
      continue;
    }
    if (deviceRule == nullptr) continue;
    // Without a device name the sample names no disk; the update callback
    // would take it for a CS id route.
    const std::string_view device = labels.Device(deviceRule, s);
    if (device.empty()) continue;
    byDisk(*node, device, s);
  }
}

}  // namespace

void queryPrometheusMetric(const Context& ctx, const log::Logger& log, promext::API& prom,
                           std::string_view query, DeviceRule deviceRule, const UpdateFn& update,
                           const StoreRule& store) {
  // The store step refers to the sample being routed; one reference keeps
  // the callable small enough for std::function to hold without allocating.
  struct Step {
    const promext::Sample* sample;
    const StoreRule* store;
    const log::Logger* log;
  } step{nullptr, &store, &log};
  const StoreFn storeStep = [&step](CS& cs) {
    if (Error err = (*step.store)(cs, *step.sample)) {
      step.log->WithField("csid", cs.ID).Debug(err.Text());
    }
  };
  routeAnswer(
      ctx, log, prom, query, deviceRule,
      [&](int64_t csid, std::string_view, const promext::Sample& s) {
        step.sample = &s;
        update(csid, uuid::UUID{}, std::string_view(), storeStep);
      },
      [&](const uuid::UUID& node, std::string_view device, const promext::Sample& s) {
        step.sample = &s;
        update(0, node, device, storeStep);
      });
}

void queryPrometheusColumn(const Context& ctx, const log::Logger& log, promext::API& prom,
                           std::string_view query, DeviceRule deviceRule, const ScrapeSlots& slots,
                           Column& out, bool traceAdds) {
  const bool tracing = traceAdds && log.IsLevelEnabled(log::Level::kTrace);
  const auto trace = [&](uint32_t cs, const promext::Sample& s) {
    const CS& rec = slots.Record(cs);
    log.Tracef("add to CS {} node {} {}", rec.ID, rec.NodeName, s.Get("device"));
  };
  const auto refused = [&](uint32_t cs, std::string_view device) {
    log.WithField("csid", slots.Record(cs).ID)
        .Debug(DeviceMetricExists(out.name->key, device).Text());
  };
  // A device metric of disk slot d of CS slot cs.
  const auto addDevice = [&](uint32_t cs, uint32_t d, std::string_view device,
                             const promext::Sample& s) {
    if (tracing) trace(cs, s);
    const bool added =
        d != ScrapeSlots::kNone ? out.AddDevice(d, s.value) : out.AddExtra(cs, device, s.value);
    if (!added) refused(cs, device);
  };
  // Stores s for the record in slot cs; disk() gives the device's disk slot.
  const auto store = [&](uint32_t cs, auto disk, std::string_view device,
                         const promext::Sample& s) {
    switch (out.kind) {
      case Column::Kind::kCSNumber:
        out.SetNumber(cs, s.value);
        return;
      case Column::Kind::kCSText:
        out.SetText(cs, s.Get("status"));
        return;
      case Column::Kind::kDevice:
        addDevice(cs, disk(), device, s);
        return;
    }
  };
  routeAnswer(
      ctx, log, prom, query, deviceRule,
      [&](int64_t csid, std::string_view device, const promext::Sample& s) {
        const uint32_t cs = slots.ByID(csid);
        if (cs == ScrapeSlots::kNone) return;
        const auto disk = [&] { return slots.DiskOf(cs, device); };
        store(cs, disk, device, s);
      },
      [&](const uuid::UUID& node, std::string_view device, const promext::Sample& s) {
        const uint32_t d = slots.ByDisk(node, device);
        if (d == ScrapeSlots::kNone) return;
        const auto disk = [d] { return d; };
        store(slots.CSOf(d), disk, device, s);
      });
}

}  // namespace diskmon::monitor
