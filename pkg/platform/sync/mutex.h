// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis follows (thread_annotations.h). libstdc++'s
// std::mutex carries no annotations, so state the analysis checks is guarded
// by a sync::Mutex:
//
//   sync::Mutex mu_;
//   sync::CondVar idle_;  // pending_ fell to zero
//   int pending_ GUARDED_BY(mu_) = 0;
//
//   void Done() {
//     sync::MutexLock lock(mu_);
//     if (--pending_ == 0) idle_.NotifyAll();
//   }
//   bool WaitIdle(std::chrono::milliseconds limit) {
//     sync::MutexLock lock(mu_);
//     return idle_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return pending_ == 0; });
//   }
//
// A predicate runs with the mutex held; as a lambda is analysed as a function
// of its own, it says so with REQUIRES. Mutex has the standard library's
// lock, unlock and try_lock, so std::condition_variable_any waits with it
// directly (for the waits that end with a std::stop_token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "pkg/platform/sync/thread_annotations.h"

namespace diskmon::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex when it is free: true then.
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex where it
  // cannot see it; nothing is checked at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// The tag of MutexLock's constructor for a mutex the caller already holds.
struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a mutex from its construction to its end, with Unlock and Lock to
// let go of it for a while in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over mu, which the caller holds (after a try_lock, say).
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a sync::Mutex. Each wait releases the mutex while
// it waits and holds it again when it returns; waits without a predicate may
// return without a notification (a spurious wake-up).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) {
    Lent lent(mu);
    cv_.wait(lent.lock);
  }
  // Waits until pred() is true.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    Lent lent(mu);
    cv_.wait(lent.lock, std::move(pred));
  }

  // Waits for a notification or until deadline: std::cv_status::timeout when
  // the deadline passed.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_until(lent.lock, deadline);
  }
  // Waits until pred() is true or deadline has passed: pred()'s last value.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred)
      REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_until(lent.lock, deadline, std::move(pred));
  }

  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& limit) REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_for(lent.lock, limit);
  }
  // Waits until pred() is true or limit has passed: pred()'s last value.
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& limit, Pred pred) REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_for(lent.lock, limit, std::move(pred));
  }

 private:
  // The std::mutex inside a held Mutex, lent to std::condition_variable for
  // one wait: held on entry and on return, as the caller expects.
  struct Lent {
    explicit Lent(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Lent() { lock.release(); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace diskmon::sync
