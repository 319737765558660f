// The nineteen metric queriers. Each row keeps its registered name, which is
// also the metric key its values are stored under.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "pkg/monitor/querier.h"

namespace diskmon::monitor {
namespace {

// The window of the averaged queries, in minutes.
constexpr int kAverageWindowMinutes = 15;

// Selects three things that must agree: the store rule built by storeRule, the kind returned by
// ColumnKind, and the kind of name interned by internedName. Both switches end in the kDevice
// behaviour, so a new enumerator without a case of its own would be treated as a device metric.
enum class Store {
  kCSNumber,  // Metrics[key] = the sample's value
  kCSText,    // Metrics[key] = the sample's "status" label
  kDevice,    // AddDeviceMetric(key, ..., device, the sample's value)
};

// The table in rows() fills this struct by position, so the order of the fields matters there. A
// row that stops early takes the defaults: cs_status ends at its description and so is untraced,
// paced kEveryScrape and without a recorded series.
struct Row {
  std::string_view name;
  // Owns its text, unlike the views around it, because windowed builds some queries at run time.
  std::string query;
  Store store;
  // Null in the two CS rows, whose store rules never call it. A kDevice row must have one, since
  // its store rule calls it without a check.
  DeviceRule deviceRule;
  std::string_view description;
  // Log every add at trace level.
  bool traceAdds = false;
  // The three rows marked kSlowWhenRecorded are the same three that name a recorded series; the
  // two fields are set separately, so keep them in step.
  Pace pace = Pace::kEveryScrape;
  // The recorded series standing for query, or empty.
  std::string_view recorded = {};
};

// The recording rules' averages (dravik-disks-monitor.recording.yml).
constexpr std::string_view kRecordedOpTime = "csid:csd_io_op_time_seconds:avg15m";
// The avg15m suffix is spelled out rather than built from kAverageWindowMinutes, so changing the
// window means changing these names too.
constexpr std::string_view kRecordedReadTime = "node_device:node_disk_read_time_seconds:avg15m";
constexpr std::string_view kRecordedWriteTime = "node_device:node_disk_write_time_seconds:avg15m";

// Puts the window into the query's {} placeholder: "[{}m:]" becomes "[15m:]". Any other brace
// would be read as a format field too, so a query with a label selector such as {value="raw"} has
// to stay out of here or double its braces.
std::string windowed(std::string_view query) {
  return fmt::format(fmt::runtime(query), kAverageWindowMinutes);
}

const std::vector<Row>& rows() {
  // Built on the first call and never freed. Queriers and their store rules keep references to the
  // rows, so the vector must not be changed once it is built.
  static const std::vector<Row>* table = new std::vector<Row>{
      {"cs_op_time", windowed("avg_over_time(csd_io_op_time_seconds[{}m:])"), Store::kCSNumber,
       nullptr, "The mean time per IO request", false, Pace::kSlowWhenRecorded, kRecordedOpTime},
      {"cs_status", "master:mdsd_cs_status == 1", Store::kCSText, nullptr,
       "Status of the CS as seen by master MDS"},
      {"disk_health", "diskmon_cs_disk_health", Store::kDevice, deviceLabel,
       "Confidence of whether or not we sure the disk is healthy", true},
      {"disk_read_time",
       windowed("avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n"
                "\t\tinstance_device:node_disk_reads_completed:rate5m>0)[{}m:])"),
       Store::kDevice, deviceLabel, "The mean time per disk read request", false,
       Pace::kSlowWhenRecorded, kRecordedReadTime},
      {"disk_write_time",
       windowed("avg_over_time((instance_device:node_disk_write_time_seconds:rate5m /\n"
                "\t\t\t\tinstance_device:node_disk_writes_completed:rate5m>0)[{}m:])"),
       Store::kDevice, deviceLabel, "The mean time per disk write request", false,
       Pace::kSlowWhenRecorded, kRecordedWriteTime},
      {"scsi_failures", "sum(kernel_scsi_failures_total) without (err)", Store::kDevice,
       deviceLabel, "Total number of SCSI failures reported by the kernel", false, Pace::kSlow},
      {"smart_command_timeout", R"(smart_command_timeout{value="raw"})", Store::kDevice, diskLabel,
       "Total number of aborted operations due to timeout (188)", false, Pace::kSlow},
      {"smart_device_enabled", "smart_device_smart_enabled", Store::kDevice, diskLabel,
       "SMART disk enabled", false, Pace::kSlow},
      {"smart_device_healthy", "smart_device_smart_healthy", Store::kDevice, diskLabel,
       "SMART disk healthy", false, Pace::kSlow},
      {"smart_media_wearout_indicator", R"(smart_media_wearout_indicator{value="normalized"})",
       Store::kDevice, diskLabel, "Media Wearout Indicator for SSD (233)", false, Pace::kSlow},
      {"smart_nvme_intel_wear_leveling", R"(smart_nvme_intel_wear_leveling{type="normalized"})",
       Store::kDevice, diskLabel, "Media Wearout Indicator for Intel NVME (233)", false,
       Pace::kSlow},
      {"smart_offline_uncorrectable", R"(smart_offline_uncorrectable{value="raw"})", Store::kDevice,
       diskLabel, "Total number of uncorrectable errors when reading/writing a sector (198)", false,
       Pace::kSlow},
      {"smart_current_pending_sector", R"(smart_current_pending_sector{value="raw"})",
       Store::kDevice, diskLabel, "Total number of unstable sectors (197)", false, Pace::kSlow},
      {"smart_reallocated_sector_ct", R"(smart_reallocated_sector_ct{value="raw"})", Store::kDevice,
       diskLabel, "Total number of reallocated disk sectors (05)", false, Pace::kSlow},
      {"smart_reported_uncorrect", R"(smart_reported_uncorrect{value="raw"})", Store::kDevice,
       diskLabel, "Total number of errors that could not be recovered using hardware ECC (187)",
       false, Pace::kSlow},
      {"smart_scsi_read_errors_uncorrected", "smart_scsi_read_errors_uncorrected", Store::kDevice,
       diskLabel, "Total number of uncorrectable errors when reading a sector", false, Pace::kSlow},
      {"smart_scsi_reallocated_sector_ct", "smart_scsi_reallocated_sector_ct", Store::kDevice,
       diskLabel, "Total number of reallocated disk sectors", false, Pace::kSlow},
      {"smart_scsi_verify_errors_uncorrected", "smart_scsi_verify_errors_uncorrected",
       Store::kDevice, diskLabel, "Total number of uncorrectable errors when verifying a sector",
       false, Pace::kSlow},
      {"smart_scsi_write_errors_uncorrected", "smart_scsi_write_errors_uncorrected", Store::kDevice,
       diskLabel, "Total number of uncorrectable errors when writing a sector", false, Pace::kSlow},
  };
  return *table;
}

// The querier of one table row.
class rowQuerier final : public ColumnQuerier {
 public:
  explicit rowQuerier(const Row& row) : row_(row), name_(internedName(row)), store_(storeRule()) {}

