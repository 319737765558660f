/*
 * Checks the reload gauges through a real registry. Two of the tests record loads, gather the
 * registry into text and compare it with what Want builds, one of them while another thread
 * records; the third registers the same names twice.
 */
#include "pkg/reload/reload_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/platform/metrics/wrap.h"

namespace diskmon::reload {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart = TimePoint(1797454932s);

std::string Exposition(metrics::Registry& registry) {
  auto families = registry.Gather();
  EXPECT_TRUE(families) << families.error().Text();
  // A failed gather gives an empty text, so a caller's comparison fails too instead of reading a
  // missing value.
  return families ? metrics::SerializeText(*families) : "";
}

// The timestamp family comes first although Collect returns it second: where the two names first
// differ, '_' sorts before 'f'. Doubled braces are fmt's escape for single ones.
std::string Want(int successful, std::string_view timestamp) {
  return fmt::format(
      "# HELP diskmon_config_last_reload_success_timestamp_seconds Unix time of the last "
      "successful load of the analyzers configuration.\n"
      "# TYPE diskmon_config_last_reload_success_timestamp_seconds gauge\n"
      "diskmon_config_last_reload_success_timestamp_seconds{{dc=\"dc1\"}} {}\n"
      "# HELP diskmon_config_last_reload_successful Whether the last load of the analyzers "
      "configuration (at start or on SIGHUP) succeeded.\n"
      "# TYPE diskmon_config_last_reload_successful gauge\n"
      "diskmon_config_last_reload_successful{{dc=\"dc1\"}} {}\n",
      timestamp, successful);
}

TEST(ReloadMetricsTest, RecordsEachLoadWithTheDcLabel) {
  auto registry = std::make_shared<metrics::Registry>();
  auto m = std::make_shared<ReloadMetrics>();
  ASSERT_FALSE(metrics::WrapRegistererWith({{"dc", "dc1"}}, registry)->Register(m));
  struct Step {
    const char* name;
    std::function<void()> record;
    int wantSuccessful;
    std::string wantTimestamp;
  };
  // The steps share one object, so their order matters: the failures must follow a success to show
  // that its time stays. One hour after the start is 1797454932 + 3600 = 1797458532.
  const Step steps[] = {
      {"before any load", [] {}, 0, "0"},
      {"the load at start", [&] { m->Succeeded(kStart + 250ms); }, 1, "1.79745493225e+09"},
      {"a failed reload keeps the last success", [&] { m->Failed(); }, 0, "1.79745493225e+09"},
      {"another failure", [&] { m->Failed(); }, 0, "1.79745493225e+09"},
      {"a successful reload", [&] { m->Succeeded(kStart + 1h); }, 1, "1.797458532e+09"},
  };
  for (const Step& s : steps) {
    s.record();
    EXPECT_EQ(Exposition(*registry), Want(s.wantSuccessful, s.wantTimestamp)) << s.name;
  }
}

TEST(ReloadMetricsTest, NamesAreClaimedAtRegistration) {
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_FALSE(registry->Register(std::make_shared<ReloadMetrics>()));
  EXPECT_TRUE(registry->Register(std::make_shared<ReloadMetrics>()))
      << "a second set of the same names is refused";
}

// The reloading task records while the metrics endpoint gathers.
TEST(ReloadMetricsTest, RecordsWhileGathered) {
  auto registry = std::make_shared<metrics::Registry>();
  auto m = std::make_shared<ReloadMetrics>();
  ASSERT_FALSE(metrics::WrapRegistererWith({{"dc", "dc1"}}, registry)->Register(m));
  std::jthread reloader([m] {
    for (int i = 1; i <= 200; ++i) {
      if (i % 2 == 0) {
        m->Failed();
      } else {
        m->Succeeded(kStart + std::chrono::seconds(i));
      }
    }
  });
  for (int i = 0; i < 50; ++i) {
    const std::string text = Exposition(*registry);
    // Only the name and label are checked here, since the value depends on how far the other
    // thread has come.
    EXPECT_NE(text.find("diskmon_config_last_reload_successful{dc=\"dc1\"} "), std::string::npos);
  }
  reloader.join();
  // After the join the outcome is fixed: the last i, 200, is even and so a failure, and the last
  // success is i = 199, at 1797454932 + 199 = 1797455131.
  EXPECT_EQ(Exposition(*registry), Want(0, "1.797455131e+09"));
}

}  // namespace
}  // namespace diskmon::reload
