/*
 * Keeps armed timers in a queue sorted by deadline and fires them by sending on a channel or
 * calling a function. Both clocks share this Scheduler and differ in what moves time: the real
 * clock has a thread that sleeps until the earliest deadline, while the fake one fires timers from
 * Advance. A Timer shares ownership of its Scheduler and Entry, so it can still be stopped after a
 * FakeClock is gone. The queue and the scheduling state of its entries are guarded by the
 * Scheduler's mu, which is released before a timer function runs.
 */
#include "pkg/platform/clock/clock.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon {
namespace clock_internal {

using Key = std::pair<int64_t, uint64_t>;  // deadline, sequence

// The state of one timer, shared by its Timer handle and, while armed, the queue. scheduled is
// true exactly while the entry is in the queue, and key is then its position there. An empty fn
// selects sending on c.
struct Entry {
  std::function<void()> fn;  // set for AfterFunc timers
  Chan<TimePoint> c{1};
  int64_t period = 0;  // > 0 for tickers
  bool scheduled = false;
  Key key{};
};

// Timers ordered by deadline on an abstract time base (nanoseconds). The
// owner advances time by calling FireDue.
class Scheduler {
 public:
  Scheduler(std::function<int64_t()> now, std::function<TimePoint()> wall)
      : now_(std::move(now)), wall_(std::move(wall)) {}

  int64_t Now() { return now_(); }

  void Schedule(const std::shared_ptr<Entry>& e, int64_t delay) {
    sync::MutexLock lock(mu);
    // A negative delay counts as zero, which makes the timer due at once.
    scheduleLocked(e, now_() + std::max<int64_t>(delay, 0));
  }

  bool Unschedule(Entry& e) {
    sync::MutexLock lock(mu);
    return unscheduleLocked(e);
  }

  bool Reset(const std::shared_ptr<Entry>& e, int64_t delay) {
    // One lock covers removal and re-arming, so the entry cannot fire in between under its old
    // deadline.
    sync::MutexLock lock(mu);
    bool was = unscheduleLocked(*e);
    // Keeps a ticker's period positive; 0 would turn it into a one-shot timer in FireDue.
    if (e->period > 0) e->period = std::max<int64_t>(delay, 1);
    scheduleLocked(e, now_() + std::max<int64_t>(delay, 0));
    return was;
  }

  // Fires every entry due at `now`, earliest first. `before` is called with
  // each deadline before its entry fires (the fake clock moves its time).
  void FireDue(int64_t now, const std::function<void(int64_t)>& before = nullptr) {
    for (;;) {
      std::shared_ptr<Entry> e;
      int64_t deadline;
      {
        sync::MutexLock lock(mu);
        // A channel timer sends while mu is held: once Stop or Reset has
        // returned, no firing of the earlier arming is still on its way, so
        // whoever stops a timer and then empties its channel sees no stale
        // value afterwards.
        if (q.empty() || q.begin()->first.first > now) return;
        auto it = q.begin();
        deadline = it->first.first;
        e = it->second;
        q.erase(it);
        e->scheduled = false;
        // Moves fake time before the send below, so that wall_() yields this deadline and not the
        // end of the Advance.
        if (before) before(deadline);
        if (e->period > 0) {
          // Missed ticks are skipped, the next one stays on the grid.
          int64_t next = deadline + e->period;
          // Real clock only: with deadline 10, period 10 and now 47, next starts at 20 and gains
          // (27 / 10 + 1) * 10 = 30, giving 50, the first grid point after now. The fake clock
          // instead visits each tick, even several within one Advance.
          if (!before && next <= now) next += ((now - next) / e->period + 1) * e->period;
          scheduleLocked(e, next);
        }
        if (!e->fn) {
          // The result is ignored on purpose: a full channel keeps its older value and this tick
          // is lost.
          e->c.TrySend(wall_());
          continue;
        }
      }
      // The entry is already off the queue, so Stop returns false from here on and does not wait
      // for the function. Under the fake clock, a timer armed here fires in the same Advance if
      // its deadline is within the target.
      e->fn();  // outside mu: it may stop or arm timers
    }
  }

