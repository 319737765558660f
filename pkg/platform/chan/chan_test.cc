#include "pkg/platform/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

namespace diskmon {
namespace {

TEST(ChanTest, HandOffCompletesOnlyWithReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "no receiver waiting";
  std::jthread receiver([&] { EXPECT_EQ(c.Recv(), 7); });
  c.Send(7);  // returns once the receiver took it
  receiver.join();
  EXPECT_EQ(c.Len(), 0u);
}

TEST(ChanTest, BufferedKeepsOrderAndCloseDrains) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4)) << "full";
  c.Close();
  c.Close();  // idempotent
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  Chan<Unit> c(0);
  std::atomic<int> woke = 0;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      bool ok = true;
      Select(Recv(c, static_cast<Unit*>(nullptr), &ok));
      if (!ok) ++woke;
    });
  }
  c.Close();
  ts.clear();
  EXPECT_EQ(woke, 3);
}

TEST(ChanTest, TrySelectPicksReadyCaseOrNone) {
  Chan<int> a(1), b(1);
  int v = 0;
  EXPECT_EQ(TrySelect(Recv(a, &v), Recv(b, &v)), -1);
  ASSERT_TRUE(b.TrySend(5));
  EXPECT_EQ(TrySelect(Recv(a, &v), Recv(b, &v)), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(TrySelect(Send(a, 9), Recv(b, &v)), 0);
  EXPECT_EQ(a.TryRecv(), 9);
}

TEST(ChanTest, SelectChoosesAmongReadyCasesAtRandom) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    a.TrySend(i);
    b.TrySend(i);
  }
  int fromA = 0;
  for (int i = 0; i < 100; ++i) {
    if (Select(Recv(a), Recv(b)) == 0) ++fromA;
  }
  EXPECT_GT(fromA, 10);
  EXPECT_LT(fromA, 90);
}

// Senders race a closing "stop" channel; every value a sender reports as
// delivered must arrive exactly once and no other value may arrive.
TEST(ChanTest, NoValueLostOrDuplicatedWhenAnotherCaseWins) {
  constexpr int kRounds = 2000;
  for (size_t cap : {size_t{0}, size_t{2}}) {
    Chan<int> values(cap);
    std::atomic<long> sentSum = 0, sentCount = 0;
    long gotSum = 0, gotCount = 0;
    {
      std::vector<std::jthread> senders;
      std::vector<Chan<Unit>> stops;
      for (int s = 0; s < 2; ++s) {
        Chan<Unit> stop(0);
        stops.push_back(stop);
        senders.emplace_back([&, stop, s] {
          for (int i = 1; i <= kRounds; ++i) {
            int v = s * kRounds + i;
            Chan<Unit> tick(1);
            if (i % 3 == 0) tick.TrySend(Unit{});  // a competing ready case
            int won = Select(Send(values, v), Recv(tick), Recv(stop));
            if (won == 0) {
              sentSum += v;
              ++sentCount;
            } else if (won == 2) {
              return;
            }
          }
        });
      }
      // Receive with a competing ready case on every round, then stop.
      Chan<Unit> other(1);
      for (int i = 0; i < kRounds; ++i) {
        int v = 0;
        other.TrySend(Unit{});
        if (Select(Recv(values, &v), Recv(other)) == 0) {
          gotSum += v;
          ++gotCount;
        }
      }
      for (auto& stop : stops) stop.Close();
      senders.clear();
    }
    // Whatever is still buffered was delivered too.
    while (auto v = values.TryRecv()) {
      gotSum += *v;
      ++gotCount;
    }
    EXPECT_EQ(gotCount, sentCount) << "capacity " << cap;
    EXPECT_EQ(gotSum, sentSum) << "capacity " << cap;
  }
}

