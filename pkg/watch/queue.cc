#include "pkg/watch/queue.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/events/queue.h"
#include "pkg/platform/clock/clock.h"

namespace diskmon::watch {

Queue::Queue(Duration teardownGrace)
    : grace_(teardownGrace), broadcast_(events::NewBroadcaster()) {}

Queue::~Queue() {
  cancelAll();
  std::list<Subscription> subs;
  {
    std::unique_lock lock(subsMu_);
    // Each teardown is bounded by the grace period.
    subsCv_.wait(lock, [this] {
      for (const Subscription& sub : subs_) {
        if (!sub.done) return false;
      }
      return true;
    });
    subs.swap(subs_);
  }
  subs.clear();  // joins the delivery tasks
  // broadcast_ goes last: the teardowns talk to it until they end.
}

Result<Chan<events::Event>> Queue::Watch(const Context& ctx,
                                         std::shared_ptr<events::Matcher> matcher) {
  auto channel = events::NewChannel(0);
  auto queue = events::NewQueue(channel);
  auto filter = events::NewFilter(queue, std::move(matcher));
  if (Error err = broadcast_->Add(ctx, filter)) {
    // The run loop may have taken the request before ctx ended. Nobody will
    // read the channel, so close it first: the chain then drains at once.
    const Context bg = Context::Background();
    // Their results tell nothing the Add error does not.
    static_cast<void>(broadcast_->Remove(bg, filter));
    static_cast<void>(channel->Close(bg));  // never fails
    static_cast<void>(filter->Close(bg));
    return Fail(
        WrapWithText(err, fmt::format("events.Broadcaster.Add({}): {}", filter->String(), err)));
  }

  auto [child, cancel] = WithCancel(ctx);
  Subscription* sub;
  {
    std::lock_guard lock(subsMu_);
    reapLocked();
    sub = &subs_.emplace_back();
    sub->channel = channel;
    sub->queue = queue;
    sub->filter = filter;
    sub->child = child;
  }
  {
    std::lock_guard lock(mu_);
    cancelFuncs_.insert_or_assign(filter.get(), cancel);
    // Close ran between the Add and here: it did not see this subscription.
    if (closed_) cancel();
  }
  // The end of the context only signals the delivery task, which tears the
  // subscription down (at once when ctx has already ended).
  child.AfterFunc([this, sub] {
    // The grace period counts from now, whatever the delivery task is doing:
    // closing the channel makes a delivery that waits for the reader fail at
    // once, and so the rest of the drain.
    sub->grace = RealClock()->AfterFunc(grace_, [channel = sub->channel] {
      static_cast<void>(channel->Close(Context::Background()));
    });
    if (sub->queue->CloseAsync([this, sub] { beginTeardown(*sub); },
                               [this, sub] { endTeardown(*sub); })) {
      return;
    }
    // Closed already, by Close of the hub (through the broadcaster): the
    // chain is done and the hub forgets its cancel functions with itself.
    // This may run under mu_ (cancelAll), so only subsMu_ is taken.
    sub->grace->Stop();
    finishTeardown(*sub);
  });
  return channel->C();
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
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [sink, cancel] : cancelFuncs_) cancel();
}

void Queue::beginTeardown(Subscription& sub) {
  std::lock_guard lock(mu_);
  cancelFuncs_.erase(sub.filter.get());
}

void Queue::endTeardown(Subscription& sub) {
  sub.grace->Stop();
  // ErrSinkClosed once the hub is closed; nothing else can fail.
  static_cast<void>(broadcast_->Remove(Context::Background(), sub.filter));
  finishTeardown(sub);
}

void Queue::finishTeardown(Subscription& sub) {
  // Notify under the lock: once done is seen, ~Queue may destroy subsCv_.
  std::lock_guard lock(subsMu_);
  sub.done = true;
  subsCv_.notify_all();
}

void Queue::reapLocked() {
  // A finished subscription's delivery task has nothing left to do but
  // return: dropping it joins that task at once.
  subs_.remove_if([](const Subscription& sub) { return sub.done; });
}

size_t Queue::LiveTeardownsForTest() {
  std::lock_guard lock(subsMu_);
  size_t n = 0;
  for (const Subscription& sub : subs_) n += sub.done ? 0 : 1;
  return n;
}

bool Queue::WaitTeardownsForTest(size_t live, Duration limit) {
  std::unique_lock lock(subsMu_);
  return subsCv_.wait_for(lock, limit, [&] {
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
