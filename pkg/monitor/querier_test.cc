/*
 * Checks the registered queriers against canned Prometheus answers: the text they send, the key
 * and description they store under, how samples find their record, and what is logged about
 * samples that are skipped. runQuerier joins the parts: it looks a querier up, runs it against a
 * FakeAPI either through Router's update callback or into a column, and returns the stored values,
 * the log and the queries seen. The storing and routing tests run both paths over the same cases,
 * so the two have to agree. The registry is filled during static initialization and shared by the
 * tests, while records and log are made afresh for each run.
 */
#include "pkg/monitor/querier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/monitor/monitortest/fake_api.h"
#include "pkg/platform/io/writer.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::monitor {
namespace {

using promext::promtest::MatrixJSON;
using promext::promtest::SampleSpec;
using promext::promtest::VectorJSON;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNode1[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kNode2[] = "00000000-0000-0000-0000-0000000000b2";
// No record of Router lives on this node, so a sample that names it finds no disk.
constexpr char kNode3[] = "00000000-0000-0000-0000-0000000000b3";

// The queriers are registered once for the whole test binary, as the
// program does at start-up.
const Error kRegistered = RegisterQueriers();

// Gives a null pointer for an unknown name, so callers check the result before they run it.
std::shared_ptr<Querier> registered(std::string_view name) {
  for (const namedQuerier& q : RegisteredQueriers()) {
    if (q.name == name) return q.querier;
  }
  return nullptr;
}

// What the scrape does with the update callback, on a fixed set of records:
// CS 1025 on node 1 with sda and sdb, CS 7 on node 2 with sdb.
class Router {
 public:
  // Both nodes have an sdb, so a lookup by device name alone could not tell CS 1025 from CS 7; the
  // node has to be part of the key.
  Router() {
    add(1025, kNode1, {"sda", "sdb"});
    add(7, kNode2, {"sdb"});
  }

  // The callback keeps a pointer to this Router, which must therefore outlive it.
  UpdateFn Update() {
    return [this](int64_t csid, const uuid::UUID& node, std::string_view device,
                  const StoreFn& store) {
      // On the node route queryPrometheusMetric passes csid 0 and a device, and the id is looked
      // up in disks_: node 1 with sdb gives 1025. On the csid route it passes an empty device, and
      // the given id is used as it is.
      if (!device.empty()) {
        auto it = disks_.find({node, std::string(device)});
        if (it == disks_.end()) return;
        csid = it->second;
      }
      auto it = records_.find(csid);
      // An unknown id, such as 99 in the routing cases, drops the sample without a log line, as an
      // unknown disk does above.
      if (it == records_.end()) return;
      store(it->second);
    };
  }

  // What a scrape does with a querier that writes a column: the same
  // records as slots, the column merged into them afterwards.
  void RunColumn(ColumnQuerier& q, const log::Logger& log, promext::API& prom) {
    ScrapeSlots slots;
    std::vector<CS*> records;
    // records is filled in step with slots.Add, so that both list the records in the same order
    // when the column is merged. The pointers stay valid because nothing is added to records_
    // meanwhile.
    for (auto& [id, cs] : records_) {
      slots.Add(cs);
      records.push_back(&cs);
    }
    // Comes after the last Add and before the column is reset for these slots and the querier
    // looks records up in them.
    slots.Seal();
    std::vector<Column> columns(1);
    columns[0].Reset(slots, q.ColumnKind(), q.ColumnName());
    // Sends the querier's own query, the same text as on the update path, so one canned answer
    // serves both paths.
    q.QueryColumn(Context::Background(), log, prom, slots, columns[0], QueryForm::kOriginal);
    MergeColumns(slots, records, columns, log);
  }

  // Every metric of the records as "<csid>[/<device>] <key><text form>",
  // sorted.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& [id, cs] : records_) {
      for (auto [key, m] : cs.Metrics) out.push_back(fmt::format("{} {}{}", id, key, m.String()));
      for (const auto& [dev, metrics] : cs.DevicesMetrics) {
        for (auto [key, m] : metrics) {
          out.push_back(fmt::format("{}/{} {}{}", id, dev, key, m.String()));
        }
      }
    }
    // Sorts as text, not by number: "1025/sdb ..." comes before "7/sdb ..." because '1' sorts
    // before '7'. Expected lists that are compared in order have to follow this.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void add(int64_t id, const char* node, std::vector<std::string> devices) {
    CS cs = newCS(id);
    cs.NodeName = fmt::format("node-{}", id);
    cs.NodeID = *uuid::Parse(node);
    cs.Devices = devices;
    // Must run while cs still holds its node id; the record is moved into the map afterwards.
    for (const std::string& d : devices) disks_[{cs.NodeID, d}] = id;
    records_.emplace(id, std::move(cs));
  }

