/*
 * Checks what a Filter returns together with what reaches the sink behind it. A RecordingSink
 * stands in as dst and logs its calls as text such as "write:2" or "close", so the log shows which
 * events passed, in what order, and whether dst was closed. The table tests build a new sink and
 * filter for each case, because the log and the closed state outlive a call.
 */
#include "pkg/events/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/events/test_sink.h"

namespace diskmon::events {
namespace {

using testing::RecordingSink;

// Dereferences As<int>() without a check, so it may be asked only about events that hold an int.
// The batches below that contain Event() count on the filter to refuse that event before it asks
// the matcher.
std::shared_ptr<Matcher> Even() {
  return std::make_shared<MatcherFunc>([](const Event& ev) { return *ev.As<int>() % 2 == 0; });
}

TEST(FilterTest, String) { EXPECT_EQ(NewFilter(nullptr, nullptr)->String(), "events.Filter"); }

TEST(FilterTest, Write) {
  const Error boom = Error::New("boom");
  struct TestCase {
    const char* name;
    int value;
    Error dstErr;
    Error want;
    std::vector<std::string> wantCalls;
  };
  // The value 3 with boom shows the order: 3 % 2 is 1, so dst is never asked and its error cannot
  // surface; 4 matches, so the same boom comes back.
  const TestCase cases[] = {
      {"no match: dropped silently", 1, Error(), Error(), {}},
      {"no match: dst failure not reached", 3, boom, Error(), {}},
      {"match: passed on", 2, Error(), Error(), {"write:2"}},
      {"match: dst failure given unchanged", 4, boom, boom, {"write:4"}},
  };
  for (const TestCase& tc : cases) {
    auto dst = std::make_shared<RecordingSink>("dst", tc.dstErr);
    auto f = NewFilter(dst, Even());
    EXPECT_EQ(f->Write(Context::Background(), Event(tc.value)), tc.want) << tc.name;
    EXPECT_EQ(dst->Calls(), tc.wantCalls) << tc.name;
  }
}

TEST(FilterTest, WithoutMatcherPassesEverything) {
  auto dst = std::make_shared<RecordingSink>("dst", Error());
  auto f = NewFilter(dst, nullptr);
  EXPECT_FALSE(f->Write(Context::Background(), Event(1)));
  EXPECT_FALSE(f->Write(Context::Background(), Event(2)));
  EXPECT_EQ(dst->Calls(), (std::vector<std::string>{"write:1", "write:2"}));
}

TEST(FilterTest, ClosedFilterRejectsEverythingAndLeavesDstAlone) {
  auto dst = std::make_shared<RecordingSink>();
  int asked = 0;
  // Counts its calls and rejects every event. On an open filter Write(1) would give no error, so
  // ErrSinkClosed() below shows that the closed check comes before the matcher.
  auto f = NewFilter(dst, std::make_shared<MatcherFunc>([&](const Event&) {
                       ++asked;
                       return false;
                     }));
  EXPECT_FALSE(f->Close(Context::Background()));
  EXPECT_EQ(f->Write(Context::Background(), Event(1)), ErrSinkClosed()) << "would not match";
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(f->Close(Context::Background()));
  EXPECT_EQ(dst->Calls(), std::vector<std::string>{"close"}) << "dst closed once";
}

TEST(FilterTest, CloseGivesDstCloseErrorUnwrapped) {
  const Error nope = Error::New("nope");
  auto dst = std::make_shared<RecordingSink>("dst", Error(), nope);
  auto f = NewFilter(dst, Even());
  EXPECT_EQ(f->Close(Context::Background()), nope);
  EXPECT_EQ(f->Write(Context::Background(), Event(2)), ErrSinkClosed()) << "stays closed";
  EXPECT_FALSE(f->Close(Context::Background()));
  EXPECT_EQ(dst->Closes(), 1);
}

TEST(FilterTest, RefusesTheEmptyEvent) {
  auto dst = std::make_shared<RecordingSink>();
  // Accepts everything, so the refusal cannot be mistaken for a dropped event, which would give no
  // error.
  auto f = NewFilter(dst, std::make_shared<MatcherFunc>([](const Event&) { return true; }));
  EXPECT_EQ(f->Write(Context::Background(), Event()), ErrEmptyEvent());
  EXPECT_TRUE(dst->Calls().empty());
}

// The matcher keeps unguarded state: the filter must serialise its calls
// (ThreadSanitizer reports a race otherwise) and pass every match on.
TEST(FilterTest, SerialisesMatcherAndDst) {
  auto dst = std::make_shared<RecordingSink>();
  int calls = 0;  // unguarded on purpose
  // The result is 1 on odd calls and 0 on even ones, so half of the events match. Which ones
  // depends on how the threads interleave, hence the checks below count events and do not compare
  // values.
  auto f = NewFilter(dst, std::make_shared<MatcherFunc>([&](const Event&) { return ++calls % 2; }));
  constexpr int kThreads = 4, kWrites = 500;
  {
    // The writers are joined when this scope ends; only then may calls be read without a race.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(f->Write(Context::Background(), Event(i)));
      });
    }
  }
  // 4 * 500 = 2000 calls, 1000 of them matches; increments lost to overlapping calls would lower
  // the first number.
  EXPECT_EQ(calls, kThreads * kWrites);
  EXPECT_EQ(dst->Events().size(), static_cast<size_t>(kThreads * kWrites / 2));
}

