/*
 * Drives the fake clock step by step to check firing times, pending state, tick dropping and
 * ordering, and uses real threads where a timer is armed or stopped across threads. The real clock
 * is tested only by blocking on a channel until something fires, without checking how long that
 * took. A table covers the text form of durations.
 */
#include "pkg/platform/clock/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

namespace diskmon {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimerFiresAtItsDeadlineWithThatTime) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto t = clock.NewTimer(30s);
  clock.Advance(29s);
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
  clock.Advance(2s);
  // The value is the deadline, 30s, although the Advance that fired it ended at 31s.
  EXPECT_EQ(t->C().TryRecv(), start + 30s);
  EXPECT_EQ(clock.Now(), start + 31s);
  EXPECT_FALSE(t->Stop()) << "already fired";
}

TEST(FakeClockTest, StopAndResetReportPendingState) {
  FakeClock clock;
  auto t = clock.NewTimer(10s);
  EXPECT_TRUE(t->Stop());
  clock.Advance(20s);
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
  EXPECT_FALSE(t->Reset(5s));
  // Replaces the 5s arming while it is pending: time stands at 20s, so the timer is now due at 28s
  // and the 7s step below stops just short of it.
  EXPECT_TRUE(t->Reset(8s));
  clock.Advance(7s);
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_NE(t->C().TryRecv(), std::nullopt);
}

TEST(FakeClockTest, NextDeadlineIsTheEarliestPending) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  EXPECT_EQ(clock.NextDeadline(), std::nullopt);
  auto a = clock.NewTimer(20s);
  auto b = clock.NewTimer(5s);
  EXPECT_EQ(clock.NextDeadline(), start + 5s);
  b->Stop();
  EXPECT_EQ(clock.NextDeadline(), start + 20s);
  clock.Advance(20s);
  EXPECT_EQ(clock.NextDeadline(), std::nullopt);
}

TEST(FakeClockTest, TickerDropsTicksForSlowReaderAndKeepsItsGrid) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto t = clock.NewTicker(10s);
  clock.Advance(35s);  // three ticks due, the channel holds one
  EXPECT_EQ(t->C().TryRecv(), start + 10s);
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
  // The ticks at 20s and 30s were lost, but the next stays on the grid at 40s. Reset then starts a
  // new grid from there, with its first tick at 55s.
  clock.Advance(5s);
  EXPECT_EQ(t->C().TryRecv(), start + 40s);
  t->Reset(15s);
  clock.Advance(15s);
  EXPECT_EQ(t->C().TryRecv(), start + 55s);
}

TEST(FakeClockTest, AfterFuncRunsInOrderAndCanBeStopped) {
  FakeClock clock;
  std::string order;
  auto a = clock.AfterFunc(2s, [&] { order += "a"; });
  auto b = clock.AfterFunc(1s, [&] { order += "b"; });
  auto c = clock.AfterFunc(3s, [&] { order += "c"; });
  EXPECT_TRUE(c->Stop());
  clock.Advance(5s);
  // Deadline order decides, not the order of arming, and the stopped timer adds nothing.
  EXPECT_EQ(order, "ba");
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST(FakeClockTest, WaitForTimersSeesTimersArmedByAnotherThread) {
  FakeClock clock;
  std::unique_ptr<Timer> armed;
  std::jthread task([&] { armed = clock.NewTimer(1s); });
  EXPECT_TRUE(clock.WaitForTimers(1));
  // WaitForTimers can return before NewTimer has handed back its result, so the join is what makes
  // the assignment to armed complete.
  task.join();
  EXPECT_FALSE(clock.WaitForTimers(2, 10ms));
}

// Stop, then emptying the channel, leaves nothing behind, also when the
// timer fires on another thread at that very moment: no value of the stopped
// arming arrives afterwards. Races the two many times; a stale value shows
// once the firing thread has finished.
TEST(FakeClockTest, StopRacingAFiringLeavesNoStaleValue) {
  for (int i = 0; i < 300; ++i) {
    FakeClock clock;
    auto t = clock.NewTimer(1s);
    std::jthread firing([&] { clock.Advance(1s); });
    // Stop right after the firing thread has taken the timer off the queue:
    // the moment between taking it and sending its value.
    while (clock.PendingTimers() != 0) std::this_thread::yield();
    // PendingTimers and Stop both lock the mutex that FireDue holds from dequeuing through
    // sending. The value is therefore in the channel by now, and the TryRecv below removes it.
    t->Stop();
    t->C().TryRecv();
    // Without the join, a late send could arrive after the check and go unseen.
    firing.join();
    ASSERT_EQ(t->C().TryRecv(), std::nullopt) << "stale value in round " << i;
  }
}

TEST(RealClockTest, TimerThreadIsNamed) {
  auto clock = RealClock();
  Chan<std::string> name(1);
  // f must stay alive until Recv returns, because destroying the handle would cancel the function.
  // The lambda's copy of name refers to the same channel.
  auto f = clock->AfterFunc(0ms, [name] {
    // Linux limits thread names to 15 characters plus the terminating zero.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.TrySend(buf);
  });
  EXPECT_EQ(name.Recv(), "clock");
}

TEST(RealClockTest, TimerAndAfterFuncFire) {
  auto clock = RealClock();
  auto t = clock->NewTimer(5ms);
  EXPECT_TRUE(t->C().Recv().has_value());
  Chan<Unit> ran(1);
  auto f = clock->AfterFunc(1ms, [ran] { ran.TrySend(Unit{}); });
  EXPECT_TRUE(ran.Recv().has_value());
}

// The last row passes through every unit: 3661.001s leaves 61.001s after the hour and 1.001s after
// the minute. The negative row shows the sign written once, in front.
TEST(FormatDurationTest, LargestUnitFirst) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {10s, "10s"},      {60s, "1m0s"},      {90s, "1m30s"},
      {1500ms, "1.5s"},  {3600s, "1h0m0s"}, {150ms, "150ms"},   {1500us, "1.5ms"},
      {2us, "2\u00b5s"}, {7ns, "7ns"},      {-1500ms, "-1.5s"}, {3661s + 1ms, "1h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace diskmon