  std::map<std::pair<uuid::UUID, std::string>, int64_t> disks_;
  std::map<int64_t, CS> records_;
};

// What one run leaves behind: the text forms from Router::Stored, the whole log, and the query
// texts the fake has received so far.
struct QuerierRun {
  std::vector<std::string> stored;
  std::string log;
  std::vector<std::string> queries;
};

// How a querier is run: through the update callback or into a column.
enum class Path { kUpdate, kColumn };
constexpr Path kPaths[] = {Path::kUpdate, Path::kColumn};

std::string pathName(Path p) { return p == Path::kUpdate ? "update callback" : "column"; }

// Runs the registered querier `name` once against prom.
QuerierRun runQuerier(std::string_view name, monitortest::FakeAPI& prom,
                      Path path = Path::kUpdate) {
  auto out = std::make_shared<io::StringWriter>();
  // The lowest level is needed here: refused device metrics are logged at debug and added ones at
  // trace level, and the routing cases look for both.
  log::Logger logger(log::Options{
      .level = log::Level::kTrace,
      .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
      .output = out,
  });
  // Fresh records for each run. With shared ones a device value stored by the update path would
  // make the column path's value a refused duplicate.
  Router router;
  std::shared_ptr<Querier> q = registered(name);
  // An EXPECT, since the ASSERT macros need a function that returns void. The run goes on after a
  // failure, which is why the pointer is tested again below.
  EXPECT_NE(q, nullptr) << name;
  // Adds the field that a scrape's logger would carry; expected lines such as "querier=cs_op_time"
  // depend on it.
  const log::Logger qlog = logger.WithField("querier", std::string(name));
  if (q != nullptr && path == Path::kUpdate) {
    q->Query(Context::Background(), qlog, prom, router.Update());
  } else if (q != nullptr) {
    // The registry hands out plain Querier pointers, so the column interface has to be asked for
    // at run time. A registered querier without it fails the test here instead of being skipped.
    auto* columnar = dynamic_cast<ColumnQuerier*>(q.get());
    EXPECT_NE(columnar, nullptr) << name;
    if (columnar != nullptr) router.RunColumn(*columnar, qlog, prom);
  }
  // The fake's list covers its whole lifetime, not just this run. A test that expects exactly one
  // query has to pass a new FakeAPI for each run.
  return QuerierRun{router.Stored(), out->Contents(), prom.Queries()};
}

TEST(RegistryTest, NineteenQueriersUnderTheirKeys) {
  // The registration ran before main, where its error could not fail a test, so it is reported
  // here first.
  ASSERT_FALSE(kRegistered) << kRegistered.Text();
  std::vector<std::string> names;
  for (const namedQuerier& q : RegisteredQueriers()) {
    names.push_back(q.name);
    EXPECT_NE(q.querier, nullptr);
  }
  EXPECT_THAT(
      names,
      ::testing::UnorderedElementsAre(
          "cs_op_time", "cs_status", "disk_health", "disk_read_time", "disk_write_time",
          "scsi_failures", "smart_command_timeout", "smart_device_enabled", "smart_device_healthy",
          "smart_media_wearout_indicator", "smart_nvme_intel_wear_leveling",
          "smart_offline_uncorrectable", "smart_current_pending_sector",
          "smart_reallocated_sector_ct", "smart_reported_uncorrect",
          "smart_scsi_read_errors_uncorrected", "smart_scsi_reallocated_sector_ct",
          "smart_scsi_verify_errors_uncorrected", "smart_scsi_write_errors_uncorrected"));
}

