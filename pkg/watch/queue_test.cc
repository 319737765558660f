#include "pkg/watch/queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/events/matchers/matchers.h"

namespace diskmon::watch {
namespace {

using events::Event;
using namespace std::chrono_literals;

// A real-time limit that turns a hang into a failure.
constexpr auto kSafety = 30s;
const Context kBg = Context::Background();

// Receives the next event, or nullopt when none arrives within kSafety.
std::optional<Event> Next(const Chan<Event>& c) {
  auto limit = RealClock()->NewTimer(kSafety);
  Event ev;
  if (Select(Recv(c, &ev), Recv(limit->C())) != 0) return std::nullopt;
  return ev;
}

// True when a receive on c would complete now (a value or an end of stream).
bool ReadyToReceive(const Chan<Event>& c) {
  Event ev;
  bool ok = false;
  return TrySelect(Recv(c, &ev, &ok)) == 0;
}

// Receives what is ready with RecvAll, appending to *got; false when nothing
// arrives within kSafety.
bool NextBatch(const Chan<Event>& c, std::vector<Event>* got) {
  auto limit = RealClock()->NewTimer(kSafety);
  return Select(RecvAll(c, got), Recv(limit->C())) == 0;
}

std::vector<Event> Ints(int from, int to) {
  std::vector<Event> evs;
  for (int i = from; i < to; ++i) evs.emplace_back(i);
  return evs;
}

std::vector<int> Values(const std::vector<Event>& evs) {
  std::vector<int> out;
  for (const Event& ev : evs) out.push_back(*ev.As<int>());
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::shared_ptr<events::Matcher> Even() {
  return std::make_shared<events::MatcherFunc>(
      [](const Event& ev) { return *ev.As<int>() % 2 == 0; });
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WatchQueueTest, PublishWithoutSubscribers) {
  Queue q;
  EXPECT_FALSE(q.Publish(kBg, Event(1)));
}

TEST(WatchQueueTest, SubscriberReceivesMatchingEventsInOrder) {
  auto q = NewQueue();
  auto [ctx, cancel] = WithCancel(kBg);
  auto stream = q->Watch(ctx, Even());
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto all = q->Watch(ctx, events::matchers::All());
  ASSERT_TRUE(all.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Publish(kBg, Event(i)));
  for (int i = 0; i < 10; i += 2) {
    auto ev = Next(*stream);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev->As<int>(), i);
  }
  for (int i = 0; i < 10; ++i) {
    auto ev = Next(*all);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev->As<int>(), i);
  }
  EXPECT_FALSE(ReadyToReceive(*stream));
  cancel();
}

// No matcher means every event: a null matcher and a matcher function made
// without a function both let everything through.
TEST(WatchQueueTest, WatchWithoutMatcherAcceptsEveryEvent) {
  struct Case {
    const char* name;
    std::shared_ptr<events::Matcher> matcher;
  };
  const Case cases[] = {
      {"null matcher", nullptr},
      {"matcher function without a function", std::make_shared<events::MatcherFunc>(nullptr)},
  };
  for (const Case& c : cases) {
    auto q = NewQueue();
    auto [ctx, cancel] = WithCancel(kBg);
    auto stream = q->Watch(ctx, c.matcher);
    ASSERT_TRUE(stream.has_value()) << c.name;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Publish(kBg, Event(i))) << c.name;
    ASSERT_FALSE(q->Publish(kBg, Event(std::string("text")))) << c.name;
    for (int i = 0; i < 3; ++i) {
      auto ev = Next(*stream);
      ASSERT_TRUE(ev.has_value()) << c.name;
      EXPECT_EQ(*ev->As<int>(), i) << c.name;
    }
    auto ev = Next(*stream);
    ASSERT_TRUE(ev.has_value()) << c.name;
    EXPECT_EQ(*ev->As<std::string>(), "text") << c.name;
    cancel();
  }
}