  // Earliest deadline, if any.
  bool NextLocked(int64_t* deadline) REQUIRES(mu) {
    if (q.empty()) return false;
    *deadline = q.begin()->first.first;
    return true;
  }

  int Pending() {
    sync::MutexLock lock(mu);
    return PendingLocked();
  }
  int PendingLocked() const REQUIRES(mu) { return static_cast<int>(q.size()); }

  sync::Mutex mu;
  sync::CondVar cv;  // signalled when the queue changes

 private:
  void scheduleLocked(const std::shared_ptr<Entry>& e, int64_t deadline) REQUIRES(mu) {
    // The sequence number keeps keys unique and makes timers with equal deadlines fire in the
    // order they were armed. The entry must not be queued already, or its old key would be lost
    // and could no longer be erased.
    e->key = {deadline, seq_++};
    e->scheduled = true;
    q.emplace(e->key, e);
    // Wakes the real clock's thread, which may now have to sleep for less time, and any
    // WaitForTimers call, which counts again.
    cv.NotifyAll();
  }
  // The caller must hold its own reference to the entry: the erase drops the queue's one, and the
  // entry is written afterwards.
  bool unscheduleLocked(Entry& e) REQUIRES(mu) {
    if (!e.scheduled) return false;
    q.erase(e.key);
    e.scheduled = false;
    cv.NotifyAll();
    return true;
  }

  std::function<int64_t()> now_;
  std::function<TimePoint()> wall_;
  std::map<Key, std::shared_ptr<Entry>> q GUARDED_BY(mu);
  uint64_t seq_ GUARDED_BY(mu) = 0;
};

}  // namespace clock_internal

using clock_internal::Entry;
using clock_internal::Scheduler;

Timer::Timer(std::shared_ptr<Scheduler> s, std::shared_ptr<Entry> e, Chan<TimePoint> c)
    : sched_(std::move(s)), entry_(std::move(e)), c_(std::move(c)) {}

// A handle that is dropped cancels its timer, so callers of AfterFunc must keep the result until
// the function has run.
Timer::~Timer() { Stop(); }

bool Timer::Stop() { return sched_->Unschedule(*entry_); }

bool Timer::Reset(Duration d) { return sched_->Reset(entry_, d.count()); }

namespace clock_internal {

std::unique_ptr<Timer> MakeTimer(const std::shared_ptr<Scheduler>& s, Duration d, int64_t period,
                                 std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->period = period;
  // Uses new because the constructor is private and open only to this friend, which
  // std::make_unique is not. The handle's channel is a copy that refers to the same channel as the
  // entry's.
  std::unique_ptr<Timer> t(new Timer(s, e, e->c));
  // Comes last: once queued, the entry can be fired by another thread, so fn and period must be
  // set by then.
  s->Schedule(e, d.count());
  return t;
}

}  // namespace clock_internal

namespace {

// Deadlines use the steady clock, so setting the system time neither delays nor hastens a timer.
int64_t SteadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class RealClockImpl : public Clock {
 public:
  RealClockImpl()
      : sched_(std::make_shared<Scheduler>(SteadyNow,
                                           [] { return std::chrono::system_clock::now(); })),
        thread_(thread::Start("clock", [this](std::stop_token st) { loop(st); })) {}

  ~RealClockImpl() override {
    thread_.request_stop();
    sched_->cv.NotifyAll();
  }

  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    return clock_internal::MakeTimer(sched_, d, 0, nullptr);
  }
  std::unique_ptr<Timer> NewTicker(Duration d) override {
    return clock_internal::MakeTimer(sched_, d, std::max<int64_t>(d.count(), 1), nullptr);
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return clock_internal::MakeTimer(sched_, d, 0, std::move(f));
  }

