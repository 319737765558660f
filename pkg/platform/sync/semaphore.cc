#include "pkg/platform/sync/semaphore.h"

#include <cstdlib>

namespace diskmon {

Semaphore::Semaphore(int64_t n) : size_(n) {}

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  std::unique_lock lock(mu_);
  // An ended context wins even over free units.
  if (Error err = ctx.Err()) return err;
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return {};
  }
  if (n > size_) {
    lock.unlock();
    ctx.Wait();
    return ctx.Err();
  }
  auto it = waiters_.insert(waiters_.end(), Waiter{n});
  Chan<Unit> ready = it->ready;
  lock.unlock();

  if (Select(Recv(ready), Recv(ctx.Done())) == 0) return {};

  lock.lock();
  if (TrySelect(Recv(ready)) == 0) {
    // Granted while the context ended: give the units back.
    cur_ -= n;
    notifyWaitersLocked();
  } else {
    const bool front = it == waiters_.begin();
    waiters_.erase(it);
    // A large waiter at the front may have held up smaller ones that fit.
    if (front && size_ > cur_) notifyWaitersLocked();
  }
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return true;
  }
  return false;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  cur_ -= n;
  if (cur_ < 0) std::abort();  // released more than held
  notifyWaitersLocked();
}

size_t Semaphore::WaitersForTest() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Semaphore::notifyWaitersLocked() {
  while (!waiters_.empty()) {
    Waiter& w = waiters_.front();
    if (size_ - cur_ < w.n) break;  // first come, first served: no overtaking
    cur_ += w.n;
    w.ready.Close();
    waiters_.pop_front();
  }
}

}  // namespace diskmon