// A reader that does not read holds up neither the publisher nor other
// readers; its events wait for it in order.
TEST(WatchQueueTest, PublishDoesNotWaitForReaders) {
  constexpr int kEvents = 2000;
  auto q = NewQueue(10ms);  // the second reader never reads: end fast
  auto [ctx, cancel] = WithCancel(kBg);
  auto idle = q->Watch(ctx, events::matchers::All());
  auto idle2 = q->Watch(ctx, Even());
  ASSERT_TRUE(idle.has_value() && idle2.has_value());
  auto publisher = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) {
      if (Error err = q->Publish(kBg, Event(i))) return err;
    }
    return Error();
  });
  ASSERT_EQ(publisher.wait_for(kSafety), std::future_status::ready)
      << "Publish waited for a reader";
  EXPECT_FALSE(publisher.get());
  for (int i = 0; i < kEvents; ++i) {
    auto ev = Next(*idle);
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(*ev->As<int>(), i);
  }
  cancel();
}

TEST(WatchQueueTest, CancelledSubscriptionIsRemoved) {
  auto q = NewQueue();
  auto [keep, cancelKeep] = WithCancel(kBg);
  auto [gone, cancelGone] = WithCancel(kBg);
  auto kept = q->Watch(keep, events::matchers::All());
  auto dropped = q->Watch(gone, events::matchers::All());
  ASSERT_TRUE(kept.has_value() && dropped.has_value());
  EXPECT_EQ(q->BroadcastSizeForTest(kBg).value(), 2u);

  cancelGone();
  ASSERT_TRUE(q->WaitTeardownsForTest(1, kSafety));
  EXPECT_EQ(q->BroadcastSizeForTest(kBg).value(), 1u);
  EXPECT_FALSE(q->Publish(kBg, Event(7)));
  EXPECT_EQ(*Next(*kept)->As<int>(), 7);
  EXPECT_FALSE(ReadyToReceive(*dropped)) << "no event and no end of stream after teardown";
  cancelKeep();
}

Context Cancelled() {
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();
  return ctx;
}

// Waits until the process has at most n threads; a thread that was joined
// may stay listed for a moment.
bool ThreadsDropTo(size_t n) {
  auto limit = std::chrono::steady_clock::now() + kSafety;
  while (ThreadCount() > n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Either Add fails (the error is given and nothing stays registered) or the
// subscription starts and is torn down at once; the ended context races the
// run loop, so both paths are taken over the rounds, including the one where
// the run loop added the filter but the caller saw its context end first.
TEST(WatchQueueTest, WatchWithEndedContext) {
  RealClock();  // its timer thread lives on; start it before counting
  const size_t baseline = ThreadCount();
  {
    auto q = NewQueue(10ms);  // subscriptions torn down at once are never read
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
      auto stream = q->Watch(Cancelled(), events::matchers::All());
      if (!stream) {
        ++failed;
        EXPECT_EQ(stream.error().Text(), "events.Broadcaster.Add(events.Filter): context canceled");
        EXPECT_TRUE(Is(stream.error(), ErrCanceled()));
      }
    }
    ASSERT_TRUE(q->WaitTeardownsForTest(0, kSafety));
    // Checked before any further Publish, which would drop closed sinks.
    EXPECT_EQ(q->BroadcastSizeForTest(kBg).value(), 0u) << "nothing stays registered";
    EXPECT_GT(failed, 0);
    EXPECT_FALSE(q->Publish(kBg, Event(-1)));
  }
  EXPECT_TRUE(ThreadsDropTo(baseline));
}

TEST(WatchQueueTest, CloseEndsEverySubscription) {
  Queue q(50ms);
  auto [ctx, cancel] = WithCancel(kBg);
  auto reading = q.Watch(ctx, events::matchers::All());
  auto idle = q.Watch(ctx, events::matchers::All());
  ASSERT_TRUE(reading.has_value() && idle.has_value());
  ASSERT_FALSE(q.Publish(kBg, Event(1)));
  EXPECT_EQ(*Next(*reading)->As<int>(), 1);

  // The idle subscription still holds an event: Close is bounded by the
  // grace period, not by that reader.
  auto closed = std::async(std::launch::async, [&] { return q.Close(kBg); });
  ASSERT_EQ(closed.wait_for(kSafety), std::future_status::ready);
  // The broadcaster closes the filters its teardown has not taken yet; the
  // idle one then reports the event it dropped.
  Error err = closed.get();
  if (err) {
    EXPECT_EQ(err.Text(),
              "events.Broadcaster.Close: events.Sink.Close(events.Filter): "
              "events.Sink.Write(events.Channel(0), 1): events: sink is closed");
  }
  EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety)) << "Close cancels every subscription";

  EXPECT_EQ(q.Publish(kBg, Event(2)), events::ErrSinkClosed());
  auto late = q.Watch(kBg, events::matchers::All());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "events.Broadcaster.Add(events.Filter): events: sink is closed");
  EXPECT_FALSE(q.Close(kBg)) << "second Close";
  cancel();
}

