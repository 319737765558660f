// A querier registered beside the built-in ones that stores through the
// update callback: its store steps and the built-in queriers' columns meet
// in the same records of one scrape. In a binary of its own, since it
// changes the process-wide registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/monitor/monitor.h"
#include "pkg/monitor/monitortest/fake_api.h"
#include "pkg/platform/io/writer.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::monitor {
namespace {

using promext::promtest::VectorJSON;
using ::testing::HasSubstr;

constexpr char kNode[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(CustomQuerierTest, StoresBesideTheBuiltInQueriers) {
  ASSERT_FALSE(RegisterQueriers());
  const uuid::UUID node = *uuid::Parse(kNode);
  // Per record: a CS metric the built-in cs_op_time also sets, a value for
  // a disk the built-in disk_health also fills, and a key of its own.
  auto custom = std::make_shared<QuerierFn>(
      [node](const Context&, const log::Logger& log, promext::API&, const UpdateFn& update) {
        for (int64_t id = 1; id <= 40; ++id) {
          update(id, uuid::UUID{}, "", [&](CS& cs) {
            if (cs.AddDeviceMetric("disk_health",
                                   "Confidence of whether or not we sure the disk "
                                   "is healthy",
                                   "sda", -1)) {
              log.WithField("csid", cs.ID).Debug("custom refused");
            }
          });
          update(0, node, fmt::format("d{}", id), [](CS& cs) {
            cs.Metrics.Set("custom_key", MetricSingleValue{"Custom", 7});
          });
        }
      });
  ASSERT_FALSE(RegisterQuerier("custom_probe", custom));

  auto prom = std::make_shared<monitortest::FakeAPI>();
  std::vector<promext::promtest::SampleSpec> discovery, health, opTime;
  for (int id = 1; id <= 40; ++id) {
    const std::string csid = std::to_string(id), dev = fmt::format("d{}", id);
    discovery.push_back({{{"csid", csid}, {"node", kNode}, {"device", "sda"}}, "1"});
    discovery.push_back({{{"csid", csid}, {"node", kNode}, {"device", dev}}, "1"});
    health.push_back({{{"csid", csid}, {"device", "sda"}}, "0.5"});
    opTime.push_back({{{"csid", csid}}, "0.25"});
  }
  prom->SetAnswer("cluster_csd_disk_info", VectorJSON(discovery));
  prom->SetAnswer("diskmon_cs_disk_health", VectorJSON(health));
  prom->SetAnswer("avg_over_time(csd_io_op_time_seconds[15m:])", VectorJSON(opTime));

  auto out = std::make_shared<io::StringWriter>();
  log::Logger logger(log::Options{
      .level = log::Level::kDebug,
      .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
      .output = out,
  });
  Monitor mon(logger, prom, nullptr);
  auto records = mon.ScrapeForTest(Context::Background());
  ASSERT_TRUE(records.has_value()) << records.error().Text();
  ASSERT_EQ(records->size(), 40u);
  const std::string log = out->Contents();
  for (const std::shared_ptr<CS>& cs : *records) {
    SCOPED_TRACE(cs->ID);
    EXPECT_EQ(FloatValue(*cs->Metrics.Find("cs_op_time")), 0.25);
    // Every CS on the node lists sda; routed by csid, each gets its own.
    const Metrics* sda = cs->DevicesMetrics.Find("sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(sda->size(), 1u);
    // Whichever came first stays; the other is refused at debug level.
    const double health = FloatValue(*sda->Find("disk_health"));
    if (health == 0.5) {
      EXPECT_THAT(log, HasSubstr(fmt::format("msg=\"custom refused\" csid={}", cs->ID)));
    } else {
      EXPECT_EQ(health, -1);
      EXPECT_THAT(log, HasSubstr(fmt::format(
                           "level=debug msg=\"metric disk_health is already exists for device "
                           "sda\" csid={} querier=disk_health",
                           cs->ID)));
    }
  }
  int customs = 0;
  for (const std::shared_ptr<CS>& cs : *records) {
    if (cs->Metrics.Find("custom_key")) ++customs;
  }
  EXPECT_EQ(customs, 40);
}

}  // namespace
}  // namespace diskmon::monitor
