// A weighted semaphore.
//
// A Semaphore holds n units. Acquire(ctx, k) takes k units, waiting until
// they are free or ctx ends; TryAcquire(k) takes them only when that needs no
// wait; Release(k) gives k units back.
//
//   Semaphore sem(1);
//   if (!sem.TryAcquire(1)) return;  // one at a time; drop the extra request
//   ...
//   sem.Release(1);
//
// Waiters are served first come, first served: a waiter that needs many units
// holds up later, smaller ones until it is served or gives up, so a large
// request is never starved. Acquire fails with ctx's error when ctx has
// already ended, even if the units are free; asking for more than n units
// waits for the end of ctx. Releasing more than is held is a programming
// error and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon {

class Semaphore {
 public:
  explicit Semaphore(int64_t n);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting until they are free; ctx's error (and nothing
  // taken) when ctx ends first.
  Error Acquire(const Context& ctx, int64_t n);
  // Takes n units when they are free and nobody waits; false otherwise.
  bool TryAcquire(int64_t n);
  // Gives n units back and serves the waiters that now fit, in order.
  void Release(int64_t n);

  // Number of Acquire calls waiting now.
  size_t WaitersForTest();

 private:
  struct Waiter {
    int64_t n;
    Chan<Unit> ready{0};  // closed once the units are granted
  };

  void notifyWaitersLocked();

  const int64_t size_;  // constant after construction

  std::mutex mu_;
  // Guarded by mu_.
  int64_t cur_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace diskmon