TEST(WatchQueueTest, ReaderGoingOnAfterCancelGetsEveryEarlierEvent) {
  Queue q(60s);
  auto [ctx, cancel] = WithCancel(kBg);
  auto stream = q.Watch(ctx, events::matchers::All());
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(q.Publish(kBg, Event(i)));
  cancel();
  for (int i = 0; i < 100; ++i) {
    auto ev = Next(*stream);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(*ev->As<int>(), i);
  }
  EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety)) << "the drain ended once everything was read";
  EXPECT_FALSE(ReadyToReceive(*stream));
}

TEST(WatchQueueTest, AbandonedReaderDoesNotHoldTheTeardown) {
  Queue q(10ms);
  auto [ctx, cancel] = WithCancel(kBg);
  auto stream = q.Watch(ctx, events::matchers::All());
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(q.Publish(kBg, Event(i)));
  cancel();
  EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety));
  EXPECT_EQ(q.BroadcastSizeForTest(kBg).value(), 0u);
  EXPECT_FALSE(ReadyToReceive(*stream)) << "the stream reports no end";
}

TEST(WatchQueueTest, NoThreadLeftBehind) {
  RealClock();
  const size_t baseline = ThreadCount();
  {
    Queue q(10ms);
    auto [ctx, cancel] = WithCancel(kBg);
    auto [ctx2, cancel2] = WithCancel(kBg);
    auto cancelled = q.Watch(ctx, events::matchers::All());
    auto idle = q.Watch(ctx2, events::matchers::All());
    auto reading = q.Watch(kBg, events::matchers::All());
    ASSERT_TRUE(cancelled && idle && reading);
    EXPECT_EQ(ThreadCount(), baseline + 1) << "the run loop only, however many subscriptions";
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(q.Publish(kBg, Event(i)));
    EXPECT_EQ(*Next(*reading)->As<int>(), 0);
    cancel();
    // idle and reading stay live until the queue goes.
  }
  EXPECT_TRUE(ThreadsDropTo(baseline));
}

