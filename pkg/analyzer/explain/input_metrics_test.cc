/*
 * Registers the two families in a real registry and compares the whole text it gathers, so names,
 * help, labels and number format are covered by one comparison.
 */
#include "pkg/analyzer/explain/input_metrics.h"

#include <gtest/gtest.h>

#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/metrics/wrap.h"

namespace diskmon::analyzer::explain {
namespace {

// Joins the gathered parts into one string, which stays empty when gathering fails. The streamed
// error is evaluated only on failure, so error() is not called on a good result.
std::string text(metrics::Registry& r) {
  auto parts = r.GatherText();
  EXPECT_TRUE(parts) << parts.error().Text();
  std::string out;
  if (parts) {
    for (const metrics::TextPart& p : *parts) out += p.View();
  }
  return out;
}

TEST(InputFamiliesTest, BothFamiliesCarryTheDiskLabelsAndDC) {
  auto registry = std::make_shared<metrics::Registry>();
  // The wrapper adds dc to what is registered through it, so the families themselves name only
  // node, csid and device.
  auto reg = metrics::WrapRegistererWith({{"dc", "dc1"}}, registry);
  auto f = NewInputFamilies(*reg);
  ASSERT_TRUE(f) << f.error().Text();
  const std::string node = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  f->checksLost->Add({node, "7", "sda"}).Set(1);
  f->healthUpdated->Add({node, "7", "sda"}).Set(1700000000.5);
  // Labels come out sorted by name, with dc second, although the values were given as node, csid,
  // device.
  EXPECT_EQ(text(*registry),
            "# HELP diskmon_cs_disk_checks_lost Checkers that judged the disk before and could "
            "not judge it at the last scrape for lack of input.\n"
            "# TYPE diskmon_cs_disk_checks_lost gauge\n"
            "diskmon_cs_disk_checks_lost{csid=\"7\",dc=\"dc1\",device=\"sda\",node=\"" +
                node +
                "\"} 1\n"
                "# HELP diskmon_cs_disk_health_updated_timestamp_seconds Unix time of the last "
                "scrape that listed the disk, from which its health is.\n"
                "# TYPE diskmon_cs_disk_health_updated_timestamp_seconds gauge\n"
                "diskmon_cs_disk_health_updated_timestamp_seconds{csid=\"7\",dc=\"dc1\",device="
                "\"sda\",node=\"" +
                node + "\"} 1.7000000005e+09\n");
}

TEST(InputFamiliesTest, ATakenNameIsRefused) {
  metrics::Registry registry;
  ASSERT_TRUE(NewInputFamilies(registry));
  // The first call took both names in this registry, so the same call now fails.
  auto again = NewInputFamilies(registry);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("metrics.Registerer.Register: "))
      << again.error().Text();
}

}  // namespace
}  // namespace diskmon::analyzer::explain