// Batches between one sender and one reader, for each way of receiving and
// each capacity: every value arrives once, in order, and the sender is told
// exactly how many each winning SendAll moved.
TEST(ChanTest, BatchesArriveInOrderExactlyOnce) {
  struct TestCase {
    const char* name;
    size_t cap;
    bool recvAll;
  };
  const TestCase cases[] = {
      {"hand-off, RecvAll", 0, true},
      {"hand-off, Recv", 0, false},
      {"buffered, RecvAll", 3, true},
      {"buffered, Recv", 3, false},
  };
  constexpr int kValues = 500;
  for (const TestCase& tc : cases) {
    Chan<int> c(tc.cap);
    std::vector<int> got;
    std::jthread reader([&] {
      while (static_cast<int>(got.size()) < kValues) {
        if (tc.recvAll) {
          bool ok = false;
          Select(RecvAll(c, &got, &ok));
          ASSERT_TRUE(ok);
        } else {
          got.push_back(*c.Recv());
        }
      }
    });
    std::vector<int> values(kValues);
    std::iota(values.begin(), values.end(), 0);
    size_t done = 0;
    while (done < values.size()) {
      // Uneven batches, so that batches meet a reader in every state.
      const size_t n = std::min<size_t>(values.size() - done, 1 + done % 7);
      size_t sent = 0;
      ASSERT_EQ(Select(SendAll(c, std::span(values).subspan(done, n), &sent)), 0);
      ASSERT_GE(sent, 1u) << tc.name;
      ASSERT_LE(sent, n) << tc.name;
      done += sent;
    }
    reader.join();
    std::vector<int> want(kValues);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST(ChanTest, BatchCasesWithoutPartner) {
  Chan<int> c(2);
  std::vector<int> values = {1, 2, 3, 4};
  size_t sent = 9;
  // Fills the buffer and keeps the rest.
  EXPECT_EQ(TrySelect(SendAll(c, std::span(values), &sent)), 0);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(TrySelect(SendAll(c, std::span(values).subspan(2), &sent)), -1) << "full";
  EXPECT_EQ(sent, 0u) << "a SendAll that loses moved nothing";
  std::vector<int> got;
  bool ok = false;
  EXPECT_EQ(TrySelect(RecvAll(c, &got, &ok)), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(TrySelect(RecvAll(c, &got, &ok)), -1) << "empty";

  std::vector<int> none;
  EXPECT_EQ(TrySelect(SendAll(c, std::span(none), &sent)), 0) << "nothing to send";
  EXPECT_EQ(sent, 0u);

  ASSERT_TRUE(c.TrySend(5));
  c.Close();
  got.clear();
  EXPECT_EQ(TrySelect(RecvAll(c, &got, &ok)), 0);
  EXPECT_TRUE(ok) << "a closed channel drains first";
  EXPECT_EQ(got, (std::vector<int>{5}));
  got.clear();
  EXPECT_EQ(TrySelect(RecvAll(c, &got, &ok)), 0);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(got.empty());
}

TEST(ChanTest, CloseEndsBlockedRecvAll) {
  Chan<int> c(0);
  std::vector<int> got;
  bool ok = true;
  std::jthread reader([&] { Select(RecvAll(c, &got, &ok)); });
  // The reader may or may not be parked yet: either way it sees the end.
  c.Close();
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(got.empty());
}

// SendAll races a stop channel as in the test above: what every winning
// SendAll reports as sent arrives exactly once, whatever mix of readers.
TEST(ChanTest, NoBatchValueLostOrDuplicatedWhenAnotherCaseWins) {
  constexpr int kRounds = 1000;
  for (size_t cap : {size_t{0}, size_t{2}}) {
    Chan<long> values(cap);
    const Chan<Unit> stop(0);
    long sentSum = 0, sentCount = 0;
    std::jthread sender([&] {
      std::vector<long> batch;
      for (int i = 1; i <= kRounds; ++i) {
        batch.assign({3L * i, 3L * i + 1, 3L * i + 2});
        size_t done = 0;
        while (done < batch.size()) {
          size_t sent = 0;
          Chan<Unit> tick(1);
          if (i % 3 == 0) tick.TrySend(Unit{});  // a competing ready case
          const int won = Select(SendAll(values, std::span(batch).subspan(done), &sent), Recv(tick),
                                 Recv(stop));
          if (won == 2) return;
          if (won == 1) {
            EXPECT_EQ(sent, 0u);
            continue;
          }
          for (size_t k = done; k < done + sent; ++k) sentSum += 3L * i + static_cast<long>(k);
          sentCount += static_cast<long>(sent);
          done += sent;
        }
      }
    });
    long gotSum = 0, gotCount = 0;
    Chan<Unit> other(1);
    for (int i = 0; i < kRounds; ++i) {
      other.TrySend(Unit{});
      std::vector<long> got;
      long one = 0;
      const int won = i % 2 == 0 ? Select(RecvAll(values, &got), Recv(other))
                                 : Select(Recv(values, &one), Recv(other));
      if (won != 0) continue;
      if (i % 2 != 0) got.push_back(one);
      for (long v : got) gotSum += v;
      gotCount += static_cast<long>(got.size());
    }
    stop.Close();
    sender.join();
    std::vector<long> rest;
    TrySelect(RecvAll(values, &rest));
    for (long v : rest) gotSum += v;
    gotCount += static_cast<long>(rest.size());
    EXPECT_EQ(gotCount, sentCount) << "capacity " << cap;
    EXPECT_EQ(gotSum, sentSum) << "capacity " << cap;
  }
}

// Waits (yielding) until c has n blocked receivers.
template <class T>
void AwaitReceivers(const Chan<T>& c, size_t n) {
  while (c.ReceiversWaitingForTest() < n) std::this_thread::yield();
}

TEST(ChanTest, AppendNeverWaitsOnAnUnboundedChannel) {
  Chan<int> c(kUnbounded);
  std::vector<int> values(10000);
  std::iota(values.begin(), values.end(), 0);
  c.Append(std::span<const int>(values).first(4000));
  c.Append(std::span<const int>(values).subspan(4000));
  c.Append({});
  EXPECT_EQ(c.Len(), values.size());
  std::vector<int> got;
  ASSERT_EQ(TrySelect(RecvAll(c, &got)), 0);
  EXPECT_EQ(got, values);
}

// A blocked receiver gets the values at once, one by one for Recv and all
// together for RecvAll; what is left goes into the buffer.
TEST(ChanTest, AppendServesBlockedReceiversFirst) {
  struct TestCase {
    const char* name;
    bool all;
    std::vector<int> firstReceive;
    size_t buffered;
  };
  const TestCase cases[] = {
      {"Recv takes one", false, {1}, 2},
      {"RecvAll takes every value", true, {1, 2, 3}, 0},
  };
  for (const TestCase& tc : cases) {
    Chan<int> c(kUnbounded);
    std::vector<int> got;
    std::jthread reader([&] {
      int one = 0;
      if (tc.all) {
        Select(RecvAll(c, &got));
      } else {
        Select(Recv(c, &one));
        got.push_back(one);
      }
    });
    AwaitReceivers(c, 1);
    const std::vector<int> values = {1, 2, 3};
    c.Append(values);
    reader.join();
    EXPECT_EQ(got, tc.firstReceive) << tc.name;
    EXPECT_EQ(c.Len(), tc.buffered) << tc.name;
  }
}

// Held wake-ups: the receiver has its values but sleeps until the hold
// wakes it; meanwhile later values queue up in the buffer instead of
// claiming it again, and its next receive takes them in one go.
TEST(ChanTest, HeldWakeUpsCoalesce) {
  Chan<int> c(kUnbounded);
  const Chan<std::vector<int>> received(kUnbounded);
  std::jthread reader([&] {
    for (int round = 0; round < 2; ++round) {
      std::vector<int> batch;
      Select(RecvAll(c, &batch));
      received.Send(batch);
    }
  });
  AwaitReceivers(c, 1);
  {
    WakeHold held;
    c.Append(std::vector<int>{1});
    EXPECT_EQ(held.Size(), 1u) << "the receiver's wake-up is held";
    EXPECT_EQ(c.ReceiversWaitingForTest(), 0u) << "claimed, no longer blocked on the channel";
    c.Append(std::vector<int>{2, 3});
    c.Append(std::vector<int>{4});
    EXPECT_EQ(held.Size(), 1u) << "a receiver not woken yet is not claimed again";
    EXPECT_EQ(c.Len(), 3u);
    EXPECT_EQ(received.Len(), 0u) << "nothing received before the wake-up";
    held.WakeOne();
    EXPECT_TRUE(held.Empty());
    EXPECT_EQ(received.Recv(), (std::vector<int>{1}));
    EXPECT_EQ(received.Recv(), (std::vector<int>{2, 3, 4}));
  }
  reader.join();
}

// A thread never sleeps on wake-ups it holds: the hold's end wakes them,
// and so does a Select of its own that blocks (the receiver it holds may be
// the one it waits for).
TEST(ChanTest, HeldWakeUpsAreReleasedBeforeTheHolderWaits) {
  struct TestCase {
    const char* name;
    bool endHold;  // else the holder blocks in Select while holding
  };
  for (const TestCase& tc :
       {TestCase{"end of the hold", true}, TestCase{"holder blocks in Select", false}}) {
    Chan<int> c(kUnbounded);
    const Chan<int> echo(0);
    std::jthread reader([&] {
      int v = 0;
      Select(Recv(c, &v));
      echo.Send(v);
    });
    AwaitReceivers(c, 1);
    int v = 0;
    {
      WakeHold held;
      c.Append(std::vector<int>{7});
      ASSERT_EQ(held.Size(), 1u) << tc.name;
      if (!tc.endHold) {
        Select(Recv(echo, &v));  // hangs if the hold kept the reader asleep
        EXPECT_TRUE(held.Empty()) << tc.name;
      }
    }
    if (tc.endHold) Select(Recv(echo, &v));
    EXPECT_EQ(v, 7) << tc.name;
  }
}

TEST(ChanTest, OnDrainedRunsOnceTheBufferIsEmpty) {
  int runs = 0;
  Chan<int> c(kUnbounded);
  c.OnDrained([&] { ++runs; });
  EXPECT_EQ(runs, 1) << "at once on an empty channel";

  c.Append(std::vector<int>{1, 2, 3});
  c.OnDrained([&] { runs += 100; });
  c.OnDrained([&] { ++runs; });  // replaces the one before
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(runs, 1) << "values are left";
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(runs, 2) << "the receive of the last value";
  c.Append(std::vector<int>{4});
  std::vector<int> got;
  ASSERT_EQ(TrySelect(RecvAll(c, &got)), 0);
  EXPECT_EQ(runs, 2) << "once only";

  c.Append(std::vector<int>{5, 6});
  c.OnDrained([&] { ++runs; });
  got.clear();
  ASSERT_EQ(TrySelect(RecvAll(c, &got)), 0);
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
  EXPECT_EQ(runs, 3) << "a RecvAll that empties the buffer";
}

// One appender holding its wake-ups and handing them out at random points,
// readers of their own channel each: every reader gets every value once, in
// order, and none stays asleep.
TEST(ChanTest, HeldAppendsReachEveryReaderInOrder) {
  constexpr int kReaders = 6, kValues = 3000;
  std::vector<Chan<int>> streams;
  for (int i = 0; i < kReaders; ++i) streams.emplace_back(kUnbounded);
  std::vector<std::vector<int>> got(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        while (got[r].size() < static_cast<size_t>(kValues)) {
          if (r % 2 == 0) {
            Select(RecvAll(streams[r], &got[r]));
          } else {
            int v = 0;
            Select(Recv(streams[r], &v));
            got[r].push_back(v);
          }
        }
      });
    }
    WakeHold held;
    unsigned seed = 12345;
    for (int v = 0; v < kValues;) {
      seed = seed * 1103515245 + 12345;
      const int n = std::min(kValues - v, 1 + static_cast<int>((seed >> 8) % 7));
      std::vector<int> batch(n);
      std::iota(batch.begin(), batch.end(), v);
      v += n;
      for (const Chan<int>& s : streams) s.Append(batch);
      if ((seed >> 16) % 3 == 0) held.WakeOne();
    }
  }  // the hold's end wakes the rest; the readers then finish
  std::vector<int> want(kValues);
  std::iota(want.begin(), want.end(), 0);
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(got[r], want) << "reader " << r;
}

}  // namespace
}  // namespace diskmon