// Publishers and subscribers run side by side; each subscriber subscribes,
// reads a random number of events, cancels, and goes on reading until it has
// every event whose Publish returned before the cancel, then subscribes anew.
// Per publisher, a subscription must see one gap-free, duplicate-free run of
// that publisher's events in publishing order that
//  - starts no earlier than the first event published after Watch was
//    called (earlier ones returned before the filter existed), and no later
//    than the first one published after Watch returned;
//  - reaches the last event whose Publish returned before the cancel.
TEST(WatchQueueTest, StressSubscribersCancelledAtRandom) {
  constexpr int kPublishers = 3, kEvents = 1500, kSubscribers = 4;
  struct Msg {
    int pub, seq;
  };
  // The grace period is only a safety net here: every reader drains.
  Queue q(kSafety);
  std::array<std::atomic<int>, kPublishers> started{}, returned{};
  const Chan<Unit> allPublished{0};
  std::atomic<int> publishing = kPublishers;
  std::atomic<int> rounds = 0;
  // Readers of finished rounds; they stop when the guard goes.
  const Chan<Unit> stopDiscarding{0};
  std::mutex discardersMu;
  std::vector<std::jthread> discarders;  // guarded by discardersMu
  struct CloseOnExit {
    Chan<Unit> c;
    ~CloseOnExit() { c.Close(); }
  } stopGuard{stopDiscarding};

  auto subscriber = [&](unsigned seed) {
    std::mt19937 rng(seed);
    bool last = false;
    while (!last) {
      last = TrySelect(Recv(allPublished)) == 0;  // one more round after the end
      std::array<int, kPublishers> pre, lo, hi;
      for (int p = 0; p < kPublishers; ++p) pre[p] = returned[p].load();
      auto [ctx, cancel] = WithCancel(kBg);
      auto stream = q.Watch(ctx, events::matchers::All());
      ASSERT_TRUE(stream.has_value());
      for (int p = 0; p < kPublishers; ++p) lo[p] = started[p].load();

      std::array<std::vector<int>, kPublishers> got;
      auto take = [&](const Event& ev) {
        const Msg* m = ev.As<Msg>();
        ASSERT_NE(m, nullptr);
        got[m->pub].push_back(m->seq);
      };
      const int before = static_cast<int>(rng() % 300);
      for (int i = 0; i < before; ++i) {
        Event ev;
        if (Select(Recv(*stream, &ev), Recv(allPublished)) != 0) break;
        take(ev);
        if (rng() % 16 == 0) std::this_thread::yield();
      }

      for (int p = 0; p < kPublishers; ++p) hi[p] = returned[p].load();
      cancel();
      auto limit = RealClock()->NewTimer(kSafety);

      auto complete = [&] {
        for (int p = 0; p < kPublishers; ++p) {
          if (hi[p] > lo[p] && (got[p].empty() || got[p].back() < hi[p] - 1)) return false;
        }
        return true;
      };
      while (!complete()) {
        Event ev;
        if (Select(Recv(*stream, &ev), Recv(limit->C())) != 0) {
          ADD_FAILURE() << "events missing after cancel";
          return;
        }
        take(ev);
      }
      // Whatever entered the subscription after the cancel is read and
      // dropped, so its teardown need not wait for the grace period.
      {
        std::lock_guard lock(discardersMu);
        discarders.emplace_back([c = *stream, &stopDiscarding] {
          while (Select(Recv(c), Recv(stopDiscarding)) == 0) {
          }
        });
      }

      for (int p = 0; p < kPublishers; ++p) {
        const std::vector<int>& g = got[p];
        for (size_t i = 1; i < g.size(); ++i) {
          ASSERT_EQ(g[i], g[i - 1] + 1) << "publisher " << p << ": gap, repeat or reorder";
        }
        if (!g.empty()) {
          EXPECT_GE(g.front(), pre[p]) << "publisher " << p;
        }
        if (hi[p] > lo[p]) {
          EXPECT_LE(g.front(), lo[p]) << "publisher " << p;
          EXPECT_GE(g.back(), hi[p] - 1) << "publisher " << p;
        }
      }
      ++rounds;
    }
  };

  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSubscribers; ++s) threads.emplace_back(subscriber, 1000u + s);
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&, p] {
        for (int seq = 0; seq < kEvents; ++seq) {
          started[p].store(seq + 1);
          EXPECT_FALSE(q.Publish(kBg, Event(Msg{p, seq})));
          returned[p].store(seq + 1);
        }
        if (--publishing == 0) allPublished.Close();
      });
    }
  }
  EXPECT_GE(rounds.load(), kSubscribers);
  EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety));
}

// Batches and single events mixed, read one at a time or in batches, by
// subscribers with and without a matcher: each gets its events once, in
// publishing order.
TEST(WatchQueueTest, BatchesArriveInOrderExactlyOnce) {
  struct TestCase {
    const char* name;
    bool evenOnly;
    bool recvAll;
  };
  const TestCase cases[] = {
      {"all, in batches", false, true},
      {"all, one at a time", false, false},
      {"even, in batches", true, true},
      {"even, one at a time", true, false},
  };
  auto q = NewQueue();
  auto [ctx, cancel] = WithCancel(kBg);
  std::vector<Chan<Event>> streams;
  for (const TestCase& tc : cases) {
    auto stream = q->Watch(ctx, tc.evenOnly ? Even() : events::matchers::All());
    ASSERT_TRUE(stream.has_value()) << tc.name;
    streams.push_back(*stream);
  }
  constexpr int kEvents = 300;
  std::jthread publisher([&] {
    for (int i = 0; i < kEvents;) {
      if (i % 50 == 0) {
        EXPECT_FALSE(q->Publish(kBg, Event(i)));
        ++i;
        continue;
      }
      const int n = std::min(kEvents - i, 1 + i % 13);
      EXPECT_TRUE(q->PublishBatch(kBg, Ints(i, i + n)).empty());
      i += n;
    }
  });
  for (size_t k = 0; k < std::size(cases); ++k) {
    const TestCase& tc = cases[k];
    std::vector<int> want;
    for (int i = 0; i < kEvents; ++i) {
      if (!tc.evenOnly || i % 2 == 0) want.push_back(i);
    }
    std::vector<Event> got;
    while (got.size() < want.size()) {
      if (tc.recvAll) {
        ASSERT_TRUE(NextBatch(streams[k], &got)) << tc.name;
      } else {
        auto ev = Next(streams[k]);
        ASSERT_TRUE(ev.has_value()) << tc.name;
        got.push_back(*ev);
      }
    }
    EXPECT_EQ(Values(got), want) << tc.name;
  }
  publisher.join();
  for (const Chan<Event>& stream : streams) EXPECT_FALSE(ReadyToReceive(stream)) << "nothing more";
  cancel();
  EXPECT_TRUE(q->WaitTeardownsForTest(0, kSafety));
}