// Relies on the start-up registration having taken these names already. The querier offered under
// "cs_status" does nothing, and its registration must fail without replacing the real one.
TEST(RegistryTest, DuplicateNameIsRefused) {
  auto noop = std::make_shared<QuerierFn>(
      [](const Context&, const log::Logger&, promext::API&, const UpdateFn&) {});
  EXPECT_EQ(RegisterQuerier("cs_status", noop).Text(),
            "querier \"cs_status\" is already registered");
  // The text names whichever key was refused first, so just the fixed part of the message is
  // compared.
  EXPECT_THAT(RegisterQueriers().Text(), HasSubstr("is already registered"));
  EXPECT_EQ(RegisteredQueriers().size(), 19u) << "refusals leave the registry as it was";
}

TEST(QueriersTest, QueryTexts) {
  // The texts are compared byte for byte, so the line breaks and tabs inside the two rate queries
  // count. Changing a querier's text means changing it here, and also in the routing cases that
  // use it, since FakeAPI finds answers by exact text.
  const std::map<std::string, std::string> want = {
      {"cs_op_time", "avg_over_time(csd_io_op_time_seconds[15m:])"},
      {"cs_status", "master:mdsd_cs_status == 1"},
      {"disk_health", "diskmon_cs_disk_health"},
      {"disk_read_time",
       "avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n\t\t"
       "instance_device:node_disk_reads_completed:rate5m>0)[15m:])"},
      {"disk_write_time",
       "avg_over_time((instance_device:node_disk_write_time_seconds:rate5m /\n\t\t\t\t"
       "instance_device:node_disk_writes_completed:rate5m>0)[15m:])"},
      {"scsi_failures", "sum(kernel_scsi_failures_total) without (err)"},
      {"smart_command_timeout", "smart_command_timeout{value=\"raw\"}"},
      {"smart_device_enabled", "smart_device_smart_enabled"},
      {"smart_device_healthy", "smart_device_smart_healthy"},
      {"smart_media_wearout_indicator", "smart_media_wearout_indicator{value=\"normalized\"}"},
      {"smart_nvme_intel_wear_leveling", "smart_nvme_intel_wear_leveling{type=\"normalized\"}"},
      {"smart_offline_uncorrectable", "smart_offline_uncorrectable{value=\"raw\"}"},
      {"smart_current_pending_sector", "smart_current_pending_sector{value=\"raw\"}"},
      {"smart_reallocated_sector_ct", "smart_reallocated_sector_ct{value=\"raw\"}"},
      {"smart_reported_uncorrect", "smart_reported_uncorrect{value=\"raw\"}"},
      {"smart_scsi_read_errors_uncorrected", "smart_scsi_read_errors_uncorrected"},
      {"smart_scsi_reallocated_sector_ct", "smart_scsi_reallocated_sector_ct"},
      {"smart_scsi_verify_errors_uncorrected", "smart_scsi_verify_errors_uncorrected"},
      {"smart_scsi_write_errors_uncorrected", "smart_scsi_write_errors_uncorrected"},
  };
  // With equal sizes and each name of the table looked up below, a newly added querier cannot stay
  // without an expected text.
  ASSERT_EQ(RegisteredQueriers().size(), want.size());
  for (const auto& [name, query] : want) {
    // No answer is set, so the fake returns an empty vector; the text it recorded is all this test
    // needs.
    monitortest::FakeAPI prom;
    QuerierRun run = runQuerier(name, prom);
    EXPECT_THAT(run.queries, ::testing::ElementsAre(query)) << name;
  }
}

