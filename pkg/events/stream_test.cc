#include "pkg/events/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace diskmon::events {
namespace {

const Context kBg = Context::Background();

std::vector<int> Values(const std::vector<Event>& evs) {
  std::vector<int> out;
  for (const Event& ev : evs) out.push_back(*ev.As<int>());
  return out;
}

// Everything ready on c now.
std::vector<Event> TakeReady(const Chan<Event>& c) {
  std::vector<Event> got;
  TrySelect(RecvAll(c, &got));
  return got;
}

TEST(StreamTest, String) { EXPECT_EQ(NewStream()->String(), "events.Stream"); }

// Nobody reads: every write still returns at once and keeps its events.
TEST(StreamTest, WritesWaitForNoReaderAndKeepTheirOrder) {
  auto s = NewStream();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(s->Write(kBg, Event(i)));
  const std::vector<Event> batch = {Event(1000), Event(), Event(1001)};
  const std::vector<Error> errs = s->WriteBatch(kBg, batch);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1], ErrEmptyEvent());
  EXPECT_FALSE(errs[2]);
  EXPECT_EQ(s->Write(kBg, Event()), ErrEmptyEvent());
  EXPECT_TRUE(s->WriteBatch(kBg, std::vector<Event>{Event(1002)}).empty());

  std::vector<int> want(1003);
  for (int i = 0; i < 1003; ++i) want[i] = i;
  EXPECT_EQ(Values(TakeReady(s->C())), want);
}

TEST(StreamTest, CloseStopsTakingAndKeepsWhatIsLeft) {
  auto s = NewStream();
  ASSERT_FALSE(s->Write(kBg, Event(1)));
  ASSERT_TRUE(s->WriteBatch(kBg, std::vector<Event>{Event(2)}).empty());
  EXPECT_FALSE(s->Close(kBg));
  EXPECT_EQ(s->Write(kBg, Event(3)), ErrSinkClosed());
  const std::vector<Event> late = {Event(4), Event(), Event(5)};
  const std::vector<Error> errs = s->WriteBatch(kBg, late);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], ErrSinkClosed());
  EXPECT_EQ(errs[1], ErrEmptyEvent());
  EXPECT_EQ(errs[2], ErrSinkClosed());
  EXPECT_FALSE(s->Close(kBg)) << "second Close";
  EXPECT_EQ(Values(TakeReady(s->C())), (std::vector<int>{1, 2}));
  EXPECT_TRUE(TakeReady(s->C()).empty()) << "no end of stream, nothing more";
}

// The drain notice comes once the reader took everything, or once the rest
// was dropped; at once when nothing is left.
TEST(StreamTest, OnDrainedAndDrop) {
  struct TestCase {
    const char* name;
    int read;  // events the reader takes before Drop
    size_t dropped;
  };
  const TestCase cases[] = {
      {"nothing read", 0, 3},
      {"part read", 2, 1},
      {"everything read", 3, 0},
  };
  for (const TestCase& tc : cases) {
    auto s = NewStream();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(s->Write(kBg, Event(i)));
    ASSERT_FALSE(s->Close(kBg));
    int drained = 0;
    s->OnDrained([&] { ++drained; });
    for (int i = 0; i < tc.read; ++i) {
      EXPECT_EQ(drained, 0) << tc.name;
      auto ev = s->C().TryRecv();
      ASSERT_TRUE(ev.has_value()) << tc.name;
      EXPECT_EQ(*ev->As<int>(), i) << tc.name;
    }
    EXPECT_EQ(s->Drop(), tc.dropped) << tc.name;
    EXPECT_EQ(drained, 1) << tc.name;
    EXPECT_TRUE(TakeReady(s->C()).empty()) << tc.name;
    s->OnDrained([&] { drained += 10; });
    EXPECT_EQ(drained, 11) << tc.name << ": at once when empty";
  }
}

// Writers on several threads, one reader taking batches: each writer's
// events arrive once and in its order, also those written while the reader
// sleeps on a held wake-up.
TEST(StreamTest, ConcurrentWritersKeepTheirOrder) {
  constexpr int kWriters = 3, kEvents = 2000;
  struct Msg {
    int writer, seq;
  };
  auto s = NewStream();
  std::array<std::vector<int>, kWriters> got;
  std::jthread reader([&, c = s->C()] {
    int total = 0;
    std::vector<Event> batch;
    while (total < kWriters * kEvents) {
      Select(RecvAll(c, &batch));
      for (const Event& ev : batch) {
        const Msg* m = ev.As<Msg>();
        got[m->writer].push_back(m->seq);
      }
      total += static_cast<int>(batch.size());
      batch.clear();
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        WakeHold held;  // this writer wakes the reader now and then only
        for (int seq = 0; seq < kEvents; ++seq) {
          EXPECT_FALSE(s->Write(kBg, Event(Msg{w, seq})));
          if (seq % 7 == 0) held.WakeOne();
        }
      });
    }
  }
  reader.join();
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(got[w], want) << "writer " << w;
}

}  // namespace
}  // namespace diskmon::events
