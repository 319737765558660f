/*
 * Exercises the text and JSON forms of single metrics, the keyed set that holds them, and the map
 * from device name to such a set. The set is filled through Set, which overwrites, or Add, which
 * refuses a taken key, and is read back by lookup, iteration or serialisation. A key can be given
 * as text, as an interned name or as a MetricKey, and the cases require all of these to reach the
 * same entry. Key IDs come from a table that outlives a single set, so IDs and key counts are
 * compared with each other, not with fixed numbers.
 */
#include "pkg/monitor/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/json/writer.h"

namespace diskmon::monitor {
namespace {

constexpr std::string_view kOpTime = "The mean time per IO request";
constexpr std::string_view kStatus = "Status of the CS as seen by master MDS";

TEST(MetricTest, TextForms) {
  struct Case {
    Metric m;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers print with six decimals and no exponent, however large: 1e21 is written out in full.
  // Rounding happens at the sixth decimal, so 1.5e-6 becomes 0.000002, while -2.5e-7 rounds to
  // zero but keeps its sign. Values that are not finite get words instead of digits, and an empty
  // description still leaves its braces and the space.
  const Case cases[] = {
      {MetricSingleValue{kOpTime, 0.5}, "{The mean time per IO request} 0.500000"},
      {MetricSingleValue{"d", 1234567.0000004}, "{d} 1234567.000000"},
      {MetricSingleValue{"d", -2.5e-7}, "{d} -0.000000"},
      {MetricSingleValue{"d", 1.5e-6}, "{d} 0.000002"},
      {MetricSingleValue{"d", 1e21}, "{d} 1000000000000000000000.000000"},
      {MetricSingleValue{"d", std::nan("")}, "{d} NaN"},
      {MetricSingleValue{"d", inf}, "{d} +Inf"},
      {MetricSingleValue{"d", -inf}, "{d} -Inf"},
      {MetricString{kStatus, "active"}, "{Status of the CS as seen by master MDS} active"},
      {MetricString{"", ""}, "{} "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.String(), c.want);
}

TEST(MetricTest, ValuesOfEachKind) {
  Metric num = MetricSingleValue{kOpTime, 2.5};
  Metric text = MetricString{kStatus, "ill"};
  EXPECT_TRUE(num.IsSingleValue());
  EXPECT_FALSE(num.IsString());
  // 2.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(FloatValue(num), 2.5);
  EXPECT_EQ(num.Description(), kOpTime);
  EXPECT_TRUE(text.IsString());
  EXPECT_EQ(StringValue(text), "ill");
  EXPECT_EQ(text.Description(), kStatus);
}

TEST(MetricsTest, SetReplacesAndAddRefuses) {
  Metrics m;
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.Find("cs_op_time").has_value());

  m.Set("cs_op_time", MetricSingleValue{kOpTime, 1});
  m.Set("cs_op_time", MetricSingleValue{kOpTime, 2});
  m.Set("cs_status", MetricString{kStatus, "active"});
  m.Set("cs_status", MetricString{kStatus, "inactive"});
  // Four Set calls over two keys leave two entries. This is an ASSERT because the lines below
  // dereference what Find returns.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(FloatValue(*m.Find("cs_op_time")), 2);
  EXPECT_EQ(StringValue(*m.Find("cs_status")), "inactive");

  EXPECT_FALSE(m.Add("cs_op_time", MetricSingleValue{kOpTime, 3}));
  EXPECT_FALSE(m.Add("cs_op_time", MetricSingleValue{"another description", 3}))
      << "a key is taken whatever its description";
  EXPECT_EQ(FloatValue(*m.Find("cs_op_time")), 2) << "the first value stays";
  EXPECT_TRUE(m.Add("disk_read_time", MetricSingleValue{"read", 4}));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.Contains("disk_read_time"));
  // A prefix of a stored key is not a match; the whole text has to agree.
  EXPECT_FALSE(m.Contains("disk_read"));
}

TEST(MetricsTest, InternedNamesShareKeysWithTexts) {
  using metrics_internal::Intern;
  using metrics_internal::Kind;
  const metrics_internal::Name* opTime = Intern("cs_op_time", kOpTime, Kind::kSingleValue);
  // Same key text under another description: two names that stand for one key.
  const metrics_internal::Name* other = Intern("cs_op_time", "another", Kind::kSingleValue);
  Metrics m;
  m.Set(opTime, 1);
  m.Set(opTime, 2);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(FloatValue(*m.Find("cs_op_time")), 2);
  EXPECT_EQ(m.Find("cs_op_time")->Description(), kOpTime);
  // Set takes the description along with the value, so the entry now reads "another" with 3. The
  // Add below must leave that 3 in place, even though it goes through the name the entry was first
  // set with.
  m.Set(other, 3);
  EXPECT_EQ(m.size(), 1u) << "the key is replaced whatever its description";
  EXPECT_EQ(m.Find("cs_op_time")->Description(), "another");
  EXPECT_FALSE(m.Add(opTime, 4));
  EXPECT_EQ(FloatValue(*m.Find("cs_op_time")), 3) << "the first value stays";

  m.Set("cs_status", MetricString{kStatus, "active"});
  // The name is interned as a number while the set holds this key as text. Add must see the clash
  // across kinds, and Set must replace one kind with the other.
  const metrics_internal::Name* status = Intern("cs_status", kStatus, Kind::kSingleValue);
  EXPECT_FALSE(m.Add(status, 5)) << "a key held as text is taken";
  m.Set(status, 5);
  EXPECT_EQ(FloatValue(*m.Find("cs_status")), 5) << "the text is replaced";
  EXPECT_TRUE(m.Add(Intern("disk_read_time", "read", Kind::kSingleValue), 6));
  EXPECT_EQ(m.size(), 3u);
}

TEST(MetricsTest, FindByMetricKey) {
  using metrics_internal::Intern;
  using metrics_internal::Kind;
  // A key asked for before any value has it gets its ID now, and does not
  // count as a key of the values.
  const uint32_t keys = metrics_internal::KeyCount();
  const MetricKey early("test_key_asked_for_first");
  EXPECT_EQ(metrics_internal::KeyCount(), keys);
  // Interning takes over the ID already given to early, and only now does the key count rise by
  // one. That holds only if no other code interned this text earlier, so keep the key unique to
  // this test.
  const metrics_internal::Name* name =
      Intern("test_key_asked_for_first", "first", Kind::kSingleValue);
  EXPECT_EQ(name->keyID, early.ID());
  EXPECT_EQ(metrics_internal::KeyCount(), keys + 1);
  EXPECT_EQ(MetricKey("test_key_asked_for_first").ID(), early.ID());
  EXPECT_EQ(early.Text(), "test_key_asked_for_first");

  Metrics m;
  EXPECT_FALSE(m.Find(early));
  EXPECT_FALSE(m.Contains(early));
  m.Set("cs_status", MetricString{kStatus, "active"});
  // The key was interned above with "first"; the expected text "{second} 7.000000" shows that the
  // name passed to Set decides the description.
  m.Set(Intern("test_key_asked_for_first", "second", Kind::kSingleValue), 7);
  const MetricKey status("cs_status");
  const MetricKey missing("test_key_never_stored");
  const struct {
    const MetricKey* key;
    std::optional<std::string> want;  // the value's text form; nullopt: absent
  } cases[] = {
      {&early, "{second} 7.000000"},
      {&status, "{" + std::string(kStatus) + "} active"},
      {&missing, std::nullopt},
  };
  // Each key is looked up both by its ID and by its text, and the two answers must agree, for
  // absent keys too.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key->Text());
    std::optional<Metric> byKey = m.Find(*tc.key);
    std::optional<Metric> byText = m.Find(tc.key->Text());
    EXPECT_EQ(m.Contains(*tc.key), tc.want.has_value());
    ASSERT_EQ(byKey.has_value(), tc.want.has_value());
    ASSERT_EQ(byText.has_value(), tc.want.has_value());
    if (!tc.want) continue;
    EXPECT_EQ(byKey->String(), *tc.want);
    EXPECT_EQ(byText->String(), *tc.want);
  }
}

TEST(MetricsTest, ForEachNumberGivesKeyIDsOfNumbers) {
  Metrics m;
  m.Set("cs_status", MetricString{kStatus, "active"});
  m.Set("disk_read_time", MetricSingleValue{"read", 0.5});
  m.Set("scsi_failures", MetricSingleValue{"failures", 3});
  std::vector<std::pair<uint32_t, double>> got;
  m.ForEachNumber([&](uint32_t keyID, double v) { got.emplace_back(keyID, v); });
  // The text entry was set first, yet must not appear. Comparing vectors also checks order:
  // disk_read_time comes before scsi_failures, as they were set.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, double>>{{MetricKey("disk_read_time").ID(), 0.5},
                                                           {MetricKey("scsi_failures").ID(), 3}}));
}

