/*
 * Tests the label wrapper together with a real Registry, mostly by comparing the text gathered
 * from it. Collectables go in through the wrapper, but gathering is done on the registry beneath,
 * where the decorated collectables end up. The cases cover added labels, nested wrappers,
 * duplicate detection, and clashes found both at registration and at gathering. In these tests an
 * Error that converts to true means failure, hence the ASSERT_FALSE around Register.
 */
#include "pkg/platform/metrics/wrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <sstream>
#include <string>

#include "pkg/platform/metrics/gauge.h"
#include "pkg/platform/metrics/process_collector.h"
#include "pkg/platform/metrics/runtime_collector.h"
#include "pkg/platform/metrics/text.h"

namespace diskmon::metrics {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed gather is
// recorded and gives an empty string, so the caller's own checks still run.
std::string gatherText(Registry& r) {
  auto families = r.Gather();
  EXPECT_TRUE(families.has_value()) << families.error().Text();
  return families ? SerializeText(*families) : "";
}

TEST(WrapRegistererWithTest, AddsConstantLabelToEveryMetric) {
  auto registry = std::make_shared<Registry>();
  std::shared_ptr<Registerer> reg = WrapRegistererWith({{"dc", "dc1"}}, registry);
  ASSERT_FALSE(reg->Register(std::make_shared<ProcessCollector>()));
  ASSERT_FALSE(reg->Register(std::make_shared<RuntimeCollector>()));
  // The family is registered while still empty; the gauges added afterwards must get the label
  // too, since it is added at each collection.
  auto health = NewGaugeFamily(*reg, "diskmon_cs_disk_health", "Health.");
  ASSERT_TRUE(health) << health.error().Text();
  (*health)->Add({{"csid", "1"}, {"device", "sda"}}).Set(0.5);
  (*health)->Add({{"csid", "2"}, {"device", "sdb"}}).Set(1);

  const std::string text = gatherText(*registry);
  // The expected labels are in name order, with dc between csid and device, although the wrapper
  // appends dc last.
  EXPECT_THAT(text,
              HasSubstr("diskmon_cs_disk_health{csid=\"1\",dc=\"dc1\",device=\"sda\"} 0.5\n"));
  EXPECT_THAT(text, HasSubstr("diskmon_cs_disk_health{csid=\"2\",dc=\"dc1\",device=\"sdb\"} 1\n"));
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "diskmon_runtime_threads",
        "diskmon_runtime_heap_in_use_bytes", "diskmon_runtime_heap_system_bytes"}) {
    // The leading newline ties the name to the start of a line, so HELP and TYPE lines cannot
    // match. The closing brace right after dc shows that it is the only label.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name + "{dc=\"dc1\"} ")) << name;
  }
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) continue;
    ++samples;
    EXPECT_THAT(line, HasSubstr("dc=\"dc1\"")) << line;
  }
  // Ten names from the list plus two health gauges make 12. The lower bound also keeps the loop
  // above from passing on empty text.
  EXPECT_GE(samples, 12);
}

TEST(WrapRegistererWithTest, SameCollectableTwiceIsDuplicate) {
  auto registry = std::make_shared<Registry>();
  auto c = std::make_shared<ProcessCollector>();
  // The temporary wrapper is gone after this statement, yet the registration stays, because the
  // registry received the decorated collectable.
  ASSERT_FALSE(WrapRegistererWith({{"dc", "dc1"}}, registry)->Register(c));
  Error through_wrapper = WrapRegistererWith({{"dc", "dc2"}}, registry)->Register(c);
  EXPECT_EQ(through_wrapper.Text(), "duplicate metrics collector registration attempted");
  // Registering without a wrapper must also be recognised as a repeat of the wrapped one.
  Error direct = registry->Register(c);
  EXPECT_EQ(direct.Text(), "duplicate metrics collector registration attempted");
}

TEST(WrapRegistererWithTest, RefusesCollectableThatHasTheLabel) {
  auto registry = std::make_shared<Registry>();
  auto inner = std::make_shared<prometheus::Registry>();
  // The gauge is created before Register so that the trial collection finds its dc label.
  prometheus::BuildGauge().Name("g").Help("G.").Register(*inner).Add({{"dc", "x"}}).Set(1);
  Error err = WrapRegistererWith({{"dc", "dc1"}}, registry)->Register(inner);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "metric \"g\" already has the constant label name \"dc\"");
  // The refused collectable must leave nothing behind in the registry.
  EXPECT_EQ(gatherText(*registry), "");
}

TEST(WrapRegistererWithTest, LabelAddedLaterMakesGatherFail) {
  auto registry = std::make_shared<Registry>();
  auto reg = WrapRegistererWith({{"dc", "dc1"}}, registry);
  auto family = NewGaugeFamily(*reg, "g", "G.");
  ASSERT_TRUE(family);
  (*family)->Add({{"dc", "other"}}).Set(1);
  // Registration passed because the family had no metrics yet, so the doubled dc label can only be
  // caught here.
  auto got = registry->Gather();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("label name \"dc\" more than once"));
}

TEST(WrapRegistererWithTest, RefusesInvalidLabelName) {
  auto registry = std::make_shared<Registry>();
  Error err = WrapRegistererWith({{"not valid", "x"}}, registry)
                  ->Register(std::make_shared<ProcessCollector>());
  EXPECT_EQ(err.Text(), "invalid constant label name \"not valid\"");
}

TEST(WrapRegistererWithTest, NestedWrappersAddAllLabels) {
  auto registry = std::make_shared<Registry>();
  // The outer wrapper decorates with zone first and passes the result to the dc wrapper, which
  // decorates it again before it reaches the registry.
  auto reg = WrapRegistererWith({{"zone", "z1"}}, WrapRegistererWith({{"dc", "dc1"}}, registry));
  auto family = NewGaugeFamily(*reg, "g", "G.");
  ASSERT_TRUE(family);
  (*family)->Add({{"a", "1"}}).Set(2);
  EXPECT_EQ(gatherText(*registry),
            "# HELP g G.\n# TYPE g gauge\ng{a=\"1\",dc=\"dc1\",zone=\"z1\"} 2\n");
}

}  // namespace
}  // namespace diskmon::metrics
