#include "pkg/platform/chan/chan.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace diskmon::chan_internal {

namespace {

// Select's fairness needs a cheap random start; one engine per thread.
int RandomStart(int n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<int>(rng() % static_cast<unsigned>(n));
}

}  // namespace

namespace {

// Selects claimed by this thread, to wake once it holds no channel lock.
thread_local std::vector<Waiter*> pendingWakes;
// This thread's WakeHold, if it has one.
thread_local WakeHold* hold = nullptr;

void WakeWaiter(Waiter* w) {
  // Notify under the lock: once woken is seen, the Select may return and
  // its Waiter be gone.
  sync::MutexLock lock(w->mu);
  w->woken = true;
  w->cv.NotifyOne();
}

// The distinct locks of a Select's channels in address order.
class locks {
 public:
  locks(CaseBase* const* cases, int n) {
    assert(n <= kMax && "too many cases in one Select");
    if (n > kMax) std::abort();
    for (int i = 0; i < n; ++i) mus_[i] = &cases[i]->Mu();
    std::sort(mus_, mus_ + n, std::less<>());
    n_ = static_cast<int>(std::unique(mus_, mus_ + n) - mus_);
  }
  void lock() {
    for (int i = 0; i < n_; ++i) mus_[i]->lock();
  }
  void unlock() {
    for (int i = n_; i-- > 0;) mus_[i]->unlock();
  }

 private:
  static constexpr int kMax = 16;
  std::mutex* mus_[kMax];
  int n_ = 0;
};

}  // namespace

void Wake(const Parked& p) { pendingWakes.push_back(p.waiter); }

void FlushWakes() {
  for (Waiter* w : pendingWakes) WakeWaiter(w);
  pendingWakes.clear();
}

void HoldWakes() {
  if (hold == nullptr) {
    FlushWakes();
    return;
  }
  // A claimed Select waits until it is woken, so its Waiter stays valid
  // while held.
  hold->held_.insert(hold->held_.end(), pendingWakes.begin(), pendingWakes.end());
  pendingWakes.clear();
}

void ReleaseHeld() {
  if (hold != nullptr) hold->WakeAll();
}

int SelectImpl(CaseBase* const* cases, int n, bool block) {
  locks all(cases, n);
  std::unique_lock lock(all);
  const int start = n > 1 ? RandomStart(n) : 0;
  for (int k = 0; k < n; ++k) {
    int i = (start + k) % n;
    if (cases[i]->TryNow()) {
      lock.unlock();
      FlushWakes();
      return i;
    }
  }
  if (!block) return -1;

  Waiter w;
  for (int i = 0; i < n; ++i) cases[i]->Park(&w, i);
  lock.unlock();
  // Whoever this thread holds back may be the one it is about to wait for.
  ReleaseHeld();
  {
    sync::MutexLock wl(w.mu);
    w.cv.Wait(w.mu, [&]() REQUIRES(w.mu) { return w.woken; });
  }
  const int fired = w.fired.load(std::memory_order_acquire);
  lock.lock();
  for (int i = 0; i < n; ++i) {
    if (i != fired) cases[i]->Unpark(&w);
  }
  return fired;
}

}  // namespace diskmon::chan_internal

namespace diskmon {

WakeHold::WakeHold() {
  assert(chan_internal::hold == nullptr && "one WakeHold per thread");
  if (chan_internal::hold != nullptr) std::abort();
  chan_internal::hold = this;
}

WakeHold::~WakeHold() {
  chan_internal::hold = nullptr;
  WakeAll();
}

void WakeHold::WakeOne() {
  if (held_.empty()) return;
  chan_internal::Waiter* w = held_.front();
  held_.pop_front();
  chan_internal::WakeWaiter(w);
}

void WakeHold::WakeAll() {
  while (!held_.empty()) WakeOne();
}

}  // namespace diskmon
