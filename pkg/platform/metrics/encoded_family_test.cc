/*
 * Checks the encoded gauge family's text against literal expositions and against what
 * SerializeText makes of an ordinary prometheus family with the same series. The step tables run
 * in order on one family, so an expected text builds on values set by earlier steps. The last test
 * lets two threads gather while the main thread sets values.
 */
#include "pkg/platform/metrics/encoded_family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <cmath>
#include <limits>
#include <thread>

#include "pkg/platform/metrics/gauge.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/platform/metrics/wrap.h"

namespace diskmon::metrics {
namespace {

using ::testing::HasSubstr;

struct Series {
  std::vector<std::string> values;  // node, csid, device
  double value;
};

std::string joined(const std::vector<TextPart>& parts) {
  std::string out;
  for (const TextPart& p : parts) out += p.View();
  return out;
}

// The same series in a prometheus-cpp family and in an encoded one, each in
// a registry of its own (behind a wrapper adding dc when dc is given), and
// with a second family around them: the encoded family's text is the text
// the prometheus family gives, byte for byte.
TEST(EncodedGaugeFamilyTest, TextIsWhatTheGatheredFamilyGives) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct TestCase {
    std::string name;
    std::string dc;
    std::vector<Series> series;
  };
  // Keys compare in the order of the sorted label names: csid, device, node. In the third case
  // csid "10" comes before "9" as text, and within "10" the quote character sorts before "a",
  // giving the values 1e-7, 0, 1, 0.25. With dc the labels of a line run csid, dc, device, node.
  const std::vector<TestCase> cases = {
      {"empty", "", {}},
      {"one", "", {{{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "1", "sda"}, 0.5}}},
      {"sorted by label values as text, not as numbers",
       "",
       {{{"n2", "10", "sdb"}, 1},
        {{"n1", "9", "sda"}, 0.25},
        {{"n1", "10", "sda"}, 0},
        {{"n1", "10", "sd\"b\\\n"}, 1e-7}}},
      {"special values",
       "",
       {{{"n", "1", "a"}, nan}, {{"n", "1", "b"}, inf}, {{"n", "1", "c"}, -inf}}},
      {"a constant label sorts among the others",
       "dc-1",
       {{{"n2", "2", "sdb"}, 0.125}, {{"n1", "1", "sda"}, 1}, {{"n1", "1", "sdc"}, 0.75}}},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto want = std::make_shared<Registry>();
    auto got = std::make_shared<Registry>();
    std::shared_ptr<Registerer> wantReg = want, gotReg = got;
    if (!tc.dc.empty()) {
      wantReg = WrapRegistererWith({{"dc", tc.dc}}, want);
      gotReg = WrapRegistererWith({{"dc", tc.dc}}, got);
    }
    auto old = NewGaugeFamily(*wantReg, "diskmon_cs_disk_health", "Health (0.0 - 1.0).");
    auto enc = NewEncodedGaugeFamily(*gotReg, "diskmon_cs_disk_health", "Health (0.0 - 1.0).",
                                     {"node", "csid", "device"});
    ASSERT_TRUE(old && enc);
    // These names sort on either side of the family under test, so with series the gather gives
    // three parts; without any, the neighbours run together into one.
    for (auto* r : {wantReg.get(), gotReg.get()}) {
      auto other = NewGaugeFamily(*r, "a_first", "Sorts first.");
      ASSERT_TRUE(other);
      (*other)->Add({}).Set(2);
      auto last = NewGaugeFamily(*r, "z_last", "Sorts last.");
      ASSERT_TRUE(last);
      (*last)->Add({{"x", "y"}}).Set(3);
    }
    for (const Series& s : tc.series) {
      (*old)
          ->Add({{"node", s.values[0]}, {"csid", s.values[1]}, {"device", s.values[2]}})
          .Set(s.value);
      (*enc)->Add(s.values).Set(s.value);
    }
    const std::string wantText = SerializeText(want->Gather().value());
    // GatherText takes the family's ready-made text, Gather goes through Collect; both must give
    // the same bytes.
    auto parts = got->GatherText();
    ASSERT_TRUE(parts) << parts.error().Text();
    EXPECT_EQ(joined(*parts), wantText);
    EXPECT_EQ(SerializeText(got->Gather().value()), wantText) << "collected";
    // The family's lines are one shared part between the others.
    EXPECT_EQ(parts->size(), tc.series.empty() ? 1u : 3u);
  }
}

TEST(EncodedGaugeFamilyTest, EncodedOncePerChange) {
  Registry r;
  auto f = NewEncodedGaugeFamily(r, "h", "H.", {"csid"});
  ASSERT_TRUE(f);
  auto& g1 = (*f)->Add({"1"});
  g1.Set(0.5);
  auto first = (*f)->CollectText({});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "# HELP h H.\n# TYPE h gauge\nh{csid=\"1\"} 0.5\n");

