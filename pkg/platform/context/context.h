// Cancellation tokens.
//
// A Context is passed to every operation that can wait. It ends once, when it
// is cancelled, when its deadline passes, or when its parent ends; from then
// on Err() reports why (ErrCanceled() or ErrDeadlineExceeded()) and Done() is
// a closed channel, so it can be waited on beside other channels:
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   Select(Recv(results, &r), Recv(ctx.Done()));
//
// Contexts are cheap-to-copy handles and safe for concurrent use. A clock can
// be attached (WithClock); deadlines and components that take their clock
// from the context then run on it, which lets tests use a FakeClock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"

namespace diskmon {

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

namespace context_internal {
struct State;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root context: never ends, has no deadline, uses the real clock.
  static Context Background();

  // Empty until the context ends; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // Closed when the context ends; never closed for Background().
  Chan<Unit> Done() const;
  std::optional<TimePoint> Deadline() const;
  // The clock attached to this context or an ancestor, else RealClock().
  std::shared_ptr<Clock> GetClock() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks at most d of real time; true when the context has ended.
  bool WaitFor(Duration d) const;

  // Runs f once when the context ends: on the thread that ends it, or at once
  // on this thread when it has already ended. f must not block. The returned
  // function unregisters f and returns true when f had not run yet.
  std::function<bool()> AfterFunc(std::function<void()> f) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend Context WithClock(const Context&, std::shared_ptr<Clock>);

  explicit Context(std::shared_ptr<context_internal::State> s) : s_(std::move(s)) {}
  std::shared_ptr<context_internal::State> s_;
};

// A child that ends when cancel() is called or the parent ends. Calling
// cancel releases the child's resources; it is idempotent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends (with ErrDeadlineExceeded) at the given time of the
// context's clock. A parent deadline that comes earlier wins.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child that ends with the parent and uses the given clock.
Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);

}  // namespace diskmon