TEST(MetricsTest, SetChangesKindOfAKey) {
  Metrics m;
  m.Set("k", MetricString{"d", "text"});
  m.Set("k", MetricSingleValue{"d", 1.5});
  EXPECT_EQ(FloatValue(*m.Find("k")), 1.5);
  m.Set("k", MetricString{"d", "again"});
  EXPECT_EQ(StringValue(*m.Find("k")), "again");
  // A size of 1 shows that no entry of the earlier kind stays behind under the same key.
  EXPECT_EQ(m.size(), 1u);
}

TEST(MetricsTest, TextsAreCopied) {
  Metrics m;
  {
    std::string key = "cs_status";
    std::string desc = "status";
    std::string value = "active";
    m.Set(key, MetricString{desc, value});
    // The overwriting texts are as long as the originals, so a set that merely pointed at these
    // strings would show X's, or lose the key, in the lookup below.
    key.assign("XXXXXXXXX");
    desc.assign("XXXXXX");
    value.assign("XXXXXX");
  }
  std::optional<Metric> v = m.Find("cs_status");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "{status} active");
}

TEST(MetricsTest, CopyIsDeepAndMoveEmpties) {
  Metrics a;
  a.Set("s", MetricString{"d", "one"});
  a.Set("n", MetricSingleValue{"d", 1});
  Metrics b = a;
  // Changed after the copy was made: b must keep "one", which it would not if the two shared
  // storage.
  a.Set("s", MetricString{"d", "two"});
  EXPECT_EQ(StringValue(*b.Find("s")), "one");
  EXPECT_EQ(StringValue(*a.Find("s")), "two");

  Metrics c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(StringValue(*c.Find("s")), "two");
  // Assigning over a filled set must drop its old "two" and take b's value.
  c = b;
  EXPECT_EQ(StringValue(*c.Find("s")), "one");
}