  struct Step {
    std::string what;
    std::function<void()> change;
    bool changes;
  };
  // Set(0.5) again returns before the exchange and Add of "1" finds the existing series, so
  // neither bumps version_.
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"the same value again", [&] { g1.Set(0.5); }, false},
      {"the same series again", [&] { (*f)->Add({"1"}); }, false},
      {"another value", [&] { g1.Set(0.25); }, true},
      {"a new series", [&] { (*f)->Add({"2"}); }, true},
  };
  for (const Step& s : steps) {
    // Encoding first absorbs the changes of earlier steps, so only this step's change can lead to
    // a new text.
    auto before = (*f)->CollectText({});
    s.change();
    auto after = (*f)->CollectText({});
    // This compares the shared pointers, not the bytes: the same pointer means nothing was encoded
    // again.
    EXPECT_EQ(before != after, s.changes) << s.what;
    EXPECT_EQ(*(*f)->CollectText({}), *after) << s.what;
  }
  EXPECT_EQ(*(*f)->CollectText({}),
            "# HELP h H.\n# TYPE h gauge\nh{csid=\"1\"} 0.25\nh{csid=\"2\"} 0\n");
  EXPECT_EQ(*(*f)->CollectText({{"dc", "x"}}),
            "# HELP h H.\n# TYPE h gauge\nh{csid=\"1\",dc=\"x\"} 0.25\nh{csid=\"2\",dc=\"x\"} 0\n");
}

// Each encoding writes out again only the values that changed since the one
// before; the text always shows every series' current value.
TEST(EncodedGaugeFamilyTest, EveryEncodingShowsTheCurrentValues) {
  Registry r;
  auto f = NewEncodedGaugeFamily(r, "h", "H.", {"csid"});
  ASSERT_TRUE(f);
  auto& g1 = (*f)->Add({"1"});
  auto& g2 = (*f)->Add({"2"});
  const std::string head = "# HELP h H.\n# TYPE h gauge\n";
  struct Step {
    std::string what;
    std::function<void()> change;
    prometheus::Labels extra;
    std::string want;  // after head
  };
  // Set compares bit patterns, so -0.0 counts as a change from 0 although == calls them equal.
  // Going from 0.5 to 0.25 and back bumps version_ twice, yet the bits match those of the kept
  // line, which is reused. The step with dc and the one after it each change the extra labels, so
  // the line prefixes are made anew both times.
  const Step steps[] = {
      {"new series", [] {}, {}, "h{csid=\"1\"} 0\nh{csid=\"2\"} 0\n"},
      {"one changes", [&] { g1.Set(0.5); }, {}, "h{csid=\"1\"} 0.5\nh{csid=\"2\"} 0\n"},
      {"negative zero is another value",
       [&] { g2.Set(-0.0); },
       {},
       "h{csid=\"1\"} 0.5\nh{csid=\"2\"} -0\n"},
      {"back and forth between encodings",
       [&] {
         g1.Set(0.25);
         g1.Set(0.5);
         g2.Set(1e21);
       },
       {},
       "h{csid=\"1\"} 0.5\nh{csid=\"2\"} 1e+21\n"},
      {"other constant labels",
       [&] { g1.Set(1); },
       {{"dc", "x"}},
       "h{csid=\"1\",dc=\"x\"} 1\nh{csid=\"2\",dc=\"x\"} 1e+21\n"},
      {"a series made meanwhile",
       [&] { (*f)->Add({"3"}).Set(0.125); },
       {},
       "h{csid=\"1\"} 1\nh{csid=\"2\"} 1e+21\nh{csid=\"3\"} 0.125\n"},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(*(*f)->CollectText(s.extra), head + s.want) << s.what;
  }
}

