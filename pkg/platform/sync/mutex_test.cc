/*
 * Exercises the mutex, its scoped lock and its condition variables with real threads. Counter is
 * the shared fixture: helper threads change n under its mutex and notify, while the test thread
 * waits on the same mutex and reads n. Whether a mutex is free is asked from a separate thread,
 * and waits that could hang are mostly capped by kSafety. Threads are std::jthread objects
 * declared after the state they use, so they are joined before that state is destroyed.
 */
#include "pkg/platform/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace diskmon::sync {
namespace {

using namespace std::chrono_literals;

// Bounds the waits of a test that would otherwise hang on a lost wake-up.
constexpr auto kSafety = std::chrono::seconds(30);

// Whether another thread can take mu now.
bool freeElsewhere(Mutex& mu) {
  // The async policy forces a new thread; a deferred task would run inside get() on the caller,
  // which may itself hold mu.
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

struct Counter {
  Mutex mu;
  CondVar changed;
  int n GUARDED_BY(mu) = 0;

  void Add() {
    MutexLock lock(mu);
    ++n;
    // Notifying under the lock means a woken waiter can go on only once this scope has released
    // mu.
    changed.NotifyAll();
  }
  int Get() {
    MutexLock lock(mu);
    return n;
  }
};

TEST(MutexTest, LockSerialisesWriters) {
  Counter c;
  constexpr int kThreads = 4, kAdds = 10000;
  {
    // The inner scope ends by joining every writer, so Get sees the final total: 4 * 10000 =
    // 40000. An increment lost to a race would leave it lower.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c] {
        for (int i = 0; i < kAdds; ++i) c.Add();
      });
    }
  }
  EXPECT_EQ(c.Get(), kThreads * kAdds);
}

TEST(MutexTest, MutexLockReleasesAndTakesAgain) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu)) << "the end of the lock releases the mutex";
  {
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(freeElsewhere(mu)) << "a released lock does not release again at its end";
}

TEST(MutexTest, AdoptedLockReleasesAtItsEnd) {
  Mutex mu;
  // FAIL returns from the test, so the lines below run with mu held.
  if (!mu.try_lock()) FAIL() << "a free mutex was not taken";
  EXPECT_FALSE(freeElsewhere(mu));
  { MutexLock lock(mu, kAdoptLock); }
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(CondVarTest, WaitReturnsOnceThePredicateHolds) {
  Counter c;
  std::jthread adder([&c] {
    for (int i = 0; i < 3; ++i) c.Add();
  });
  MutexLock lock(c.mu);
  // Equality is enough here: the adder stops at 3, so n cannot run past the value between two
  // checks.
  c.changed.Wait(c.mu, [&]() REQUIRES(c.mu) { return c.n == 3; });
  EXPECT_EQ(c.n, 3);
}

TEST(CondVarTest, TimedWaitsTellAPredicateThatHeldFromATimeout) {
  struct Case {
    const char* name;
    int adds;  // by another thread before the wait can end
    bool want;
  };
  const Case cases[] = {{"holds", 2, true}, {"never holds", 1, false}};
  for (const Case& tc : cases) {
    Counter c;
    std::jthread adder([&c, &tc] {
      for (int i = 0; i < tc.adds; ++i) c.Add();
    });
    // Joining first settles n before either wait starts. With two adds the predicate is already
    // true and the 30 s limit is not used up; with one add n stays 1 and each wait runs out after
    // 1 ms.
    adder.join();
    MutexLock lock(c.mu);
    const auto holds = [&]() REQUIRES(c.mu) { return c.n == 2; };
    const auto limit = tc.want ? kSafety : 1ms;
    EXPECT_EQ(c.changed.WaitFor(c.mu, limit, holds), tc.want) << tc.name;
    EXPECT_EQ(c.changed.WaitUntil(c.mu, std::chrono::steady_clock::now() + limit, holds), tc.want)
        << tc.name;
  }
}

TEST(CondVarTest, WaitWithoutPredicateReturnsOnNotify) {
  Counter c;
  // Taken before the adder starts, so n is still 0 at the loop's first check and at least one wait
  // takes place.
  MutexLock lock(c.mu);
  std::jthread adder([&c] { c.Add(); });
  // The adder needs the mutex, which every wait lends it.
  while (c.n == 0) {
    ASSERT_EQ(c.changed.WaitFor(c.mu, kSafety), std::cv_status::no_timeout);
  }
  EXPECT_EQ(c.n, 1);
}

TEST(CondVarTest, ConditionVariableAnyWaitsWithTheMutexUntilStopped) {
  struct {
    Mutex mu;
    std::condition_variable_any cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  std::promise<bool> result;
  std::jthread waiter([&](std::stop_token stop) {
    MutexLock lock(s.mu);
    result.set_value(s.cv.wait(s.mu, stop, [&]() REQUIRES(s.mu) { return s.ready; }));
  });
  // The stop may arrive before or during the wait. Either way the wait ends with the predicate's
  // value, false, as nothing sets ready.
  waiter.request_stop();
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(got.get()) << "stopped before ready";
}

}  // namespace
}  // namespace diskmon::sync