  // Stores sample by sample through store_, and sends the row's full query even when a recorded
  // series exists; only QueryColumn can choose the recorded one.
  void Query(const Context& ctx, const log::Logger& log, promext::API& prom,
             const UpdateFn& update) override {
    if (!row_.traceAdds) {
      queryPrometheusMetric(ctx, log, prom, row_.query, row_.deviceRule, update, store_);
      return;
    }
    // Wraps store_ so that the line is logged before the add, which means a failing add is logged
    // as well. It holds log by reference and must not outlive this call.
    const StoreRule tracing = [this, &log](CS& cs, const promext::Sample& s) {
      log.Tracef("add to CS {} node {} {}", cs.ID, cs.NodeName, s.Get("device"));
      return store_(cs, s);
    };
    queryPrometheusMetric(ctx, log, prom, row_.query, row_.deviceRule, update, tracing);
  }

  void QueryColumn(const Context& ctx, const log::Logger& log, promext::API& prom,
                   const ScrapeSlots& slots, Column& out, QueryForm form) override {
    // A row without a recorded series falls back to its query: asked for kRecorded, cs_op_time
    // sends csid:csd_io_op_time_seconds:avg15m, while scsi_failures still sends its sum.
    const std::string_view query =
        form == QueryForm::kRecorded && !row_.recorded.empty() ? row_.recorded : row_.query;
    queryPrometheusColumn(ctx, log, prom, query, row_.deviceRule, slots, out, row_.traceAdds);
  }
  std::string_view RecordedSeries() const override { return row_.recorded; }
  Pace QueryPace() const override { return row_.pace; }

  Column::Kind ColumnKind() const override {
    switch (row_.store) {
      case Store::kCSNumber:
        return Column::Kind::kCSNumber;
      case Store::kCSText:
        return Column::Kind::kCSText;
      case Store::kDevice:
        break;
    }
    return Column::Kind::kDevice;
  }
  const metrics_internal::Name* ColumnName() const override { return name_; }

 private:
  // The row's key and description, interned once here rather than looked
  // up for every sample.
  static const metrics_internal::Name* internedName(const Row& row) {
    // The string kind goes with SetText in storeRule; numbers and device values both use the
    // single-value kind.
    return metrics_internal::Intern(row.name, row.description,
                                    row.store == Store::kCSText
                                        ? metrics_internal::Kind::kString
                                        : metrics_internal::Kind::kSingleValue);
  }

  StoreRule storeRule() const {
    // Local copies let the lambdas capture the name pointer and the table row instead of this, so
    // a rule does not depend on the querier's address.
    const metrics_internal::Name* name = name_;
    const Row& row = row_;
    switch (row.store) {
      case Store::kCSNumber:
        return [name](CS& cs, const promext::Sample& s) {
          cs.Metrics.Set(name, s.value);
          return Error();
        };
      case Store::kCSText:
        // The sample's value is ignored: the query's "== 1" has already dropped the series with
        // other values, leaving the status in the label.
        return [name](CS& cs, const promext::Sample& s) {
          cs.Metrics.SetText(name, s.Get("status"));
          return Error();
        };
      case Store::kDevice:
        break;
    }
    return [&row, name](CS& cs, const promext::Sample& s) {
      // The one rule that can fail; the error from AddDeviceMetric goes back to whoever runs the
      // rule.
      return cs.AddDeviceMetric(name, row.deviceRule(s), s.value);
    };
  }

  // Members are initialised in this order, whatever the constructor's list says: internedName
  // reads the row, and storeRule reads both row_ and name_, so store_ must stay last.
  const Row& row_;
  const metrics_internal::Name* const name_;
  const StoreRule store_;
};

}  // namespace

// Registers in table order and stops at the first error, without undoing the rows registered
// before it.
Error RegisterQueriers() {
  for (const Row& row : rows()) {
    if (Error err = RegisterQuerier(std::string(row.name), std::make_shared<rowQuerier>(row))) {
      return err;
    }
  }
  return {};
}

}  // namespace diskmon::monitor