 private:
  void loop(std::stop_token st) {
    std::stop_callback wake(st, [this] {
      sync::MutexLock lock(sched_->mu);
      sched_->cv.NotifyAll();
    });
    while (!st.stop_requested()) {
      {
        // Held from reading the queue until the wait begins, so a timer armed in between cannot go
        // unnoticed. After each wake-up the queue is read afresh, as the earliest deadline may
        // have changed.
        sync::MutexLock lock(sched_->mu);
        int64_t deadline;
        if (!sched_->NextLocked(&deadline)) {
          sched_->cv.Wait(sched_->mu);
          continue;
        }
        int64_t now = SteadyNow();
        if (deadline > now) {
          sched_->cv.WaitFor(sched_->mu, Duration(deadline - now));
          continue;
        }
      }
      // Called without mu, which FireDue locks itself. It looks at the queue again, so a timer
      // stopped in the meantime does not fire.
      sched_->FireDue(SteadyNow());
    }
  }

  std::shared_ptr<Scheduler> sched_;
  // Also destroyed first, so the thread is joined before the sched_ it uses is released.
  std::jthread thread_;  // last: started after sched_ exists
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClockImpl>();
  return clock;
}

namespace {
// Has its own mutex because time is read both with the Scheduler's mu held, when arming, and
// without it, in FakeClock::Now. It is locked after mu, so code holding it must not call into the
// Scheduler.
struct FakeTime {
  std::mutex mu;
  int64_t now;
};
}  // namespace

FakeClock::FakeClock(TimePoint start) {
  // Owned by the closures below, so it lives as long as the Scheduler that a Timer may keep alive.
  auto t = std::make_shared<FakeTime>();
  t->now = std::chrono::duration_cast<Duration>(start.time_since_epoch()).count();
  sched_ = std::make_shared<Scheduler>(
      [t] {
        std::lock_guard lock(t->mu);
        return t->now;
      },
      [t] {
        std::lock_guard lock(t->mu);
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(t->now)));
      });
  setTime_ = [t](int64_t v) {
    std::lock_guard lock(t->mu);
    t->now = v;
  };
}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(sched_->Now())));
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  return clock_internal::MakeTimer(sched_, d, 0, nullptr);
}

std::unique_ptr<Timer> FakeClock::NewTicker(Duration d) {
  return clock_internal::MakeTimer(sched_, d, std::max<int64_t>(d.count(), 1), nullptr);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  return clock_internal::MakeTimer(sched_, d, 0, std::move(f));
}

void FakeClock::Advance(Duration d) {
  // Held while timer functions run, so such a function must not call Advance on the same clock.
  std::lock_guard advancing(advanceMu_);
  const int64_t target = sched_->Now() + d.count();
  sched_->FireDue(target, setTime_);
  // FireDue leaves time at the last deadline fired, or unmoved if none was due; this covers the
  // rest.
  setTime_(target);
}

int FakeClock::PendingTimers() { return sched_->Pending(); }

std::optional<TimePoint> FakeClock::NextDeadline() {
  sync::MutexLock lock(sched_->mu);
  int64_t deadline;
  if (!sched_->NextLocked(&deadline)) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(deadline)));
}

bool FakeClock::WaitForTimers(int n, std::chrono::milliseconds limit) {
  sync::MutexLock lock(sched_->mu);
  return sched_->cv.WaitFor(sched_->mu, limit,
                            [&]() REQUIRES(sched_->mu) { return sched_->PendingLocked() >= n; });
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating INT64_MIN directly would overflow. Adding 1 first gives 2^63 - 1 after negation, and
  // the final 1 is added as unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Below one second: a single unit with a fraction.
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Pads to the number of zeros in unit, which must be a power of ten: for 1.001s the rest
      // 1000000 becomes "001000000" and is then trimmed to "001".
      std::string digits = fmt::format("{:0{}}", rest, std::to_string(unit).size() - 1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1'000) + "\u00b5s";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  const uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  const uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so 3600s gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + frac(u, 1'000'000'000) + "s";
}

}  // namespace diskmon