// Every querier stores its sample under its own key with its description,
// routed by its device rule.
TEST(QueriersTest, StoreUnderOwnKey) {
  struct Case {
    std::string name;
    std::vector<SampleSpec> samples;
    std::string want;
  };
  const Case cases[] = {
      {"cs_op_time",
       {{{{"csid", "7"}}, "0.25"}},
       "7 cs_op_time{The mean time per IO request} 0.250000"},
      {"cs_status",
       {{{{"csid", "7"}, {"status", "active"}}, "1"}},
       "7 cs_status{Status of the CS as seen by master MDS} active"},
      {"disk_health",
       {{{{"node", kNode2}, {"device", "sdb"}}, "0.5"}},
       "7/sdb disk_health{Confidence of whether or not we sure the disk is healthy} 0.500000"},
      {"disk_read_time",
       {{{{"node", kNode2}, {"device", "sdb"}}, "0.004"}},
       "7/sdb disk_read_time{The mean time per disk read request} 0.004000"},
      {"disk_write_time",
       {{{{"node", kNode2}, {"device", "sdb"}}, "0.006"}},
       "7/sdb disk_write_time{The mean time per disk write request} 0.006000"},
      {"scsi_failures",
       {{{{"node", kNode2}, {"device", "sdb"}}, "3"}},
       "7/sdb scsi_failures{Total number of SCSI failures reported by the kernel} 3.000000"},
      {"smart_command_timeout",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "1"}},
       "7/sdb smart_command_timeout{Total number of aborted operations due to timeout (188)} "
       "1.000000"},
      {"smart_device_enabled",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "1"}},
       "7/sdb smart_device_enabled{SMART disk enabled} 1.000000"},
      {"smart_device_healthy",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "1"}},
       "7/sdb smart_device_healthy{SMART disk healthy} 1.000000"},
      {"smart_media_wearout_indicator",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "97"}},
       "7/sdb smart_media_wearout_indicator{Media Wearout Indicator for SSD (233)} 97.000000"},
      {"smart_nvme_intel_wear_leveling",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "98"}},
       "7/sdb smart_nvme_intel_wear_leveling{Media Wearout Indicator for Intel NVME (233)} "
       "98.000000"},
      {"smart_offline_uncorrectable",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "2"}},
       "7/sdb smart_offline_uncorrectable{Total number of uncorrectable errors when "
       "reading/writing a sector (198)} 2.000000"},
      {"smart_current_pending_sector",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "4"}},
       "7/sdb smart_current_pending_sector{Total number of unstable sectors (197)} 4.000000"},
      {"smart_reallocated_sector_ct",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "5"}},
       "7/sdb smart_reallocated_sector_ct{Total number of reallocated disk sectors (05)} "
       "5.000000"},
      {"smart_reported_uncorrect",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "6"}},
       "7/sdb smart_reported_uncorrect{Total number of errors that could not be recovered "
       "using hardware ECC (187)} 6.000000"},
      {"smart_scsi_read_errors_uncorrected",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "7"}},
       "7/sdb smart_scsi_read_errors_uncorrected{Total number of uncorrectable errors when "
       "reading a sector} 7.000000"},
      {"smart_scsi_reallocated_sector_ct",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "8"}},
       "7/sdb smart_scsi_reallocated_sector_ct{Total number of reallocated disk sectors} "
       "8.000000"},
      {"smart_scsi_verify_errors_uncorrected",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "9"}},
       "7/sdb smart_scsi_verify_errors_uncorrected{Total number of uncorrectable errors when "
       "verifying a sector} 9.000000"},
      {"smart_scsi_write_errors_uncorrected",
       {{{{"node", kNode2}, {"disk", "/dev/sdb"}}, "10"}},
       "7/sdb smart_scsi_write_errors_uncorrected{Total number of uncorrectable errors when "
       "writing a sector} 10.000000"},
  };
  for (const Case& c : cases) {
    monitortest::FakeAPI prom;
    std::shared_ptr<Querier> q = registered(c.name);
    ASSERT_NE(q, nullptr) << c.name;
    // Answer whatever text the querier sends.
    runQuerier(c.name, prom);
    // This first run just learns the text, since FakeAPI needs it as the key of an answer. at(0)
    // throws if the querier sent nothing, so an empty list does not go unnoticed.
    const std::string query = prom.Queries().at(0);
    for (Path path : kPaths) {
      monitortest::FakeAPI answering;
      answering.SetAnswer(query, VectorJSON(c.samples));
      QuerierRun run = runQuerier(c.name, answering, path);
      // Exactly one stored value is allowed, so a querier that also writes under a second key or
      // to another record fails.
      EXPECT_THAT(run.stored, ::testing::ElementsAre(c.want)) << c.name << ", " << pathName(path);
      EXPECT_THAT(run.log, Not(HasSubstr("level=warning"))) << c.name << ", " << pathName(path);
    }
  }
}

