/*
 * Checks the semaphore's unit accounting, its first come, first served queue and its handling of
 * ended contexts. Tests that need a queue start a thread that blocks in Acquire, then poll
 * WaitersForTest until it is parked, so the next step meets a known order. A final TryAcquire
 * often serves as the probe: it succeeds only if the expected units are free and nobody waits. An
 * Error converts to true when it holds an error, so EXPECT_FALSE on Acquire means success.
 */
#include "pkg/platform/sync/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace diskmon {
namespace {

// Waits (in real time, at most 10 s) until n Acquire calls are parked.
bool WaitForWaiters(Semaphore& sem, size_t n) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the exact count, so callers add one waiter at a time.
  while (sem.WaitersForTest() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SemaphoreTest, TryAcquireTakesOnlyFreeUnits) {
  Semaphore sem(3);
  struct Step {
    bool release;  // Release(n) instead of TryAcquire(n)
    int64_t n;
    bool want;
  };
  // Units held after each step, out of 3: 2, 2, 3, 3, 0, 3, 3. The second step fails because only
  // one unit is left; want is not read for a release.
  const Step steps[] = {
      {false, 2, true}, {false, 2, false}, {false, 1, true},  {false, 1, false},
      {true, 3, true},  {false, 3, true},  {false, 1, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.release) {
      sem.Release(s.n);
    } else {
      EXPECT_EQ(sem.TryAcquire(s.n), s.want) << "step " << i;
    }
  }
}

TEST(SemaphoreTest, EndedContextFailsEvenWithFreeUnits) {
  Semaphore sem(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(sem.Acquire(ctx, 1), ErrCanceled());
  EXPECT_TRUE(sem.TryAcquire(1)) << "the failed Acquire took nothing";
}

TEST(SemaphoreTest, AcquireWithoutWaitWhenFree) {
  Semaphore sem(2);
  EXPECT_FALSE(sem.Acquire(Context::Background(), 2));
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(2);
  EXPECT_TRUE(sem.TryAcquire(2));
}

TEST(SemaphoreTest, WaitersAreServedInOrderWithoutOvertaking) {
  Semaphore sem(3);
  ASSERT_TRUE(sem.TryAcquire(2));
  std::atomic<bool> bigDone = false;
  std::jthread big([&] {
    EXPECT_FALSE(sem.Acquire(Context::Background(), 2));
    bigDone = true;
  });
  // Without this, TryAcquire below could run before big is queued and take the free unit.
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  EXPECT_FALSE(sem.TryAcquire(1)) << "one unit is free but a waiter came first";
  EXPECT_FALSE(bigDone);

  // Held units drop from 2 to 0 and big is granted 2 at once, which leaves exactly one for the two
  // probes below.
  sem.Release(2);
  big.join();
  EXPECT_TRUE(bigDone);
  EXPECT_TRUE(sem.TryAcquire(1));
  EXPECT_FALSE(sem.TryAcquire(1));
}

TEST(SemaphoreTest, CancelledFrontWaiterLetsSmallerWaitersThrough) {
  Semaphore sem(3);
  ASSERT_TRUE(sem.TryAcquire(2));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread big([&, ctx = ctx] { EXPECT_EQ(sem.Acquire(ctx, 2), ErrCanceled()); });
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  std::jthread small([&] { EXPECT_FALSE(sem.Acquire(Context::Background(), 1)); });
  // Parking big before small fixes the order: small's single unit is free, but it queues behind
  // big, which needs 2.
  ASSERT_TRUE(WaitForWaiters(sem, 2));

  cancel();
  big.join();
  small.join();  // returns only when the small waiter got its unit
  EXPECT_EQ(sem.WaitersForTest(), 0u);
  EXPECT_FALSE(sem.TryAcquire(1)) << "2 held + 1 granted to the small waiter";
  // Returns the 2 units taken at the start together with the 1 granted to small.
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
}

TEST(SemaphoreTest, MoreThanTheSizeWaitsForTheContext) {
  Semaphore sem(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&, ctx = ctx] { EXPECT_EQ(sem.Acquire(ctx, 5), ErrCanceled()); });
  // A request above the size does not join the queue, so there is no waiter to poll for. The
  // cancel may come before or during Acquire; both give the same error.
  cancel();
  t.join();
  EXPECT_TRUE(sem.TryAcquire(2));
}

TEST(SemaphoreTest, NeverHandsOutMoreThanItHolds) {
  constexpr int64_t kSize = 3;
  Semaphore sem(kSize);
  std::atomic<int64_t> inUse = 0;
  std::atomic<int64_t> maxInUse = 0;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // Alternates between 1 and 2 units, with neighbouring workers out of step, so requests of
        // both sizes compete for the 3 units.
        const int64_t n = 1 + (i + w) % 2;
        if ((i % 3 == 0) ? !sem.TryAcquire(n)
                         : static_cast<bool>(sem.Acquire(Context::Background(), n))) {
          continue;
        }
        int64_t now = inUse += n;
        int64_t seen = maxInUse.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another worker has stored a value at least as large.
        while (now > seen && !maxInUse.compare_exchange_weak(seen, now)) {
        }
        // Must come before Release. Otherwise another worker could take the units and count them
        // while they are still counted here, pushing inUse above 3 with no real excess.
        inUse -= n;
        sem.Release(n);
      }
    });
  }
  // Destroying the threads joins them, so the totals below are final.
  workers.clear();
  EXPECT_LE(maxInUse.load(), kSize);
  EXPECT_GT(maxInUse.load(), 0);
  EXPECT_TRUE(sem.TryAcquire(kSize)) << "every unit came back";
}

}  // namespace
}  // namespace diskmon
