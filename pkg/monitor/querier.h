// Metric queriers: each fetches one metric from Prometheus with one instant
// query and writes every sample into the CS record it belongs to.
//
// Queriers live in a process-wide registry, keyed by name, which is filled
// while the program starts, before any task runs, and only read afterwards:
//
//   if (Error err = monitor::RegisterQueriers()) return err;  // the nineteen
//
// A scrape runs every registered querier once, giving it an update callback
// that finds the record for a sample and runs a store step on it under the
// record's lock:
//
//   update(csid, node, device, [&](CS& cs) { cs.Metrics.Set(...); });
//
// With a non-empty device the record is found by (node, device) among the
// disks discovered in this scrape, otherwise by csid; a sample that matches
// no record is dropped.
//
// The built-in queriers are also ColumnQueriers: a scrape has them store
// into columns of its own (columns.h) with the same routing, and merges the
// columns into the records once every querier is done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/monitor/columns.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/uuid/uuid.h"
#include "pkg/promext/api.h"

namespace diskmon::monitor {

// Writes one value into the record the update callback found.
using StoreFn = std::function<void(CS&)>;

// The update callback a scrape gives to its queriers (see above). Safe to
// call from several queriers at once.
using UpdateFn = std::function<void(int64_t csid, const uuid::UUID& node, std::string_view device,
                                    const StoreFn& store)>;

class Querier {
 public:
  virtual ~Querier() = default;
  // Runs the query and hands every sample to update. ctx is the scrape's
  // context; log already carries the field "querier" with the registered
  // name. Failures are logged, never returned.
  virtual void Query(const Context& ctx, const log::Logger& log, promext::API& prom,
                     const UpdateFn& update) = 0;
};

// A function that is a Querier.
class QuerierFn final : public Querier {
 public:
  using Fn =
      std::function<void(const Context&, const log::Logger&, promext::API&, const UpdateFn&)>;
  explicit QuerierFn(Fn f) : f_(std::move(f)) {}
  void Query(const Context& ctx, const log::Logger& log, promext::API& prom,
             const UpdateFn& update) override {
    f_(ctx, log, prom, update);
  }

 private:
  Fn f_;
};

// Which text a ColumnQuerier sends.
enum class QueryForm : uint8_t {
  kOriginal,  // its own query
  // The name of its recorded series (RecordedSeries) when it has one, else
  // its own query.
  kRecorded,
};

// How often a ColumnQuerier's values are worth asking for, when the scrape
// is told to ask for slowly changing values less often.
enum class Pace : uint8_t {
  kEveryScrape,
  kSlow,  // values that change on the scale of minutes
  // kSlow when it sends its recorded series, kEveryScrape otherwise.
  kSlowWhenRecorded,
};

// A querier that can also store its samples into a column of the scrape
// (columns.h) instead of through the update callback, with the same
// routing and the same logs. The built-in queriers are such queriers.
class ColumnQuerier : public Querier {
 public:
  // Runs the query in the given form and stores every sample it routes
  // into out, which the caller made empty for these slots with Reset.
  virtual void QueryColumn(const Context& ctx, const log::Logger& log, promext::API& prom,
                           const ScrapeSlots& slots, Column& out, QueryForm form) = 0;
  // The series a recording rule keeps with what this querier's own query
  // computes (deploy/prometheus/dravik-disks-monitor.recording.yml), with
  // the labels it routes by; empty when there is none.
  virtual std::string_view RecordedSeries() const { return {}; }
  virtual Pace QueryPace() const { return Pace::kEveryScrape; }
  // The column kind and interned name of this querier's values.
  virtual Column::Kind ColumnKind() const = 0;
  virtual const metrics_internal::Name* ColumnName() const = 0;
};

// One registry entry.
struct namedQuerier {
  std::string name;
  std::shared_ptr<Querier> querier;
};

// Adds a querier to the registry. A name that is already registered is
// refused with `querier "<name>" is already registered`; start-up must stop
// on that error.
Error RegisterQuerier(std::string name, std::shared_ptr<Querier> querier);

// Registers the nineteen metric queriers, each under its metric key;
// the first registration error, if any.
Error RegisterQueriers();

// The registry's entries, in no particular order.
std::vector<namedQuerier> RegisteredQueriers();

// The device name of a sample, or an empty text.
using DeviceRule = std::string_view (*)(const promext::Sample& s);
// The "device" label as it is.
std::string_view deviceLabel(const promext::Sample& s);
// The "disk" label without a leading "/dev/".
std::string_view diskLabel(const promext::Sample& s);

// Writes the value of sample s into cs. An error (a refused device metric) is
// logged at debug level by queryPrometheusMetric and costs only that value.
using StoreRule = std::function<Error(CS& cs, const promext::Sample& s)>;

// The body of every querier: runs query as an instant query and routes each
// sample of the answer. A sample with a "csid" label goes to update by that
// id; otherwise its "node" label is parsed as a UUID and, when deviceRule is
// set, the sample goes to update by (node, device). Query failures, answers
// that are not vectors and unparsable labels are logged at warning level.
void queryPrometheusMetric(const Context& ctx, const log::Logger& log, promext::API& prom,
                           std::string_view query, DeviceRule deviceRule, const UpdateFn& update,
                           const StoreRule& store);

// queryPrometheusMetric storing into a column instead of through an update
// callback: the same query, routing and warnings. A CS metric replaces the
// slot's earlier value; a device metric for a disk that already holds one
// is refused and logged at debug level ("metric <key> is already exists for
// device <device>", field "csid"); with traceAdds every device metric that
// finds its record is logged at trace level ("add to CS <id> node <name>
// <device label>").
void queryPrometheusColumn(const Context& ctx, const log::Logger& log, promext::API& prom,
                           std::string_view query, DeviceRule deviceRule, const ScrapeSlots& slots,
                           Column& out, bool traceAdds);

// A decimal 64-bit integer with an optional sign; errors like
// `parsing "12a": invalid syntax` and `parsing "…": value out of range`.
Result<int64_t> parseInt64(std::string_view text);

}  // namespace diskmon::monitor