// Routing and failures, per querier answer.
TEST(QueryPrometheusMetricTest, Routing) {
  // One row is one answer and what must come of it, on either path.
  struct Case {
    std::string title;
    std::string querier;
    std::string query;
    std::string body;  // empty: the query fails with "connection refused"
    // The complete list, in the sorted order of Router::Stored; empty means that nothing may be
    // stored.
    std::vector<std::string> wantStored;
    std::vector<std::string> wantLog;  // substrings of the log
  };
  const std::string opTime = "avg_over_time(csd_io_op_time_seconds[15m:])";
  const std::string healthy = "smart_device_smart_healthy";
  const std::string kHealthyDesc = "{SMART disk healthy}";
  const std::string kHealthDesc = "{Confidence of whether or not we sure the disk is healthy}";
  const Case cases[] = {
      {"the later cs_status sample wins",
       "cs_status",
       "master:mdsd_cs_status == 1",
       VectorJSON({{{{"csid", "7"}, {"status", "active"}}, "1"},
                   {{{"csid", "7"}, {"status", "ill"}}, "1"}}),
       {"7 cs_status{Status of the CS as seen by master MDS} ill"},
       {}},
      {"cs_status without a status label stores an empty text",
       "cs_status",
       "master:mdsd_cs_status == 1",
       VectorJSON({{{{"csid", "7"}}, "1"}}),
       {"7 cs_status{Status of the CS as seen by master MDS} "},
       {}},
      {"SMART disk with and without /dev/ reaches the disk of the node",
       "smart_device_healthy",
       healthy,
       VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sdb"}}, "1"},
                   {{{"node", kNode2}, {"disk", "sdb"}}, "0"}}),
       {"1025/sdb smart_device_healthy" + kHealthyDesc + " 1.000000",
        "7/sdb smart_device_healthy" + kHealthyDesc + " 0.000000"},
       {}},
      {"a csid label routes by id and ignores the node",
       "disk_health",
       "diskmon_cs_disk_health",
       VectorJSON({{{{"csid", "1025"}, {"device", "sda"}, {"node", "not-a-uuid"}}, "0.75"}}),
       {"1025/sda disk_health" + kHealthDesc + " 0.750000"},
       {"level=trace msg=\"add to CS 1025 node node-1025 sda\""}},
      {"a csid route stores under the sample's device even off the discovered list",
       "smart_device_healthy",
       healthy,
       VectorJSON({{{{"csid", "7"}, {"disk", "/dev/sdc"}}, "1"}}),
       {"7/sdc smart_device_healthy" + kHealthyDesc + " 1.000000"},
       {}},
      {"a csid route of a device metric without a device name is dropped with a warning",
       "smart_device_healthy",
       healthy,
       VectorJSON({{{{"csid", "7"}}, "1"},
                   {{{"csid", "1025"}, {"disk", "/dev/"}}, "0"},
                   {{{"csid", "7"}, {"disk", "sdb"}}, "1"}}),
       {"7/sdb smart_device_healthy" + kHealthyDesc + " 1.000000"},
       {"level=warning msg=\"sample names no device, dropped\" csid=7 "
        "querier=smart_device_healthy",
        "level=warning msg=\"sample names no device, dropped\" csid=1025 "
        "querier=smart_device_healthy"}},
      {"disk_health routed by csid without a device label is dropped with a warning",
       "disk_health",
       "diskmon_cs_disk_health",
       VectorJSON({{{{"csid", "1025"}, {"node", kNode1}}, "0.5"}}),
       {},
       {"level=warning msg=\"sample names no device, dropped\" csid=1025 querier=disk_health"}},
      {"a CS metric without csid stores nothing, valid node or not",
       "cs_op_time",
       opTime,
       VectorJSON({{{{"node", kNode1}}, "0.5"}, {{{"instance", "x"}}, "0.5"}}),
       {},
       {"level=warning msg=\"failed to parse 'node' value \\\"\\\"\" error=\"invalid UUID "
        "length: 0\""}},
      {"a bad csid is skipped with a warning",
       "cs_op_time",
       opTime,
       VectorJSON({{{{"csid", "12a"}}, "0.5"}, {{{"csid", "7"}}, "0.25"}}),
       {"7 cs_op_time{The mean time per IO request} 0.250000"},
       {"level=warning msg=\"failed to parse 'csid' value \\\"12a\\\"\" error=\"parsing "
        "\\\"12a\\\": invalid syntax\" querier=cs_op_time"}},
      {"a bad node is skipped with a warning",
       "smart_device_healthy",
       healthy,
       VectorJSON(
           {{{{"node", "xyz"}, {"disk", "sda"}}, "1"}, {{{"node", kNode1}, {"disk", "sda"}}, "1"}}),
       {"1025/sda smart_device_healthy" + kHealthyDesc + " 1.000000"},
       {"level=warning msg=\"failed to parse 'node' value \\\"xyz\\\"\" error=\"invalid UUID "
        "length: 3\""}},
      {"samples of unknown disks, ids or without a device are dropped silently",
       "smart_device_healthy",
       healthy,
       VectorJSON({{{{"node", kNode3}, {"disk", "sda"}}, "1"},
                   {{{"node", kNode1}, {"disk", "sdz"}}, "1"},
                   {{{"node", kNode1}}, "1"},
                   {{{"csid", "99"}, {"disk", "sda"}}, "1"}}),
       {},
       {}},
      {"a second value for a disk is refused at debug level, the first stays",
       "smart_device_healthy",
       healthy,
       VectorJSON({{{{"node", kNode1}, {"disk", "/dev/sda"}}, "1"},
                   {{{"node", kNode1}, {"disk", "sda"}}, "0"}}),
       {"1025/sda smart_device_healthy" + kHealthyDesc + " 1.000000"},
       {"level=debug msg=\"metric smart_device_healthy is already exists for device sda\" "
        "csid=1025"}},
      {"a second value off the discovered list is refused too",
       "smart_device_healthy",
       healthy,
       VectorJSON(
           {{{{"csid", "7"}, {"disk", "/dev/sdc"}}, "1"}, {{{"csid", "7"}, {"disk", "sdc"}}, "0"}}),
       {"7/sdc smart_device_healthy" + kHealthyDesc + " 1.000000"},
       {"level=debug msg=\"metric smart_device_healthy is already exists for device sdc\" "
        "csid=7 querier=smart_device_healthy"}},
      {"the csid and the node route meet on one disk",
       "disk_health",
       "diskmon_cs_disk_health",
       VectorJSON({{{{"csid", "1025"}, {"device", "sdb"}}, "0.25"},
                   {{{"node", kNode1}, {"device", "sdb"}}, "0.5"},
                   {{{"node", kNode2}, {"device", "sdb"}}, "0.75"}}),
       {"1025/sdb disk_health" + kHealthDesc + " 0.250000",
        "7/sdb disk_health" + kHealthDesc + " 0.750000"},
       {"level=debug msg=\"metric disk_health is already exists for device sdb\" csid=1025",
        "level=trace msg=\"add to CS 7 node node-7 sdb\""}},
      {"the later cs_op_time sample wins",
       "cs_op_time",
       opTime,
       VectorJSON({{{{"csid", "1025"}}, "0.25"}, {{{"csid", "1025"}}, "0.5"}}),
       {"1025 cs_op_time{The mean time per IO request} 0.500000"},
       {}},
      {"a matrix answer is refused",
       "cs_op_time",
       opTime,
       MatrixJSON({{{{"csid", "7"}}, "0.5"}}),
       {},
       {"level=warning msg=\"unexpected Prometheus query "
        "\\\"avg_over_time(csd_io_op_time_seconds[15m:])\\\" result, expected \\\"vector\\\", "
        "got \\\"matrix\\\"\" querier=cs_op_time"}},
      {"the type name is quoted with escapes",
       "disk_read_time",
       "avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n\t\t"
       "instance_device:node_disk_reads_completed:rate5m>0)[15m:])",
       promext::promtest::ScalarJSON("1"),
       {},
       {"rate5m /\\\\n\\\\t\\\\tinstance_device", "got \\\"scalar\\\""}},
      {"a failed query is a warning",
       "cs_op_time",
       opTime,
       "",
       {},
       {"level=warning msg=\"failed to query Prometheus\" error=\"connection refused\" "
        "querier=cs_op_time"}},
  };
  for (const Case& c : cases) {
    for (Path path : kPaths) {
      const std::string title = c.title + ", " + pathName(path);
      monitortest::FakeAPI prom;
      // An empty body cannot serve as a real answer in this table, as it stands for the failing
      // query.
      if (c.body.empty()) {
        prom.SetError(c.query, Error::New("connection refused"));
      } else {
        // The answer is tied to the expected text. A querier that sends anything else gets an
        // empty vector, and the check of run.queries shows the difference.
        prom.SetAnswer(c.query, c.body);
      }
      QuerierRun run = runQuerier(c.querier, prom, path);
      EXPECT_THAT(run.queries, ::testing::ElementsAre(c.query)) << title;
      // Compares whole lists, so an extra value fails as well as a missing one. In the row where
      // both routes meet on 1025/sdb, 0.25 arrives first and stays, 0.5 is refused, and 0.75 goes
      // to 7/sdb.
      EXPECT_EQ(run.stored, c.wantStored) << title;
      for (const std::string& want : c.wantLog) EXPECT_THAT(run.log, HasSubstr(want)) << title;
      // Rows that expect no log lines must also stay free of warnings. Debug and trace lines are
      // allowed, since a normally added device metric is traced.
      if (c.wantLog.empty()) {
        EXPECT_THAT(run.log, Not(HasSubstr("level=warning"))) << title << "\n" << run.log;
      }
    }
  }
}