TEST(WatchQueueTest, PublishBatchResults) {
  auto q = NewQueue();
  EXPECT_TRUE(q->PublishBatch(kBg, Ints(0, 3)).empty()) << "no subscribers";
  EXPECT_TRUE(q->PublishBatch(kBg, {}).empty());
  const std::vector<Event> withEmpty = {Event(1), Event(), Event(2)};
  std::vector<Error> errs = q->PublishBatch(kBg, withEmpty);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1], events::ErrEmptyEvent());
  EXPECT_FALSE(errs[2]);
  ASSERT_FALSE(q->Close(kBg));
  errs = q->PublishBatch(kBg, Ints(0, 2));
  ASSERT_EQ(errs.size(), 2u);
  for (const Error& err : errs) EXPECT_TRUE(events::IsSinkClosed(err));
}

// The teardown drains by batches as well: a reader that cancels and goes on
// reading in batches gets every event published before, once, in order,
// whether the cancellation comes before it read anything, in the middle of
// a batch it has not taken yet, or after it took part of the events.
TEST(WatchQueueTest, BatchReaderGoingOnAfterCancelGetsEveryEarlierEvent) {
  struct TestCase {
    const char* name;
    int readBeforeCancel;  // events taken before the cancellation
  };
  const TestCase cases[] = {
      {"cancel first", 0},
      {"cancel after part of a batch was read", 70},
      {"cancel after everything was read", 200},
  };
  for (const TestCase& tc : cases) {
    Queue q(60s);
    auto [ctx, cancel] = WithCancel(kBg);
    auto stream = q.Watch(ctx, events::matchers::All());
    ASSERT_TRUE(stream.has_value()) << tc.name;
    ASSERT_TRUE(q.PublishBatch(kBg, Ints(0, 100)).empty());
    ASSERT_TRUE(q.PublishBatch(kBg, Ints(100, 200)).empty());
    std::vector<Event> got;
    while (static_cast<int>(got.size()) < tc.readBeforeCancel) {
      // One at a time, so that the rest of an offered batch stays offered.
      auto ev = Next(*stream);
      ASSERT_TRUE(ev.has_value()) << tc.name;
      got.push_back(*ev);
    }
    cancel();
    // Published after the cancellation: never delivered.
    const std::vector<Error> late = q.PublishBatch(kBg, Ints(200, 210));
    while (got.size() < 200) ASSERT_TRUE(NextBatch(*stream, &got)) << tc.name;
    EXPECT_EQ(Values(got), Range(0, 200)) << tc.name;
    EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety)) << tc.name;
    EXPECT_FALSE(ReadyToReceive(*stream)) << tc.name << ": the later batch was not delivered";
    EXPECT_EQ(q.BroadcastSizeForTest(kBg).value(), 0u) << tc.name;
    static_cast<void>(late);  // taken or refused, depending on the teardown's progress
  }
}

// A reader that stops reading in the middle of a batch: the grace period
// ends the drain and drops the rest of the batch.
TEST(WatchQueueTest, AbandonedBatchIsDroppedAfterTheGrace) {
  Queue q(10ms);
  auto [ctx, cancel] = WithCancel(kBg);
  auto stream = q.Watch(ctx, events::matchers::All());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(q.PublishBatch(kBg, Ints(0, 10)).empty());
  auto first = Next(*stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->As<int>(), 0);
  cancel();
  EXPECT_TRUE(q.WaitTeardownsForTest(0, kSafety));
  EXPECT_FALSE(ReadyToReceive(*stream)) << "the rest was dropped, not left offered";
  EXPECT_EQ(q.BroadcastSizeForTest(kBg).value(), 0u);
}