TEST(MetricsTest, IterationVisitsEveryEntry) {
  Metrics m;
  m.Set("b", MetricSingleValue{"db", 2});
  m.Set("a", MetricString{"da", "x"});
  m.Set("c", MetricSingleValue{"dc", 3});
  // A sorted map collects the entries, so the check does not depend on the order of iteration.
  std::map<std::string, std::string> seen;
  for (auto [key, metric] : m) seen[std::string(key)] = metric.String();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"a", "{da} x"}, {"b", "{db} 2.000000"}, {"c", "{dc} 3.000000"}}));

  std::string text;
  m.AppendText(text);
  // Only the total length and one whole line are checked, which leaves the order of lines open: 15
  // + 8 + 15 = 38 characters in any order.
  EXPECT_EQ(text.size(), std::string("b{db} 2.000000\na{da} x\nc{dc} 3.000000\n").size());
  EXPECT_NE(text.find("a{da} x\n"), std::string::npos);
}

TEST(MetricsTest, JSONSortsKeys) {
  Metrics m;
  m.Set("smart_device_healthy", MetricSingleValue{"SMART disk healthy", 1});
  m.Set("cs_status", MetricString{"<status> & more", "active"});
  m.Set("cs_op_time", MetricSingleValue{kOpTime, 1e-7});
  m.Set("nan", MetricSingleValue{"n", std::nan("")});
  std::string out;
  json::Writer w(out);
  m.AppendJSON(w);
  // Keys come out sorted although smart_device_healthy was set first. Numbers here are not cut to
  // six decimals, so 1e-7 survives; NaN, which JSON has no number for, becomes a quoted string,
  // and <, > and & are escaped.
  EXPECT_EQ(out, R"({"cs_op_time":{"description":"The mean time per IO request","value":1e-7},)"
                 R"("cs_status":{"description":"\u003cstatus\u003e \u0026 more","value":"active"},)"
                 R"("nan":{"description":"n","value":"NaN"},)"
                 R"("smart_device_healthy":{"description":"SMART disk healthy","value":1}})");
}

TEST(DevicesMetricsTest, SortedByDeviceName) {
  DevicesMetrics d;
  EXPECT_EQ(d.Find("sda"), nullptr);
  d.FindOrInsert("sdc").Set("k", MetricSingleValue{"d", 3});
  d.FindOrInsert("sda", 4).Set("k", MetricSingleValue{"d", 1});
  d.FindOrInsert("sdb").Set("k", MetricSingleValue{"d", 2});
  // sda exists by now, so this returns its set and adds j beside k; a fresh set would fail the
  // size check of 2 below.
  d.FindOrInsert("sda").Set("j", MetricSingleValue{"d", 0});
  d.ShrinkToFit();  // moves the maps; values and order stay
  ASSERT_EQ(d.size(), 3u);
  std::string names;
  for (const auto& [name, metrics] : d) names += name + ",";
  EXPECT_EQ(names, "sda,sdb,sdc,");
  // Looked up after ShrinkToFit, since that call moves the maps and an older pointer could dangle.
  ASSERT_NE(d.Find("sda"), nullptr);
  EXPECT_EQ(d.Find("sda")->size(), 2u);
  EXPECT_EQ(FloatValue(*d.Find("sdc")->Find("k")), 3);

  std::string out;
  json::Writer w(out);
  d.AppendJSON(w);
  // Both levels are sorted: devices by name, and within sda j before k, though k was set first.
  EXPECT_EQ(
      out,
      R"({"sda":{"j":{"description":"d","value":0},"k":{"description":"d","value":1}},)"
      R"("sdb":{"k":{"description":"d","value":2}},"sdc":{"k":{"description":"d","value":3}}})");
}

}  // namespace
}  // namespace diskmon::monitor