// The matching events of a batch go on to dst as one batch; each event's
// result is dst's for it, none for the events dropped.
TEST(FilterTest, WriteBatch) {
  const Error boom = Error::New("boom");
  struct TestCase {
    const char* name;
    std::vector<Event> evs;
    Error dstErr;
    bool closed;
    std::vector<Error> want;  // empty: no failure
    std::vector<std::string> wantCalls;
  };
  // Failures must land at the event's place in the caller's batch, not in the one sent to dst. For
  // 2, 3, 4, 6 dst gives three errors; they belong at 0, 2 and 3, and place 1, the dropped 3,
  // stays without error.
  const TestCase cases[] = {
      {"matching ones passed on in order",
       {Event(1), Event(2), Event(3), Event(4)},
       {},
       false,
       {},
       {"write:2", "write:4"}},
      {"none matching", {Event(1), Event(3)}, {}, false, {}, {}},
      {"all matching", {Event(2), Event(4)}, {}, false, {}, {"write:2", "write:4"}},
      {"all matching, dst failures by event",
       {Event(2), Event(4)},
       boom,
       false,
       {boom, boom},
       {"write:2", "write:4"}},
      {"one left out between matching ones",
       {Event(2), Event(3), Event(4), Event(6)},
       boom,
       false,
       {boom, Error(), boom, boom},
       {"write:2", "write:4", "write:6"}},
      {"empty event first",
       {Event(), Event(2)},
       {},
       false,
       {ErrEmptyEvent(), Error()},
       {"write:2"}},
      {"dst failures by event",
       {Event(1), Event(2), Event(4)},
       boom,
       false,
       {Error(), boom, boom},
       {"write:2", "write:4"}},
      {"empty event refused, others passed on",
       {Event(2), Event()},
       {},
       false,
       {Error(), ErrEmptyEvent()},
       {"write:2"}},
      {"closed filter refuses all",
       {Event(1), Event(2)},
       {},
       true,
       {ErrSinkClosed(), ErrSinkClosed()},
       {"close"}},
  };
  for (const TestCase& tc : cases) {
    auto dst = std::make_shared<RecordingSink>("dst", tc.dstErr);
    auto f = NewFilter(dst, Even());
    if (tc.closed) {
      ASSERT_FALSE(f->Close(Context::Background()));
    }
    // Where nothing failed, want is an empty vector, which differs from a vector of empty errors,
    // so the comparison also fixes that form of the result.
    EXPECT_EQ(f->WriteBatch(Context::Background(), tc.evs), tc.want) << tc.name;
    EXPECT_EQ(dst->Calls(), tc.wantCalls) << tc.name;
  }
}

// A matcher may keep state: it sees every event of a batch exactly once, in
// order, wherever the first event is left out.
TEST(FilterTest, WriteBatchAsksTheMatcherOncePerEvent) {
  // -1 leaves nothing out; 0 to 3 drop the event at the start, in the middle or at the end. With 1
  // left out, dst gets write:0, write:2 and write:3, while the matcher has still seen all four.
  for (int leftOut = -1; leftOut < 4; ++leftOut) {
    std::vector<int> seen;
    auto matcher = std::make_shared<MatcherFunc>([&](const Event& ev) {
      seen.push_back(*ev.As<int>());
      return *ev.As<int>() != leftOut;
    });
    auto dst = std::make_shared<RecordingSink>("dst");
    auto f = NewFilter(dst, matcher);
    const std::vector<Event> evs = {Event(0), Event(1), Event(2), Event(3)};
    EXPECT_TRUE(f->WriteBatch(Context::Background(), evs).empty());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << "left out: " << leftOut;
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
      if (i != leftOut) want.push_back("write:" + std::to_string(i));
    }
    EXPECT_EQ(dst->Calls(), want) << "left out: " << leftOut;
  }
}

}  // namespace
}  // namespace diskmon::events
