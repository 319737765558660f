/*
 * Checks the exact text that SerializeText makes from hand-built metric families. Small helpers
 * fill in one value of a ClientMetric, the test builds the larger summary, histogram and timestamp
 * samples itself, and a table pairs each input with its full expected output. Comparing whole
 * strings pins line order, spacing and escaping as well as the numbers. No registry takes part, so
 * labels and families reach the serializer just as they are written here.
 */
#include "pkg/platform/metrics/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace diskmon::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A ClientMetric does not say which of its values counts. The type is stated on the family, so
// each case must pair this helper with MetricType::Gauge.
ClientMetric gaugeMetric(std::vector<ClientMetric::Label> labels, double v) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

ClientMetric counterMetric(std::vector<ClientMetric::Label> labels, double v) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

// Takes no labels, so the expected sample line has no braces: "a -1.5".
ClientMetric untypedMetric(double v) {
  ClientMetric m;
  m.untyped.value = v;
  return m;
}

struct TestCase {
  const char* name;
  std::vector<MetricFamily> families;
  std::string want;
};

TEST(SerializeTextTest, Table) {
  ClientMetric summary;
  summary.label = {{"op", "read"}};
  // A count is an integer and is expected in full, while the gauge value 123456789 in the table
  // comes out as 1.23456789e+08.
  summary.summary.sample_count = 12345678;
  summary.summary.sample_sum = 0.25;
  // Each pair is the quantile and then its value, so {0.99, 2.5} becomes quantile="0.99" with the
  // sample 2.5.
  summary.summary.quantile = {{0.5, 0.001}, {0.99, 2.5}};

  ClientMetric histogram;
  histogram.histogram.sample_count = 7;
  histogram.histogram.sample_sum = 1e6;
  // Here the count comes first and the upper bound second. Counts are cumulative: the 5 at bound 1
  // includes the 2 at bound 0.1, and the +Inf bucket equals sample_count.
  histogram.histogram.bucket = {{2, 0.1}, {5, 1}, {7, kInf}};

  // With the last bucket gone the output must still end in le="+Inf" with 7, which equals
  // sample_count. The label keeps these lines apart from those of the first histogram in the same
  // family.
  ClientMetric histogram_no_inf = histogram;
  histogram_no_inf.label = {{"a", "b"}};
  histogram_no_inf.histogram.bucket.pop_back();

  ClientMetric stamped = gaugeMetric({}, 1);
  // Only this sample sets a timestamp; the others keep the default and expect no third field on
  // their lines.
  stamped.timestamp_ms = 1600000000123;

  // Two expectations are easy to break. Help text escapes backslash and newline but keeps quotes,
  // while label values escape all three. An empty help string still leaves the space after the
  // metric name.
  const TestCase cases[] = {
      {"nothing", {}, ""},
      {"gauge without labels",
       {{"up", "Whether it is up.", MetricType::Gauge, {gaugeMetric({}, 1)}}},
       "# HELP up Whether it is up.\n# TYPE up gauge\nup 1\n"},
      {"labels in the given order and shortest values",
       {{"diskmon_cs_disk_health",
         "Health.",
         MetricType::Gauge,
         {gaugeMetric({{"csid", "1025"}, {"device", "sda"}}, 0.1),
          gaugeMetric({{"device", "sdb"}, {"csid", "7"}}, 1e-7),
          gaugeMetric({{"csid", "8"}}, 123456789)}}},
       "# HELP diskmon_cs_disk_health Health.\n"
       "# TYPE diskmon_cs_disk_health gauge\n"
       "diskmon_cs_disk_health{csid=\"1025\",device=\"sda\"} 0.1\n"
       "diskmon_cs_disk_health{device=\"sdb\",csid=\"7\"} 1e-07\n"
       "diskmon_cs_disk_health{csid=\"8\"} 1.23456789e+08\n"},
      {"special values",
       {{"x",
         "",
         MetricType::Gauge,
         {gaugeMetric({{"v", "nan"}}, std::nan("")), gaugeMetric({{"v", "+inf"}}, kInf),
          gaugeMetric({{"v", "-inf"}}, -kInf), gaugeMetric({{"v", "-0"}}, -0.0)}}},
       "# HELP x \n# TYPE x gauge\n"
       "x{v=\"nan\"} NaN\nx{v=\"+inf\"} +Inf\nx{v=\"-inf\"} -Inf\nx{v=\"-0\"} -0\n"},
      {"escaping",
       {{"esc",
         "back\\slash \"quoted\"\nnext line",
         MetricType::Counter,
         {counterMetric({{"path", "C:\\dir \"a\"\nb"}}, 3)}}},
       "# HELP esc back\\\\slash \"quoted\"\\nnext line\n"
       "# TYPE esc counter\n"
       "esc{path=\"C:\\\\dir \\\"a\\\"\\nb\"} 3\n"},
      {"families in the given order, empty ones left out",
       {{"b", "B.", MetricType::Counter, {counterMetric({}, 2)}},
        {"empty", "Nothing here.", MetricType::Gauge, {}},
        {"a", "A.", MetricType::Untyped, {untypedMetric(-1.5)}}},
       "# HELP b B.\n# TYPE b counter\nb 2\n# HELP a A.\n# TYPE a untyped\na -1.5\n"},
      {"summary",
       {{"rpc_seconds", "RPC latency.", MetricType::Summary, {summary}}},
       "# HELP rpc_seconds RPC latency.\n# TYPE rpc_seconds summary\n"
       "rpc_seconds{op=\"read\",quantile=\"0.5\"} 0.001\n"
       "rpc_seconds{op=\"read\",quantile=\"0.99\"} 2.5\n"
       "rpc_seconds_sum{op=\"read\"} 0.25\n"
       "rpc_seconds_count{op=\"read\"} 12345678\n"},
      {"histogram, +Inf bucket added when missing",
       {{"size", "Sizes.", MetricType::Histogram, {histogram, histogram_no_inf}}},
       "# HELP size Sizes.\n# TYPE size histogram\n"
       "size_bucket{le=\"0.1\"} 2\nsize_bucket{le=\"1\"} 5\nsize_bucket{le=\"+Inf\"} 7\n"
       "size_sum 1e+06\nsize_count 7\n"
       "size_bucket{a=\"b\",le=\"0.1\"} 2\nsize_bucket{a=\"b\",le=\"1\"} 5\n"
       "size_bucket{a=\"b\",le=\"+Inf\"} 7\n"
       "size_sum{a=\"b\"} 1e+06\nsize_count{a=\"b\"} 7\n"},
      {"timestamp",
       {{"t", "T.", MetricType::Gauge, {stamped}}},
       "# HELP t T.\n# TYPE t gauge\nt 1 1600000000123\n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const TestCase& tc : cases) {
    EXPECT_EQ(SerializeText(tc.families), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace diskmon::metrics
