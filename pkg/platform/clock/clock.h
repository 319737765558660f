// Time source, timers and tickers.
//
// Every time-driven component takes a Clock (from its constructor or from the
// context it runs with) so that tests drive time with a FakeClock instead of
// sleeping. Timers and tickers deliver on a channel of capacity 1, as in Go:
//
//   auto t = clock->NewTimer(15s);
//   Select(Recv(t->C()), Recv(ctx.Done()));
//
// A tick that finds the channel full is dropped (a slow reader misses ticks,
// it never sees a backlog). AfterFunc runs a function instead of sending; the
// function runs on the clock's timer thread (RealClock) or inside Advance
// (FakeClock) and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/platform/chan/chan.h"

namespace diskmon {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Timer;
namespace clock_internal {
class Scheduler;
struct Entry;
std::unique_ptr<Timer> MakeTimer(const std::shared_ptr<Scheduler>& s, Duration d, int64_t period,
                                 std::function<void()> fn);
}  // namespace clock_internal

// A one-shot timer or a ticker. Destroying it stops it.
class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Receives the time of each firing. AfterFunc timers never send on it.
  Chan<TimePoint> C() const { return c_; }
  // Stops the timer; true when it was still pending.
  bool Stop();
  // Re-arms the timer to fire after d (for a ticker: every d); true when it
  // was still pending. A value already in C() stays there.
  bool Reset(Duration d);

 private:
  friend std::unique_ptr<Timer> clock_internal::MakeTimer(
      const std::shared_ptr<clock_internal::Scheduler>&, Duration, int64_t, std::function<void()>);
  Timer(std::shared_ptr<clock_internal::Scheduler> s, std::shared_ptr<clock_internal::Entry> e,
        Chan<TimePoint> c);

  std::shared_ptr<clock_internal::Scheduler> sched_;
  std::shared_ptr<clock_internal::Entry> entry_;
  Chan<TimePoint> c_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Fires once after d.
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // Fires every d (d > 0).
  virtual std::unique_ptr<Timer> NewTicker(Duration d) = 0;
  // Runs f once after d; Stop() before then cancels it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
};

// The process's real clock: Now() is the system clock; timers run on
// monotonic time on one background thread that lives as long as the process.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told to. Timers fire inside Advance, in
// deadline order, at their own deadlines (Now() reads each deadline while
// its timer fires).
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'600'000'000)));
  ~FakeClock() override;

  TimePoint Now() override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Timer> NewTicker(Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Number of timers waiting to fire.
  int PendingTimers();
  // When the timer due first fires; none while no timer waits.
  std::optional<TimePoint> NextDeadline();
  // Blocks (in real time, at most `limit`) until at least n timers are
  // pending; lets a test wait until a task under test has armed its timers.
  bool WaitForTimers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::shared_ptr<clock_internal::Scheduler> sched_;
  std::function<void(int64_t)> setTime_;
  std::mutex advanceMu_;  // one Advance at a time
};

// "1m30s", "10s", "1.5s", "1h0m0s", "0s", "150ms": the duration in the
// largest-unit-first form used in log texts.
std::string FormatDuration(Duration d);

}  // namespace diskmon