TEST(EncodedGaugeFamilyTest, ClashesAreRefused) {
  Registry r;
  // Both names are refused before the registry is asked, so "h" is still free for the valid
  // registration that follows.
  EXPECT_EQ(NewEncodedGaugeFamily(r, "0bad", "B.", {}).error().Text(),
            "invalid metric name \"0bad\"");
  EXPECT_EQ(NewEncodedGaugeFamily(r, "h", "H.", {"a-b"}).error().Text(),
            "invalid label name \"a-b\"");
  ASSERT_TRUE(NewEncodedGaugeFamily(r, "h", "H.", {"csid"}));
  // The name clashes although the first family has no series yet, because Describe names it.
  EXPECT_THAT(NewEncodedGaugeFamily(r, "h", "H.", {"csid"}).error().Text(), HasSubstr("\"h\""));

  // A constant label that the family has itself fails the gather, as
  // collecting does.
  auto inner = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"csid", "9"}}, inner);
  auto f = NewEncodedGaugeFamily(*wrapped, "w", "W.", {"csid"});
  ASSERT_TRUE(f);
  (*f)->Add({"1"}).Set(1);
  EXPECT_FALSE(inner->Gather());
  // CollectText returns null when an extra label is one of the family's own, and the gatherer then
  // collects the family, which fails.
  EXPECT_FALSE(inner->GatherText());
}

// CONCURRENCY: gathers while the values change in rounds get whole texts,
// each with every series once and only values that were set.
TEST(EncodedGaugeFamilyTest, GathersDuringChangesGetWholeTexts) {
  constexpr int kSeries = 200;
  constexpr int kRounds = 200;
  auto r = std::make_shared<Registry>();
  auto f = NewEncodedGaugeFamily(*r, "h", "H.", {"csid"});
  ASSERT_TRUE(f);
  std::vector<EncodedGaugeFamily::Gauge*> gauges;
  // Making all series before the threads start lets every gather expect exactly kSeries lines.
  for (int i = 0; i < kSeries; ++i) gauges.push_back(&(*f)->Add({std::to_string(i)}));

  std::atomic<bool> done{false};
  auto gather = [&] {
    while (!done.load()) {
      auto parts = r->GatherText();
      ASSERT_TRUE(parts);
      ASSERT_EQ(parts->size(), 1u);
      const std::string& text = *(*parts)[0].shared;
      int lines = 0;
      // The newline ending the TYPE line precedes the first sample, so that sample is counted too
      // and the header lines are not.
      for (size_t at = text.find("\nh{"); at != std::string::npos; at = text.find("\nh{", at + 1)) {
        ++lines;
        const size_t space = text.find(' ', at);
        const double v = std::stod(text.substr(space + 1));
        // Gauges start at 0 and the rounds set 1 to 199. One text may mix rounds, since gauges are
        // set one after another.
        EXPECT_TRUE(v >= 0 && v < kRounds && v == std::floor(v)) << v;
      }
      EXPECT_EQ(lines, kSeries);
      EXPECT_EQ(text.back(), '\n');
    }
  };
  std::jthread g1(gather), g2(gather);
  for (int round = 1; round < kRounds; ++round) {
    for (auto* g : gauges) g->Set(round);
  }
  // The gatherers loop until this is set, and the jthreads join when they go out of scope, so
  // without it the test would never end.
  done = true;
}

}  // namespace
}  // namespace diskmon::metrics
