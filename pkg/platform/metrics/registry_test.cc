#include "pkg/platform/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/metrics/gauge.h"
#include "pkg/platform/metrics/text.h"

namespace diskmon::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using ::testing::HasSubstr;

// Collects whatever families it was last given.
class FixedCollectable : public prometheus::Collectable {
 public:
  // By default there are no families, so registration finds no name to claim; families given later
  // through Set reach the registry only at the next Gather.
  explicit FixedCollectable(std::vector<MetricFamily> families = {})
      : families_(std::move(families)) {}
  // Takes effect for the next Collect; a Collect already running holds the mutex and finishes with
  // the old families.
  void Set(std::vector<MetricFamily> families) {
    std::lock_guard lock(mu_);
    families_ = std::move(families);
  }
  // Returns a copy made under the lock, so the registry can sort and merge its result without
  // changing what the next Collect gives.
  std::vector<MetricFamily> Collect() const override {
    std::lock_guard lock(mu_);
    return families_;
  }

 private:
  // Mutable because Collect is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<MetricFamily> families_;
};

// Throws from Collect only while armed, so a test decides whether registration or a later gather
// meets the exception.
class ThrowingCollectable : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    if (armed) throw std::runtime_error("boom");
    return {};
  }
  // Starts disarmed, which lets the collect done inside Register succeed with no families.
  std::atomic<bool> armed = false;
};

// Keeps the labels in the order given, so a test can pass them unsorted and check the registry's
// ordering. The timestamp stays unset, hence no sample line carries one.
ClientMetric gaugeMetric(std::vector<ClientMetric::Label> labels, double v) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

// Every family gets the same help text and type, so two families built here with one name agree
// and can only clash through their metrics.
MetricFamily gaugeFamily(std::string name, std::vector<ClientMetric> metrics) {
  return MetricFamily{std::move(name), "Help.", MetricType::Gauge, std::move(metrics)};
}

// A failed gather is recorded as a test failure and yields an empty string, so the caller's
// comparison still runs instead of dereferencing an error.
std::string gatherText(Registry& r) {
  auto families = r.Gather();
  EXPECT_TRUE(families.has_value()) << families.error().Text();
  return families ? SerializeText(*families) : "";
}

// Labels are sorted first, then metrics by label value as strings: cs "10" comes before "2"
// because '1' is less than '2', and for equal cs, sda comes before sdb.
TEST(RegistryTest, GatherSortsFamiliesMetricsAndLabels) {
  Registry r;
  auto c1 = std::make_shared<FixedCollectable>(std::vector<MetricFamily>{
      gaugeFamily("zeta", {gaugeMetric({}, 1)}),
      gaugeFamily("alpha", {gaugeMetric({{"disk", "sdb"}, {"cs", "2"}}, 4),
                            gaugeMetric({{"disk", "sda"}, {"cs", "2"}}, 3),
                            gaugeMetric({{"disk", "sdz"}, {"cs", "10"}}, 1)}),
  });
  // Labels b, a arrive in the wrong order, and "empty" has no metrics; both come from a second
  // collectable, so sorting has to work across collectables.
  auto c2 = std::make_shared<FixedCollectable>(std::vector<MetricFamily>{
      gaugeFamily("middle", {gaugeMetric({{"b", "1"}, {"a", "2"}}, 5)}), gaugeFamily("empty", {})});
  ASSERT_FALSE(r.Register(c1));
  ASSERT_FALSE(r.Register(c2));

  const std::string want =
      "# HELP alpha Help.\n# TYPE alpha gauge\n"
      "alpha{cs=\"10\",disk=\"sdz\"} 1\n"
      "alpha{cs=\"2\",disk=\"sda\"} 3\n"
      "alpha{cs=\"2\",disk=\"sdb\"} 4\n"
      "# HELP middle Help.\n# TYPE middle gauge\nmiddle{a=\"2\",b=\"1\"} 5\n"
      "# HELP zeta Help.\n# TYPE zeta gauge\nzeta 1\n";
  EXPECT_EQ(gatherText(r), want);
  // Deterministic: gathering again gives the same bytes.
  EXPECT_EQ(gatherText(r), want);

  // SerializeText skips families without metrics, so the text alone can't show whether "empty" was
  // returned. The names are checked on the gathered result itself.
  auto families = r.Gather();
  ASSERT_TRUE(families);
  std::vector<std::string> names;
  for (const auto& f : *families) names.push_back(f.name);
  EXPECT_THAT(names, ::testing::ElementsAre("alpha", "middle", "zeta"));
}

