/*
 * Lends out a fixed number of bytes to shares, with the totals counted under one mutex. Grow first
 * tries to take its bytes at once; failing that, it counts itself as waiting and loops on the
 * condition variable until there is room, its context ends or waiting is pointless. The destructor
 * returns the bytes and wakes the waiters, which then check the totals again.
 */
#include "pkg/promext/receive_budget.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace diskmon::promext {

ReceiveBudget::Share::Share(ReceiveBudget& budget) : budget_(budget) {}

ReceiveBudget::Share::~Share() {
  // A share that holds 0 bytes was never counted in holders_, so it has nothing to take back.
  if (held_ == 0) return;
  {
    sync::MutexLock lock(budget_.mu_);
    budget_.held_ -= held_;
    --budget_.holders_;
  }
  budget_.cv_.NotifyAll();
}

ReceiveBudget::Refusal ReceiveBudget::Share::Grow(size_t total, const Context& ctx,
                                                  std::chrono::steady_clock::time_point limit) {
  if (total <= held_) return Refusal::kNone;
  if (total > budget_.limit_) return Refusal::kNoRoom;
  const size_t extra = total - held_;
  ReceiveBudget& b = budget_;
  {
    sync::MutexLock lock(b.mu_);
    if (b.held_ + extra <= b.limit_) {
      b.takeLocked(extra, held_ == 0);
      held_ = total;
      b.cv_.NotifyAll();
      return Refusal::kNone;
    }
  }

  // Registered before the lock is taken: the function runs at once on this
  // thread when ctx has already ended, and it takes the lock.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::function<bool()> unregister = ctx.AfterFunc([ended, budget = &b] {
    ended->store(true);
    sync::MutexLock lock(budget->mu_);
    budget->cv_.NotifyAll();
  });
  const bool holder = held_ > 0;
  Refusal refusal = Refusal::kNone;
  {
    sync::MutexLock lock(b.mu_);
    ++b.waiting_;
    if (holder) ++b.waitingHolders_;
    b.cv_.NotifyAll();
    for (;;) {
      // Room is tested first, so free room wins over an ended context or a passed limit.
      if (b.held_ + extra <= b.limit_) break;
      if (ended->load()) {
        refusal = Refusal::kCanceled;
        break;
      }
      // With a limit of 100, one share holds 60, another holds 30 and waits. If the first asks for
      // 80, both holders count as waiting (2 > 2 is false) and it is refused. Its count is undone
      // below under the same lock, so the other waiter still sees 2 > 1.
      if (!b.othersMayReleaseLocked() || std::chrono::steady_clock::now() >= limit) {
        refusal = Refusal::kNoRoom;
        break;
      }
      b.cv_.WaitUntil(b.mu_, limit);
    }
    --b.waiting_;
    if (holder) --b.waitingHolders_;
    if (refusal == Refusal::kNone) {
      b.takeLocked(extra, !holder);
      held_ = total;
    }
  }
  b.cv_.NotifyAll();
  unregister();
  return refusal;
}

void ReceiveBudget::takeLocked(size_t extra, bool newHolder) {
  held_ += extra;
  peak_ = std::max(peak_, held_);
  if (newHolder) ++holders_;
}

size_t ReceiveBudget::PeakForTest() {
  sync::MutexLock lock(mu_);
  return peak_;
}

bool ReceiveBudget::WaitForTest(const std::function<bool(size_t held, int waiting)>& ready,
                                std::chrono::milliseconds limit) {
  sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return ready(held_, waiting_); });
}

size_t ReceiveBudget::HeldForTest() {
  sync::MutexLock lock(mu_);
  return held_;
}

int ReceiveBudget::WaitingForTest() {
  sync::MutexLock lock(mu_);
  return waiting_;
}

}  // namespace diskmon::promext
