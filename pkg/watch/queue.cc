#include "pkg/watch/queue.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/platform/clock/clock.h"

namespace diskmon::watch {

Queue::Queue(Duration teardownGrace)
    : grace_(teardownGrace), broadcast_(events::NewBroadcaster()) {}

Queue::~Queue() {
  cancelAll();
  std::list<Subscription> subs;
  {
    sync::MutexLock lock(subsMu_);
    // Each teardown is bounded by the grace period.
    subsCv_.Wait(subsMu_, [this]() REQUIRES(subsMu_) {
      for (const Subscription& sub : subs_) {
        if (!sub.done) return false;
      }
      return true;
    });
    subs.swap(subs_);
  }
  subs.clear();  // stops the grace timers that have not fired
  // broadcast_ goes last: its run loop wakes whoever it still holds.
}

Result<Chan<events::Event>> Queue::Watch(const Context& ctx,
                                         std::shared_ptr<events::Matcher> matcher) {
  auto stream = events::NewStream();
  auto filter = events::NewFilter(stream, std::move(matcher));
  if (Error err = broadcast_->Add(ctx, filter)) {
    // The run loop may have taken the request before ctx ended. Nobody will
    // read the stream: take the filter out, close the chain, drop the rest.
    const Context bg = Context::Background();
    // Their results tell nothing the Add error does not.
    static_cast<void>(broadcast_->Remove(bg, filter));
    static_cast<void>(filter->Close(bg));
    static_cast<void>(stream->Drop());
    return Fail(
        WrapWithText(err, fmt::format("events.Broadcaster.Add({}): {}", filter->String(), err)));
  }

  auto [child, cancel] = WithCancel(ctx);
  Subscription* sub;
  // Dropped at the end, after their cancel functions: a filter's address
  // stays theirs until then.
  std::list<Subscription> reaped;
  {
    sync::MutexLock lock(subsMu_);
    reaped = reapLocked();
    sub = &subs_.emplace_back();
    sub->stream = stream;
    sub->filter = filter;
    sub->child = child;
  }
  {
    sync::MutexLock lock(mu_);
    for (const Subscription& gone : reaped) cancelFuncs_.erase(gone.filter.get());
    cancelFuncs_.insert_or_assign(filter.get(), cancel);
    // Close ran between the Add and here: it did not see this subscription.
    if (closed_) cancel();
  }
  // At once when ctx has already ended.
  child.AfterFunc([this, sub] { teardown(*sub); });
  return stream->C();
}

Error Queue::Publish(const Context& ctx, const events::Event& ev) {
  return broadcast_->Write(ctx, ev);
}

std::vector<Error> Queue::PublishBatch(const Context& ctx, std::span<const events::Event> evs) {
  return broadcast_->WriteBatch(ctx, evs);
}

Error Queue::Close(const Context& ctx) {
  cancelAll();
  return Wrap(broadcast_->Close(ctx), "events.Broadcaster.Close");
}

void Queue::cancelAll() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  for (auto& [sink, cancel] : cancelFuncs_) cancel();
}

void Queue::teardown(Subscription& sub) {
  const Context bg = Context::Background();
  // Stops taking events: a publish from now on finds the filter closed.
  // Neither fails (a second Close gives no error).
  static_cast<void>(sub.filter->Close(bg));
  broadcast_->RemoveLater(sub.filter);
  // The reader has the grace period to take what is left; the timer holds
  // only the stream, so it may fire after the hub is gone.
  sub.grace =
      RealClock()->AfterFunc(grace_, [stream = sub.stream] { static_cast<void>(stream->Drop()); });
  // At once when the reader has taken everything already.
  sub.stream->OnDrained([this, &sub] { finishTeardown(sub); });
}

void Queue::finishTeardown(Subscription& sub) {
  // Notify under the lock: once done is seen, ~Queue may destroy subsCv_.
  sync::MutexLock lock(subsMu_);
  sub.done = true;
  subsCv_.NotifyAll();
}

std::list<Queue::Subscription> Queue::reapLocked() {
  std::list<Subscription> finished;
  for (auto it = subs_.begin(); it != subs_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), subs_, it);
    it = next;
  }
  return finished;
}

size_t Queue::LiveTeardownsForTest() {
  sync::MutexLock lock(subsMu_);
  size_t n = 0;
  for (const Subscription& sub : subs_) n += sub.done ? 0 : 1;
  return n;
}

bool Queue::WaitTeardownsForTest(size_t live, Duration limit) {
  sync::MutexLock lock(subsMu_);
  return subsCv_.WaitFor(subsMu_, limit, [&]() REQUIRES(subsMu_) {
    size_t n = 0;
    for (const Subscription& sub : subs_) n += sub.done ? 0 : 1;
    return n <= live;
  });
}

Result<size_t> Queue::BroadcastSizeForTest(const Context& ctx) {
  return broadcast_->SizeForTest(ctx);
}

std::unique_ptr<Queue> NewQueue(Duration teardownGrace) {
  return std::make_unique<Queue>(teardownGrace);
}

}  // namespace diskmon::watch
