#include "pkg/platform/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace diskmon
