/*
 * Checks the duration parser, the formatter, the YAML decoder and Config's comparison and text,
 * mostly with tables of cases run in a loop. The tests share no state, and each table row carries
 * its input and the expected value or error text. The parser and formatter are tested apart and
 * then against each other in a round trip.
 */
#include "pkg/promext/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The last row sits at the upper limit: 9223372036854 ms is 9223372036854000000 ns, just under the
// largest 64-bit count, and one millisecond more is among the failures below. "007m" shows that
// leading zeros are accepted.
TEST(ParsePromDurationTest, Valid) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      // One unit.
      {"15s", 15s},
      {"1m", 1min},
      {"90s", 90s},
      {"2h", 2h},
      {"3d", 72h},
      {"1w", 168h},
      {"1y", 365 * 24h},
      {"250ms", 250ms},
      {"0s", 0s},
      {"007m", 7min},
      {"0", 0s},
      {"", 0s},
      // Several units, largest first, any of them left out.
      {"1m30s", 90s},
      {"1h30m", 90min},
      {"1h0m5s", 1h + 5s},
      {"2d12h", 60h},
      {"1y2w3d4h5m6s7ms", 365 * 24h + 2 * 168h + 3 * 24h + 4h + 5min + 6s + 7ms},
      {"1m5ms", 1min + 5ms},
      {"1s500ms", 1500ms},
      {"0h0m0s", 0s},
      {"106751d23h47m16s854ms", 9223372036854ms},  // the largest whole milliseconds
  };
  for (const Case& c : cases) {
    auto d = ParsePromDuration(c.text);
    // Stops at the first failure, since reading the value of a failed result makes no sense; the
    // message names the text.
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// The rows fail at different points of the parser. "1mss" reads "ms" and then finds "s" without
// digits, "15us" finds no unit at all, and "1m0" shows that a bare zero is accepted just as the
// whole text, not as a last term.
TEST(ParsePromDurationTest, Invalid) {
  struct Case {
    const char* why;
    std::vector<const char*> texts;
  } cases[] = {
      {"no unit", {"15", "1m30", "00", "1m0"}},
      {"no digits", {"s", "m30s"}},
      {"fraction", {"1.5s", "1m0.5s"}},
      {"sign", {"-1s", "+1s"}},
      {"blank", {" 15s", "15s ", "1m 30s"}},
      {"other unit", {"15S", "15us", "15ns", "1mss", "1sm"}},
      {"out of order", {"30s1m", "5ms1s", "1d1y"}},
      {"repeated unit", {"1m1m", "1s2s"}},
      {"too large", {"10000000000000000000s", "300y", "106751d23h47m16s855ms", "292y30w"}},
  };
  for (const Case& c : cases) {
    for (const char* text : c.texts) {
      auto d = ParsePromDuration(text);
      ASSERT_FALSE(d) << c.why << ": " << text;
      // The error quotes the whole text, not the term that failed, so "1m 30s" appears in full.
      EXPECT_EQ(d.error().Text(), fmt::format("not a valid duration string: \"{}\"", text));
    }
  }
}

// The rows around a week and a year pin the rule for large units: 168h prints as "1w" but 8 days
// as "8d", and 366 days stay days while 730 become "2y". 1500us is not whole milliseconds and
// takes FormatDuration's form.
TEST(FormatPromDurationTest, AsPrometheusPrintsIt) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {15s, "15s"},
      {1min, "1m"},
      {90s, "1m30s"},
      {1h, "1h"},
      {90min, "1h30m"},
      {1h + 5s, "1h5s"},
      {24h, "1d"},
      {36h, "1d12h"},
      {168h, "1w"},
      {336h, "2w"},
      {8 * 24h, "8d"},  // weeks only when they divide it
      {90 * 24h, "90d"},
      {8760h, "1y"},
      {366 * 24h, "366d"},  // years only when they divide
                            // it
      {730 * 24h, "2y"},
      {1500ms, "1s500ms"},
      {48h + 1s, "2d1s"},
      {-30s, "-30s"},
      {-90s, "-1m30s"},
      {1500us, "1.5ms"},
      {1ns, "1ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPromDuration(c.d), c.want) << c.d.count();
  }
}

// The values are all whole milliseconds, because a finer one such as 1500us prints as "1.5ms",
// which the parser rejects as a fraction.
TEST(FormatPromDurationTest, RoundTripsThroughParse) {
  for (Duration d : {Duration(15s), Duration(1min), Duration(90s), Duration(36h), Duration(7ms),
                     Duration(1h + 1ms), Duration(15 * 24h), Duration(9223372036854ms)}) {
    auto back = ParsePromDuration(FormatPromDuration(d));
    ASSERT_TRUE(back) << FormatPromDuration(d);
    EXPECT_EQ(*back, d);
  }
}

// In the full configuration the job has its own interval of 5s, and the result must still be the
// global 15s. The rows that expect zero reach it by different ways: a missing key, a null value,
// or an empty string that goes through the parser.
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
      {"combined units", "global:\n  scrape_interval: 1m30s\n", 90s},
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

// Column 20 is where the value starts: two blanks, the 16 characters of "scrape_interval:" and one
// more blank come before it. For malformed YAML the row asks just for "line", as the rest of the
// wording is the YAML library's.
TEST(DecodeConfigTest, Failures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // part of the error text
  } cases[] = {
      {"units out of order", "global:\n  scrape_interval: 30s1m\n",
       "line 2, column 20: not a valid duration string: \"30s1m\""},
      {"fraction", "global:\n  scrape_interval: 1.5m\n", "not a valid duration string: \"1.5m\""},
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
  a.Global.ScrapeInterval = 90s;
  // The text is built from the value, so 90s reads "1m30s" whatever spelling it was set from.
  EXPECT_EQ(a.String(), "{Global:{ScrapeInterval:1m30s}}");
}

}  // namespace
}  // namespace diskmon::promext