// Publishers on several threads, many readers (in batches or one at a
// time, every event or the even ones): each reader gets each publisher's
// events once, complete, in that publisher's order, however the wake-ups
// of the readers were spread over the publishes.
TEST(WatchQueueTest, ConcurrentPublishersManyReaders) {
  constexpr int kPublishers = 3, kReaders = 8, kEvents = 600;
  struct Msg {
    int pub, seq;
  };
  auto evenSeq = std::make_shared<events::MatcherFunc>(
      [](const Event& ev) { return ev.As<Msg>()->seq % 2 == 0; });
  auto q = NewQueue();
  auto [ctx, cancel] = WithCancel(kBg);
  std::vector<Chan<Event>> streams;
  for (int r = 0; r < kReaders; ++r) {
    auto stream = q->Watch(ctx, r % 4 < 2 ? events::matchers::All() : evenSeq);
    ASSERT_TRUE(stream.has_value());
    streams.push_back(*stream);
  }
  std::vector<std::array<std::vector<int>, kPublishers>> got(kReaders);
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        const size_t want = kPublishers * (r % 4 < 2 ? kEvents : kEvents / 2);
        std::vector<Event> batch;
        for (size_t total = 0; total < want;) {
          if (r % 2 == 0) {
            if (!NextBatch(streams[r], &batch)) return;
          } else {
            auto ev = Next(streams[r]);
            if (!ev) return;
            batch.push_back(*ev);
          }
          for (const Event& ev : batch) got[r][ev.As<Msg>()->pub].push_back(ev.As<Msg>()->seq);
          total += batch.size();
          batch.clear();
        }
      });
    }
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&, p] {
        for (int seq = 0; seq < kEvents; ++seq) {
          if (p == 0 && seq % 10 == 0) {
            const std::vector<Event> three = {Event(Msg{p, seq}), Event(Msg{p, seq + 1}),
                                              Event(Msg{p, seq + 2})};
            EXPECT_TRUE(q->PublishBatch(kBg, three).empty());
            seq += 2;
          } else {
            EXPECT_FALSE(q->Publish(kBg, Event(Msg{p, seq})));
          }
        }
      });
    }
  }
  for (int r = 0; r < kReaders; ++r) {
    std::vector<int> want;
    for (int i = 0; i < kEvents; ++i) {
      if (r % 4 < 2 || i % 2 == 0) want.push_back(i);
    }
    for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(got[r][p], want) << r << "/" << p;
    EXPECT_FALSE(ReadyToReceive(streams[r])) << r << ": nothing more";
  }
  cancel();
}

// The destructor cancels every subscription and waits for the drains: until
// a reader that goes on reading has taken every event published before, or
// until the grace period has dropped what a reader that stopped left.
TEST(WatchQueueTest, DestructorWaitsForTheDrainBoundedByTheGrace) {
  struct TestCase {
    const char* name;
    Duration grace;
    bool reads;
  };
  const TestCase cases[] = {
      {"reader takes everything (the grace would outlast the test)", 60s, true},
      {"reader stopped: the rest is dropped after the grace", 10ms, false},
  };
  for (const TestCase& tc : cases) {
    auto q = NewQueue(tc.grace);
    auto stream = q->Watch(kBg, events::matchers::All());
    ASSERT_TRUE(stream.has_value()) << tc.name;
    ASSERT_TRUE(q->PublishBatch(kBg, Ints(0, 50)).empty());
    for (int i = 50; i < 100; ++i) ASSERT_FALSE(q->Publish(kBg, Event(i)));
    std::vector<Event> got;
    std::jthread reader;
    if (tc.reads) {
      reader = std::jthread([&, c = *stream] {
        while (got.size() < 100 && NextBatch(c, &got)) {
        }
      });
    }
    auto destroyed = std::async(std::launch::async, [&] { q.reset(); });
    ASSERT_EQ(destroyed.wait_for(kSafety), std::future_status::ready) << tc.name;
    if (reader.joinable()) reader.join();
    EXPECT_EQ(Values(got), tc.reads ? Range(0, 100) : std::vector<int>{}) << tc.name;
    EXPECT_FALSE(ReadyToReceive(*stream)) << tc.name << ": nothing left, no end of stream";
  }
}

}  // namespace
}  // namespace diskmon::watch
