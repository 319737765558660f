// A bound on the bytes of the answers one client receives at once.
//
//   ReceiveBudget budget(512 << 20);
//   ReceiveBudget::Share share(budget);         // one request's part, 0 bytes
//   if (Error err = share.Grow(n, ctx, limit)) // hold n bytes in all
//     return err;                               // no room: the request fails
//   ...                                         // the share's bytes come back
//                                               // when it is destroyed
//
// Every request holds a share, which grows with the buffer its answer is
// received into. A share that would pass the budget waits until others give
// bytes back, but only while waiting can help: while some other share holds
// bytes and is not waiting itself (its request goes on and will end, within
// its own limits, and give them back). When every other holder waits too, or
// no other share holds anything, or the share alone would pass the budget,
// Grow fails at once: two requests that each hold half the budget and want
// more do not wait for each other until their limits end. A failing share
// keeps what it held until it is destroyed; a waiter is woken by every
// release, by a holder that starts to wait, by the end of ctx and at the
// real-time limit.
//
// Safe for concurrent use; a Share belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::promext {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(size_t limit) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Why Grow failed.
  enum class Refusal {
    kNone,
    kNoRoom,    // waiting could not help, or the real-time limit passed
    kCanceled,  // ctx ended while waiting (ctx.Err() tells how)
  };

  class Share {
   public:
    explicit Share(ReceiveBudget& budget);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes the share total bytes (never less than it holds), waiting for
    // room as described above until ctx ends or until limit (real time).
    Refusal Grow(size_t total, const Context& ctx, std::chrono::steady_clock::time_point limit);
    size_t Held() const { return held_; }

   private:
    ReceiveBudget& budget_;
    size_t held_ = 0;  // touched by the owner only; mirrored in budget_'s totals
  };

  size_t Limit() const { return limit_; }
  // Bytes held by all shares now, and the most they ever held at once.
  size_t HeldForTest();
  size_t PeakForTest();
  // Shares waiting for room now.
  int WaitingForTest();
  // Blocks until ready(bytes held, shares waiting) holds, at most limit
  // (real time); whether it held.
  bool WaitForTest(const std::function<bool(size_t held, int waiting)>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Whether a waiting share may go on waiting: some share holds bytes and
  // is not waiting. The caller counts as waiting.
  bool othersMayReleaseLocked() const REQUIRES(mu_) { return holders_ > waitingHolders_; }
  // Adds extra bytes to the total; newHolder when the share held none.
  void takeLocked(size_t extra, bool newHolder) REQUIRES(mu_);

  const size_t limit_;

  sync::Mutex mu_;
  sync::CondVar cv_;
  size_t held_ GUARDED_BY(mu_) = 0;         // by all shares
  size_t peak_ GUARDED_BY(mu_) = 0;         // the most held_ ever was
  int holders_ GUARDED_BY(mu_) = 0;         // shares holding more than 0 bytes
  int waitingHolders_ GUARDED_BY(mu_) = 0;  // of those, the ones waiting in Grow
  int waiting_ GUARDED_BY(mu_) = 0;         // shares waiting in Grow, holders or not
};

}  // namespace diskmon::promext
