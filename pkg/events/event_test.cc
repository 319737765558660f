/*
 * These tests pin down how a type-erased event behaves for different kinds of held value: lookup
 * by type, sharing between copies, equality, the long and short text forms, the identity of the
 * closed error and the function matcher. Small local structs each lack or offer one ability, such
 * as operator==, String() or an ID member, and so steer the templates into a particular branch.
 * Most tests are tables whose case name is printed on failure.
 */
#include "pkg/events/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/multi.h"

namespace diskmon::events {
namespace {

// The defaulted operator== covers both members, so a difference in either one makes two events
// unequal. Having no ID member, it is briefly printed by its type name alone.
struct Config {
  int interval = 0;
  std::string name;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Named {
  std::string String() const { return "named-" + std::to_string(id); }
  int id = 0;
};

// With neither operator== nor a text form, this type reaches the fallbacks: identity for equality,
// and the type's name for text.
struct NoEq {
  int v = 0;
};

TEST(EventTest, AsTestsTheExactType) {
  Event i(42);
  ASSERT_NE(i.As<int>(), nullptr);
  EXPECT_EQ(*i.As<int>(), 42);
  // Lookup compares type ids and converts nothing, so an int is not found as a long even on
  // platforms where both have the same size.
  EXPECT_EQ(i.As<long>(), nullptr);
  EXPECT_EQ(i.As<std::string>(), nullptr);

  const std::string s = "text";
  Event str(s);  // decays to std::string
  ASSERT_NE(str.As<std::string>(), nullptr);
  EXPECT_EQ(*str.As<std::string>(), "text");

  auto cfg = std::make_shared<const Config>(Config{15, "a"});
  Event shared = Event::Make(cfg);
  ASSERT_NE(shared.As<std::shared_ptr<const Config>>(), nullptr);
  EXPECT_EQ(shared.As<std::shared_ptr<const Config>>()->get(), cfg.get()) << "not copied";
  // Dropping const from the pointee names a different shared_ptr type, so the lookup gives null
  // although a shared_ptr is held.
  EXPECT_EQ(shared.As<std::shared_ptr<Config>>(), nullptr);

  Event empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(i.Empty());
  EXPECT_EQ(empty.As<int>(), nullptr);
}

TEST(EventTest, CopiesShareTheValue) {
  Event a(std::vector<int>{1, 2, 3});
  Event b = a;
  // Equal addresses show that both events refer to one vector, not to two with the same contents.
  EXPECT_EQ(a.As<std::vector<int>>(), b.As<std::vector<int>>());
}

TEST(EventTest, Equal) {
  auto c1 = std::make_shared<const Config>(Config{15, "a"});
  // Each twin has an equal value at another address. The Config pair is equal through operator==,
  // while the NoEq pair differs because only the addresses can be compared.
  auto c1Twin = std::make_shared<const Config>(Config{15, "a"});
  auto c2 = std::make_shared<const Config>(Config{30, "a"});
  auto n1 = std::make_shared<const NoEq>(NoEq{1});
  auto n1Twin = std::make_shared<const NoEq>(NoEq{1});
  // Used for both sides of one case: the copies share a holder, so Equal returns true before the
  // missing operator== matters.
  Event noEq(NoEq{1});
  struct TestCase {
    const char* name;
    Event a, b;
    bool want;
  };
  // Event(1) and Event(1L) differ at the type check, before their values are looked at. The raw
  // pointer case borrows from c1 and c1Twin, which outlive the table.
  const TestCase cases[] = {
      {"both empty", Event(), Event(), true},
      {"empty and value", Event(), Event(0), false},
      {"equal ints", Event(1), Event(1), true},
      {"different ints", Event(1), Event(2), false},
      {"same number, different types", Event(1), Event(1L), false},
      {"equal records", Event(Config{15, "a"}), Event(Config{15, "a"}), true},
      {"records differ in one member", Event(Config{15, "a"}), Event(Config{15, "b"}), false},
      {"equal containers", Event(std::vector<int>{1, 2}), Event(std::vector<int>{1, 2}), true},
      {"same pointee", Event(c1), Event(c1), true},
      {"equal pointees", Event(c1), Event(c1Twin), true},
      {"different pointees", Event(c1), Event(c2), false},
      {"null pointers", Event(std::shared_ptr<const Config>()),
       Event(std::shared_ptr<const Config>()), true},
      {"null and non-null", Event(std::shared_ptr<const Config>()), Event(c1), false},
      {"raw pointers compare pointees", Event(c1.get()), Event(c1Twin.get()), true},
      {"no == : separate values differ", Event(NoEq{1}), Event(NoEq{1}), false},
      {"no == : copies of one event", noEq, noEq, true},
      {"no == : same pointee", Event(n1), Event(n1), true},
      {"no == : different pointees", Event(n1), Event(n1Twin), false},
  };
  for (const TestCase& tc : cases) {
    EXPECT_EQ(Equal(tc.a, tc.b), tc.want) << tc.name;
    // Swapping the sides also puts the empty event and the null pointer in the other position, so
    // both halves of the null checks are exercised.
    EXPECT_EQ(Equal(tc.b, tc.a), tc.want) << tc.name << " (swapped)";
  }
}

TEST(EventTest, UniquePointerEvents) {
  // The pointer is moved into the shared holder, so even a move-only value can be held by an event
  // that is itself copyable.
  Event a(std::make_unique<Config>(Config{1, "x"}));
  Event b(std::make_unique<Config>(Config{1, "x"}));
  Event c(std::make_unique<Config>(Config{2, "x"}));
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, c));
  ASSERT_NE(a.As<std::unique_ptr<Config>>(), nullptr);
  EXPECT_EQ((*a.As<std::unique_ptr<Config>>())->interval, 1);
}

TEST(EventTest, String) {
  struct TestCase {
    const char* name;
    Event ev;
    std::string want;
  };
  // The literal decays to a const char*, which PointerLike leaves out because it converts to a
  // string_view; it therefore prints as its characters and without a leading "&".
  const TestCase cases[] = {
      {"empty", Event(), "<nil>"},
      {"int", Event(42), "42"},
      {"string", Event(std::string("abc")), "abc"},
      {"C string", Event("lit"), "lit"},
      {"String method", Event(Named{7}), "named-7"},
      {"pointer to formattable", Event(std::make_shared<const int>(7)), "&7"},
      {"pointer to String method", Event(std::make_shared<const Named>(Named{3})), "&named-3"},
      {"null pointer", Event(std::shared_ptr<const Named>()), "<nil>"},
      {"no text form", Event(NoEq{1}), "diskmon::events::(anonymous namespace)::NoEq"},
  };
  for (const TestCase& tc : cases) EXPECT_EQ(tc.ev.String(), tc.want) << tc.name;

  // The address changes between runs, so the expected text is built from the pointer itself. The
  // name in front is that of the pointee, not of the shared_ptr.
  auto p = std::make_shared<const NoEq>();
  EXPECT_EQ(Event(p).String(), fmt::format("diskmon::events::(anonymous namespace)::NoEq@{}",
                                           static_cast<const void*>(p.get())));
}

// A record as large as a CS record's text can get.
struct Record {
  int64_t ID = 0;
  // Brief must not go through this: the expected "Record{ID:1025}" would fail against 10000
  // characters.
  std::string String() const { return std::string(10000, 'x'); }
};

TEST(EventTest, Brief) {
  struct TestCase {
    const char* name;
    Event ev;
    std::string want;
  };
  // One byte over kMaxBriefText, the shortest text that is replaced by its length; 64 bytes would
  // still be printed whole.
  const std::string long_text(65, 'y');
  // The short names drop everything up to the last "::", so the anonymous namespace seen in the
  // String test does not appear here.
  const TestCase cases[] = {
      {"empty", Event(), "<nil>"},
      {"int", Event(42), "42"},
      {"short string", Event(std::string("abc")), "abc"},
      {"long string", Event(long_text), "text(65 bytes)"},
      {"record with ID", Event(Record{1025}), "Record{ID:1025}"},
      {"pointer to record with ID", Event(std::make_shared<const Record>(Record{7})),
       "&Record{ID:7}"},
      {"record without ID", Event(Config{30, "a"}), "Config"},
      {"null pointer", Event(std::shared_ptr<const Record>()), "<nil>"},
  };
  for (const TestCase& tc : cases) EXPECT_EQ(tc.ev.Brief(), tc.want) << tc.name;
}

TEST(EventTest, IsSinkClosedIsIdentity) {
  EXPECT_EQ(ErrSinkClosed().Text(), "events: sink is closed");
  EXPECT_EQ(ErrEmptyEvent().Text(), "events: empty event");
  struct TestCase {
    const char* name;
    Error err;
    bool want;
  };
  // Only the shared error value itself matches. Code that wraps a sink's error before testing it
  // with IsSinkClosed therefore gets false.
  const TestCase cases[] = {
      {"itself", ErrSinkClosed(), true},
      {"no error", Error(), false},
      {"same text", Error::New("events: sink is closed"), false},
      {"wrapped", Wrap(ErrSinkClosed(), "op"), false},
      {"in a MultiError", errors::NewMultiError(ErrSinkClosed()), false},
      {"in a two-member MultiError", errors::NewMultiError(ErrSinkClosed(), Error::New("x")),
       false},
  };
  for (const TestCase& tc : cases) EXPECT_EQ(IsSinkClosed(tc.err), tc.want) << tc.name;
}

TEST(EventTest, MatcherFuncCallsTheFunction) {
  // Recording the arguments shows that each Match calls the function once and in order, while the
  // even and odd inputs show that its answer is passed through unchanged.
  std::vector<int> seen;
  MatcherFunc m([&](const Event& ev) {
    seen.push_back(*ev.As<int>());
    return *ev.As<int>() % 2 == 0;
  });
  EXPECT_TRUE(m.Match(Event(2)));
  EXPECT_FALSE(m.Match(Event(3)));
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace diskmon::events