// Shows that an ended context reaches the log as a query failure and that no sample is routed.
TEST(QueryPrometheusMetricTest, CancelledContextFailsTheQuery) {
  monitortest::FakeAPI prom;
  // The gate is never released, so the query can end through its context alone.
  prom.Block("q");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the query starts, so the blocked query returns at once and the test needs no
  // second thread. Without this call it would wait forever.
  cancel();
  auto out = std::make_shared<io::StringWriter>();
  log::Logger logger(log::Options{
      .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever), .output = out});
  bool called = false;
  queryPrometheusMetric(
      ctx, logger, prom, "q", deviceLabel,
      [&](int64_t, const uuid::UUID&, std::string_view, const StoreFn&) { called = true; },
      [](CS&, const promext::Sample&) { return Error(); });
  EXPECT_FALSE(called);
  EXPECT_THAT(out->Contents(),
              HasSubstr("msg=\"failed to query Prometheus\" error=\"context canceled\""));
}

TEST(ParseInt64Test, Forms) {
  struct Case {
    std::string_view in;
    // Empty when parsing must fail; err then holds the full message.
    std::optional<int64_t> want;
    std::string_view err;
  };
  // "+7" works because parseInt64 removes the plus sign, which from_chars does not take. "+-1"
  // would then parse as -1, so a minus after a removed plus is refused. 9223372036854775808 is one
  // above the largest value and gets the range message, while the smallest value still fits. " 1"
  // fails because from_chars skips no blanks, and "0x10" because base 10 stops at the x with text
  // left over.
  const Case cases[] = {
      {"1025", 1025, ""},
      {"-7", -7, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"12a", std::nullopt, "parsing \"12a\": invalid syntax"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"+-1", std::nullopt, "parsing \"+-1\": invalid syntax"},
      {" 1", std::nullopt, "parsing \" 1\": invalid syntax"},
      {"0x10", std::nullopt, "parsing \"0x10\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = parseInt64(c.in);
    // Tests whether a value is expected, not whether it is nonzero, so the "0" row takes this
    // branch too.
    if (c.want) {
      // Has to be an ASSERT: the next line reads the value, which a failed result does not have.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // The message quotes the text as given, sign included: "+-1" is reported whole although the
      // plus was removed before parsing.
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(DeviceRulesTest, Labels) {
  const promext::Label labels[] = {{"device", "/dev/sda"}, {"disk", "/dev/nvme0n1"}};
  // The second number is the label count and must match the array, since routeLabels walks the
  // labels up to it.
  promext::Sample s{labels, 2, 1};
  EXPECT_EQ(deviceLabel(s), "/dev/sda") << "the device label is taken as it is";
  EXPECT_EQ(diskLabel(s), "nvme0n1");
  const promext::Label bare[] = {{"disk", "sdb"}};
  EXPECT_EQ(diskLabel(promext::Sample{bare, 1, 1}), "sdb");
  // Five characters are removed once: "/dev//dev/sdb" becomes "/dev/sdb", which is not stripped
  // again.
  const promext::Label nested[] = {{"disk", "/dev//dev/sdb"}};
  EXPECT_EQ(diskLabel(promext::Sample{nested, 1, 1}), "/dev/sdb") << "one prefix only";
  // A sample without labels gives an empty name, which routeAnswer takes as naming no device.
  EXPECT_EQ(diskLabel(promext::Sample{}), "");
}

}  // namespace
}  // namespace diskmon::monitor
