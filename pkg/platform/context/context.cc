/*
 * Keeps a tree of cancellation states in which a child owns its parent, while the parent reaches
 * the child only through a weak pointer in a callback. Every end goes through State::Cancel, which
 * records the reason, closes the done channel and runs the callbacks; those registered for
 * children cancel them in turn, so an end spreads downwards. A deadline is one more caller of
 * Cancel, from a timer on the nearest attached clock. The callbacks run with the state's mutex
 * released.
 */
#include "pkg/platform/context/context.h"

#include <map>

#include "pkg/platform/sync/mutex.h"

namespace diskmon {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

namespace context_internal {

struct State : std::enable_shared_from_this<State> {
  // Constant after construction.
  std::shared_ptr<State> parent;
  std::shared_ptr<Clock> clock;  // null: inherit
  std::optional<TimePoint> deadline;
  Chan<Unit> done{0};
  bool cancellable = true;  // false for Background

  sync::Mutex mu;
  Error err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextCallback GUARDED_BY(mu) = 0;
  std::function<bool()> detachFromParent GUARDED_BY(mu);
  std::unique_ptr<Timer> deadlineTimer GUARDED_BY(mu);

  // Why the context ended; none while it runs.
  Error Err() {
    sync::MutexLock lock(mu);
    return err;
  }

  // Ends the context with err (first call wins) and runs the callbacks.
  void Cancel(const Error& why) {
    // Moved out under the lock and used after it, so a callback can call Err() or unregister on
    // this same state without locking mu twice.
    std::map<uint64_t, std::function<void()>> run;
    std::function<bool()> detach;
    std::unique_ptr<Timer> timer;
    {
      sync::MutexLock lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      detach = std::move(detachFromParent);
      timer = std::move(deadlineTimer);
    }
    // err is already set here, so a waiter woken by the closed channel finds the reason in Err().
    done.Close();
    if (timer) timer->Stop();
    if (detach) detach();
    for (auto& [id, f] : run) f();
  }

  std::function<bool()> AddCallback(std::function<void()> f) {
    if (!cancellable) return [] { return false; };
    Error ended;
    uint64_t id;
    {
      // Checking err and registering under one lock leaves no gap: Cancel either finds f in the
      // map or has set err before, and f then runs below.
      sync::MutexLock lock(mu);
      ended = err;
      if (!ended) {
        id = nextCallback++;
        callbacks.emplace(id, std::move(f));
      }
    }
    if (ended) {
      f();
      return [] { return false; };
    }
    std::weak_ptr<State> weak = weak_from_this();
    // Cancel empties the map before it runs anything, so from then on the id is gone and this
    // returns false.
    return [weak, id] {
      auto self = weak.lock();
      if (!self) return false;
      sync::MutexLock lock(self->mu);
      return self->callbacks.erase(id) > 0;
    };
  }

  std::shared_ptr<Clock> GetClock() const {
    for (const State* s = this; s; s = s->parent.get()) {
      if (s->clock) return s->clock;
    }
    return RealClock();
  }
};

namespace {

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent) {
  auto child = std::make_shared<State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  // The parent's callback holds the child only weakly, so an abandoned
  // child is freed; cancel detaches it from the parent.
  std::weak_ptr<State> weak = child;
  auto detach = parent->AddCallback([weak] {
    if (auto c = weak.lock()) {
      Error why = c->parent->Err();
      c->Cancel(why ? why : ErrCanceled());
    }
  });
  sync::MutexLock lock(child->mu);
  // With an ended parent, AddCallback has run the callback at once, so the child has ended already
  // and Cancel will not look at detachFromParent again.
  if (!child->err) child->detachFromParent = std::move(detach);
  return child;
}

}  // namespace
}  // namespace context_internal

using context_internal::State;

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Error Context::Err() const { return s_->Err(); }

Chan<Unit> Context::Done() const { return s_->done; }

std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

std::shared_ptr<Clock> Context::GetClock() const { return s_->GetClock(); }

void Context::Wait() const { Select(Recv(s_->done)); }

bool Context::WaitFor(Duration d) const {
  if (Err()) return true;
  // Uses the real clock even when a FakeClock is attached, so the wait ends without anyone
  // advancing it.
  auto timer = RealClock()->NewTimer(d);
  Select(Recv(s_->done), Recv(timer->C()));
  // Both may be ready; the context's state decides.
  return static_cast<bool>(Err());
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  return s_->AddCallback(std::move(f));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = context_internal::NewChild(parent.s_);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  // With a parent deadline 2s away and 10s asked for, the parent ends first, so the child needs no
  // timer and keeps the 2s deadline it copied.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto child = context_internal::NewChild(parent.s_);
  child->deadline = deadline;
  std::weak_ptr<State> weak = child;
  auto clock = child->GetClock();
  Duration left = deadline - clock->Now();
  if (left <= Duration::zero()) {
    child->Cancel(ErrDeadlineExceeded());
  } else {
    auto timer = clock->AfterFunc(left, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
    });
    // The timer may have fired, or the parent ended, before this point; Cancel has then run
    // already and would not stop a timer stored later.
    sync::MutexLock lock(child->mu);
    if (!child->err) child->deadlineTimer = std::move(timer);
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(
      parent, parent.GetClock()->Now() + std::chrono::duration_cast<TimePoint::duration>(timeout));
}

Context WithClock(const Context& parent, std::shared_ptr<Clock> clock) {
  auto child = context_internal::NewChild(parent.s_);
  child->clock = std::move(clock);
  // Lives as long as the parent: there is no cancel function to release it.
  return Context(child);
}

}  // namespace diskmon
