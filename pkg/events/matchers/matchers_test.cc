/*
 * Feeds the ready-made matchers short sequences of events and compares the answers one by one.
 * Changed() depends on what it saw before, so the order of each feed matters and each case gets a
 * matcher of its own. AnyOf() is checked both for its answers and for which members it asks.
 */
#include "pkg/events/matchers/matchers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace diskmon::events::matchers {
namespace {

struct Config {
  int scrapeIntervalSeconds = 0;
  std::string job;
  friend bool operator==(const Config&, const Config&) = default;
};

TEST(MatchersTest, AllAcceptsEveryValue) {
  auto all = All();
  // Zero, an empty string, a default struct and a null pointer are still values: All() must accept
  // them whatever the payload.
  const Event values[] = {Event(0), Event(std::string()), Event(Config{}),
                          Event(std::shared_ptr<const Config>()), Event(-1.5)};
  for (const Event& ev : values) EXPECT_TRUE(all->Match(ev)) << ev.String();
}

TEST(MatchersTest, ChangedAcceptsOnlyDifferentValues) {
  const Config a{15, "prom"}, b{30, "prom"};
  struct TestCase {
    const char* name;
    std::vector<Event> feed;
    std::vector<bool> want;
  };
  // The last A is accepted because only the latest accepted event is remembered, which is b by
  // then; an A seen earlier does not count.
  const TestCase cases[] = {
      {"A A B A", {Event(a), Event(a), Event(b), Event(a)}, {true, false, true, true}},
      {"equal copies are unchanged",
       {Event(Config{15, "prom"}), Event(Config{15, "prom"})},
       {true, false}},
      {"one member differs", {Event(a), Event(Config{15, "other"})}, {true, true}},
      {"compared through shared references",
       {Event(std::make_shared<const Config>(a)), Event(std::make_shared<const Config>(a)),
        Event(std::make_shared<const Config>(b))},
       {true, false, true}},
      {"a different type is a change",
       {Event(a), Event(std::make_shared<const Config>(a))},
       {true, true}},
  };
  for (const TestCase& tc : cases) {
    auto changed = Changed();
    std::vector<bool> got;
    for (const Event& ev : tc.feed) got.push_back(changed->Match(ev));
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(MatchersTest, ChangedMatchersKeepSeparateMemories) {
  auto m1 = Changed();
  auto m2 = Changed();
  EXPECT_TRUE(m1->Match(Event(Config{15, "x"})));
  EXPECT_TRUE(m2->Match(Event(Config{15, "x"}))) << "m2 has seen nothing yet";
  EXPECT_TRUE(m2->Match(Event(Config{30, "x"})));
  // m2 has moved on to 30 while m1 still holds 15; with a shared memory this 15 would count as a
  // change.
  EXPECT_FALSE(m1->Match(Event(Config{15, "x"}))) << "m1 still remembers its own last event";
}

TEST(MatchersTest, AnyOf) {
  auto even = std::make_shared<MatcherFunc>([](const Event& ev) { return *ev.As<int>() % 2 == 0; });
  auto big = std::make_shared<MatcherFunc>([](const Event& ev) { return *ev.As<int>() > 10; });
  struct TestCase {
    const char* name;
    std::vector<std::shared_ptr<Matcher>> ms;
    std::vector<bool> want;  // for 1, 2, 11, 12
  };
  // For 1, 2, 11, 12 even gives no, yes, no, yes and big gives no, no, yes, yes; together that is
  // no, yes, yes, yes.
  const TestCase cases[] = {
      {"none accepts nothing", {}, {false, false, false, false}},
      {"one behaves as that one", {even}, {false, true, false, true}},
      {"either", {even, big}, {false, true, true, true}},
  };
  for (const TestCase& tc : cases) {
    auto any = AnyOf(tc.ms);
    std::vector<bool> got;
    for (int v : {1, 2, 11, 12}) got.push_back(any->Match(Event(v)));
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(MatchersTest, AnyOfStopsAtTheFirstAccepting) {
  std::vector<std::string> asked;
  auto named = [&](std::string name, bool answer) {
    // name and answer are copied because they end with the call to named; asked is shared, so that
    // the order across matchers shows.
    return std::make_shared<MatcherFunc>([&asked, name, answer](const Event&) {
      asked.push_back(name);
      return answer;
    });
  };
  auto any = AnyOf({named("a", false), named("b", true), named("c", true)});
  EXPECT_TRUE(any->Match(Event(1)));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace diskmon::events::matchers