// The same pointer also repeats the name "up", yet the expected message is the one for a repeated
// collectable, so that check has to win over the name clash.
TEST(RegistryTest, DuplicateRegistrationIsRefused) {
  Registry r;
  auto c = std::make_shared<FixedCollectable>(
      std::vector<MetricFamily>{gaugeFamily("up", {gaugeMetric({}, 1)})});
  ASSERT_FALSE(r.Register(c));
  Error err = r.Register(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
  // Still exposed once.
  EXPECT_EQ(gatherText(r), "# HELP up Help.\n# TYPE up gauge\nup 1\n");
}

// With no families there is no name to clash, so only the identity of the object can reveal the
// second registration.
TEST(RegistryTest, DuplicateOfCollectableWithoutMetricsIsRefused) {
  Registry r;
  auto c = std::make_shared<FixedCollectable>();
  ASSERT_FALSE(r.Register(c));
  EXPECT_TRUE(r.Register(c));
}

TEST(RegistryTest, NameClashIsRefusedAndRegistersNothing) {
  Registry r;
  ASSERT_FALSE(r.Register(std::make_shared<FixedCollectable>(
      std::vector<MetricFamily>{gaugeFamily("taken", {gaugeMetric({}, 1)})})));
  // "fresh" precedes "taken" in the list, so a registry that claimed names one at a time would
  // already hold "fresh" when it meets the clash.
  auto clashing = std::make_shared<FixedCollectable>(std::vector<MetricFamily>{
      gaugeFamily("fresh", {gaugeMetric({}, 2)}), gaugeFamily("taken", {gaugeMetric({}, 3)})});
  Error err = r.Register(clashing);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("a previously registered collector"));
  EXPECT_THAT(err.Text(), HasSubstr("\"taken\""));
  EXPECT_EQ(gatherText(r), "# HELP taken Help.\n# TYPE taken gauge\ntaken 1\n");
  // "fresh" was not claimed by the refused registration.
  EXPECT_FALSE(r.Register(std::make_shared<FixedCollectable>(
      std::vector<MetricFamily>{gaugeFamily("fresh", {gaugeMetric({}, 4)})})));
}

// No gauge is ever added to the family, so its name has to be claimed without a single metric to
// show for it.
TEST(RegistryTest, NameOfEmptyGaugeFamilyIsClaimed) {
  Registry r;
  auto family = NewGaugeFamily(r, "diskmon_cs_disk_health", "Health.");
  ASSERT_TRUE(family) << family.error().Text();
  // Not yet visible, but the name is taken.
  EXPECT_EQ(gatherText(r), "");
  Error err = r.Register(std::make_shared<FixedCollectable>(
      std::vector<MetricFamily>{gaugeFamily("diskmon_cs_disk_health", {gaugeMetric({}, 1)})}));
  EXPECT_THAT(err.Text(), HasSubstr("\"diskmon_cs_disk_health\""));
}

TEST(RegistryTest, RefusesNullAndInvalidNames) {
  Registry r;
  EXPECT_TRUE(r.Register(nullptr));
  // A hyphen isn't allowed in a metric name; the error has to quote the offending name.
  Error err = r.Register(std::make_shared<FixedCollectable>(
      std::vector<MetricFamily>{gaugeFamily("bad-name", {gaugeMetric({}, 1)})}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("\"bad-name\""));
}

// Register collects once to learn names, so an exception thrown there must come back as an Error
// carrying its message rather than escape to the caller.
TEST(RegistryTest, RefusesCollectableThatThrows) {
  Registry r;
  auto c = std::make_shared<ThrowingCollectable>();
  c->armed = true;
  Error err = r.Register(c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("boom"));
}

// Families that appear after registration are merged by name when they agree
// and reported when they do not.
TEST(RegistryTest, GatherMergesAndReportsClashes) {
  // An empty want_error selects the success branch, where want_text is compared in full; otherwise
  // only the error is examined.
  struct TestCase {
    const char* name;
    MetricFamily second;
    std::string want_text;   // when no error
    std::string want_error;  // substring
  };
  // Its label value "b" sorts after the "a" of the merged case, so the expected output puts the
  // second collectable's metric first.
  const MetricFamily first = gaugeFamily("x", {gaugeMetric({{"k", "b"}}, 1)});
  // In "same labels" the values differ, 1 against 2, showing that labels alone decide a duplicate.
  // The repeated "dc" labels have "k" between them, so comparing neighbours in the given order
  // would miss them. The "y" cases fail within one metric, without any second family of that name.
  const TestCase cases[] = {
      {"merged", gaugeFamily("x", {gaugeMetric({{"k", "a"}}, 2)}),
       "# HELP x Help.\n# TYPE x gauge\nx{k=\"a\"} 2\nx{k=\"b\"} 1\n", ""},
      {"same labels", gaugeFamily("x", {gaugeMetric({{"k", "b"}}, 2)}), "",
       "collected metric \"x\" {k=\"b\"} was collected before with the same name and label "
       "values"},
      {"other type",
       MetricFamily{"x", "Help.", MetricType::Counter, {gaugeMetric({{"k", "a"}}, 2)}}, "",
       "gathered metric family x has type counter but should have gauge"},
      {"other help", MetricFamily{"x", "Other.", MetricType::Gauge, {gaugeMetric({{"k", "a"}}, 2)}},
       "", "gathered metric family x has help \"Other.\" but should have \"Help.\""},
      {"label twice in one metric",
       gaugeFamily("y", {gaugeMetric({{"dc", "a"}, {"k", "1"}, {"dc", "b"}}, 2)}), "",
       "collected metric \"y\" has label name \"dc\" more than once"},
      {"invalid label name", gaugeFamily("y", {gaugeMetric({{"bad-label", "a"}}, 2)}), "",
       "collected metric \"y\" has invalid label name \"bad-label\""},
  };
  // Each case gets its own registry, so names and collectables of one case can't affect the next.
  for (const TestCase& tc : cases) {
    Registry r;
    auto c1 = std::make_shared<FixedCollectable>();
    auto c2 = std::make_shared<FixedCollectable>();
    // Both are registered while empty; with their families already set, the shared name "x" would
    // be refused here and Gather would never see the conflict.
    ASSERT_FALSE(r.Register(c1));
    ASSERT_FALSE(r.Register(c2));
    c1->Set({first});
    c2->Set({tc.second});
    auto got = r.Gather();
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
      EXPECT_EQ(SerializeText(*got), tc.want_text) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_THAT(got.error().Text(), HasSubstr(tc.want_error)) << tc.name;
    }
  }
}

