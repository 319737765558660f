#include "pkg/promext/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ParsePromDurationTest, Valid) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"15s", 15s},      {"1m", 1min},     {"90s", 90s}, {"2h", 2h},     {"3d", 72h}, {"1w", 168h},
      {"1y", 365 * 24h}, {"250ms", 250ms}, {"0s", 0s},   {"007m", 7min}, {"", 0s},
  };
  for (const Case& c : cases) {
    auto d = ParsePromDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParsePromDurationTest, Invalid) {
  for (const char* text : {"1m30s", "1h1m", "15", "s", "1.5s", "-1s", "+1s", " 15s", "15s ", "15S",
                           "15us", "15ns", "1mss", "10000000000000000000s", "300y"}) {
    auto d = ParsePromDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().Text(), fmt::format("not a valid duration string: \"{}\"", text));
  }
}

TEST(FormatPromDurationTest, LargestExactUnit) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {15s, "15s"},          {1min, "1m"},   {90s, "90s"},      {1h, "1h"},
      {90min, "90m"},     {24h, "1d"},           {168h, "1w"},   {336h, "2w"},      {8760h, "1y"},
      {1500ms, "1500ms"}, {48h + 1s, "172801s"}, {-30s, "-30s"}, {1500us, "1.5ms"}, {1ns, "1ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPromDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatPromDurationTest, RoundTripsThroughParse) {
  for (Duration d : {Duration(15s), Duration(1min), Duration(90s), Duration(36h), Duration(7ms)}) {
    auto back = ParsePromDuration(FormatPromDuration(d));
    ASSERT_TRUE(back) << FormatPromDuration(d);
    EXPECT_EQ(*back, d);
  }
}

TEST(DecodeConfigTest, ReadsTheGlobalScrapeInterval) {
  struct Case {
    const char* name;
    const char* yaml;
    Duration want;
  } cases[] = {
      {"full config", R"(global:
  scrape_interval: 15s
  evaluation_interval: 1m
  external_labels:
    dc: east
scrape_configs:
  - job_name: node
    scrape_interval: 5s
    static_configs:
      - targets: ["127.0.0.1:9100"]
)",
       15s},
      {"quoted", "global:\n  scrape_interval: \"2m\"\n", 2min},
      {"no global", "scrape_configs: []\n", 0s},
      {"no scrape_interval", "global:\n  evaluation_interval: 30s\n", 0s},
      {"empty scrape_interval", "global:\n  scrape_interval:\n", 0s},
      {"empty string", "global:\n  scrape_interval: \"\"\n", 0s},
      {"null global", "global: ~\n", 0s},
      {"empty text", "", 0s},
      {"only a job's interval", "scrape_configs:\n  - job_name: a\n    scrape_interval: 5s\n", 0s},
  };
  for (const Case& c : cases) {
    auto cfg = DecodeConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Global.ScrapeInterval, c.want) << c.name;
  }
}

TEST(DecodeConfigTest, Failures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // part of the error text
  } cases[] = {
      {"combined duration", "global:\n  scrape_interval: 1m30s\n",
       "line 2, column 20: not a valid duration string: \"1m30s\""},
      {"number", "global:\n  scrape_interval: 15\n", "not a valid duration string: \"15\""},
      {"list", "global:\n  scrape_interval: [15s]\n",
       "line 2, column 20: scrape_interval is not a duration string"},
      {"global not a mapping", "global: 15s\n", "global section is not a mapping"},
      {"not a mapping", "- a\n- b\n", "configuration is not a mapping"},
      {"bad YAML", "global:\n  scrape_interval: [15s\n", "line"},
  };
  for (const Case& c : cases) {
    auto cfg = DecodeConfig(c.yaml);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

TEST(ConfigTest, EqualityAndText) {
  Config a, b;
  EXPECT_EQ(a, b);
  a.Global.ScrapeInterval = 15s;
  EXPECT_NE(a, b);
  b.Global.ScrapeInterval = 15s;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.String(), "{Global:{ScrapeInterval:15s}}");
}

}  // namespace
}  // namespace diskmon::promext