TEST(RegistryTest, GatherReportsCollectableThatThrows) {
  Registry r;
  auto c = std::make_shared<ThrowingCollectable>();
  ASSERT_FALSE(r.Register(c));
  // Armed only after registration, so the exception first occurs inside Gather, which must report
  // it as an error.
  c->armed = true;
  auto got = r.Gather();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("boom"));
}

// A prometheus::Registry is itself a Collectable, so a whole registry can be nested as one entry
// and its families appear under their own names.
TEST(RegistryTest, AcceptsPrometheusRegistry) {
  Registry r;
  auto inner = std::make_shared<prometheus::Registry>();
  auto& counter = prometheus::BuildCounter().Name("ops_total").Help("Ops.").Register(*inner);
  counter.Add({{"op", "read"}}).Increment(3);
  ASSERT_FALSE(r.Register(inner));
  EXPECT_EQ(gatherText(r),
            "# HELP ops_total Ops.\n# TYPE ops_total counter\nops_total{op=\"read\"} 3\n");
}

// Gauges are set and collectors registered while other threads gather.
TEST(RegistryTest, GaugesSetWhileGathering) {
  Registry r;
  auto family = NewGaugeFamily(r, "level", "Level.");
  ASSERT_TRUE(family);
  // The gauge is added before any thread starts, so every gather must find exactly one metric in
  // "level".
  prometheus::Gauge& g = (*family)->Add({{"disk", "sda"}});

  constexpr int kSets = 2000;
  constexpr int kGatherers = 3;
  std::atomic<bool> done = false;
  // Threads only count failures here; the total is asserted once after they have all been joined.
  std::atomic<int> failures = 0;
  std::vector<std::thread> gatherers;
  for (int i = 0; i < kGatherers; ++i) {
    gatherers.emplace_back([&] {
      // Kept per thread, since the order of values is only meaningful within one thread's
      // successive gathers.
      double last = 0;
      // Runs at least 20 rounds even if the writers finish first, and otherwise continues until
      // done is set.
      for (int n = 0; n < 20 || !done.load(); ++n) {
        auto got = r.Gather();
        if (!got) {
          ++failures;
          continue;
        }
        for (const auto& f : *got) {
          // The "extra_" families come and go in number while registration proceeds, so only
          // "level" has a predictable shape.
          if (f.name != "level") continue;
          // The gauge only grows; a torn or stale read would go backwards.
          if (f.metric.size() != 1 || f.metric[0].gauge.value < last) ++failures;
          // The size is tested again because the check above counts an empty family as a failure
          // but doesn't leave the loop.
          if (!f.metric.empty()) last = f.metric[0].gauge.value;
        }
      }
    });
  }
  // Each round registers a new name, so the registry's list grows while the gatherers read it. A
  // family may be gathered before its gauge is added.
  std::thread registerer([&] {
    for (int i = 0; i < 50; ++i) {
      auto extra = NewGaugeFamily(r, "extra_" + std::to_string(i), "Extra.");
      if (!extra) {
        ++failures;
        continue;
      }
      (*extra)->Add({}).Set(i);
    }
  });
  for (int i = 1; i <= kSets; ++i) g.Set(i);
  // Registration has to finish before done is set, so that the gatherers keep running for as long
  // as names are being added.
  registerer.join();
  done = true;
  for (auto& t : gatherers) t.join();

  EXPECT_EQ(failures.load(), 0);
  auto got = r.Gather();
  ASSERT_TRUE(got);
  // 50 "extra_" families plus "level" make 51; each handle went out of scope in its loop round,
  // yet the registry still exposes the family. "extra_0" sorts first, and the gauge ends at its
  // last set value, 2000.
  EXPECT_EQ(got->size(), 51u);
  EXPECT_EQ(got->front().name, "extra_0");
  EXPECT_THAT(SerializeText(*got), HasSubstr("level{disk=\"sda\"} 2000\n"));
}

}  // namespace
}  // namespace diskmon::metrics
