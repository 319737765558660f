// Watcher and Queue: publish/subscribe between components.
//
// A producer owns one Queue and publishes every event into it; a consumer
// subscribes with Watch and reads the matching events from a stream of its
// own until its context ends:
//
//   auto stream = producer.Watch(ctx, events::matchers::All());
//   if (!stream) return Wrap(stream.error(), "watch.Analyzer.Watch");
//   events::Event ev;
//   while (Select(Recv(*stream, &ev), Recv(ctx.Done())) == 0) handle(ev);
//
// Each subscription is a chain Filter -> events::Stream registered in the
// Queue's Broadcaster: the stream keeps the subscription's events without
// limit in the reader's own channel, so a subscription has no thread of its
// own. Publish returns once every subscription's filter has taken or dropped
// the event (a short locked append), so a publisher never waits for a
// reader; each reader receives its events in publishing order, each once.
// The stream never reports an end, also after the subscription is gone:
// readers stop on their own context.
//
// Wake-ups. The broadcaster's run loop appends for every reader and wakes
// the readers between requests, at least one after each publish (see
// events::Broadcaster); a reader that has not run since its wake-up is not
// woken again and takes everything that queued up meanwhile in one go. So a
// burst of publishes costs each reader a few wake-ups, not one per event.
//
// Batches. PublishBatch publishes several events with one request to the
// broadcaster; a reader takes whatever is ready in one go with RecvAll:
//
//   std::vector<events::Event> batch;
//   while (Select(RecvAll(*stream, &batch), Recv(ctx.Done())) == 0) {
//     for (const events::Event& ev : batch) handle(ev);
//     batch.clear();
//   }
//
// A reader that takes one event at a time (Recv) sees the same events in the
// same order; batches only change how many hand-offs carry them.
//
// Teardown. When the subscriber's context ends (or Close cancels it), the
// subscription stops taking events at once and leaves the broadcaster's set
// (the end of the context does this on whatever thread ends it, without
// waiting: a publish in between finds the chain closed and drops it). What
// was published before stays in the stream: a reader that goes on reading
// after cancelling receives, in order and exactly once, every event
// published before its cancellation took effect. That drain is bounded by a
// grace period (an option, 1 s by default, counted on the real clock from
// the end of the context): whatever the reader has not taken by then is
// dropped. The teardown is finished once the reader has taken everything or
// the rest was dropped; the destructor waits for that, so never longer than
// the grace period.
//
// Failed subscription. When Watch cannot register the filter (its context
// ended, or the hub is closed), the filter may still have entered the
// broadcaster's set; Watch removes it again and closes the chain before it
// returns "events.Broadcaster.Add(events.Filter): <error>", so nothing stays
// registered collecting events.
//
// The Queue's only thread is its broadcaster's run loop, joined by the
// destructor after the teardowns have finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/events/broadcast.h"
#include "pkg/events/channel.h"
#include "pkg/events/event.h"
#include "pkg/events/filter.h"
#include "pkg/events/stream.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::watch {

// What every producer offers: a stream of the events that matcher accepts,
// live until ctx ends.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual Result<Chan<events::Event>> Watch(const Context& ctx,
                                            std::shared_ptr<events::Matcher> matcher) = 0;
};

class Queue final : public Watcher {
 public:
  static constexpr Duration kDefaultTeardownGrace = std::chrono::seconds(1);

  explicit Queue(Duration teardownGrace = kDefaultTeardownGrace);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Subscribes; the error when the subscription could not be registered.
  Result<Chan<events::Event>> Watch(const Context& ctx,
                                    std::shared_ptr<events::Matcher> matcher) override;
  // Exactly what the broadcaster's Write gives.
  Error Publish(const Context& ctx, const events::Event& ev);
  // Publishes the events in order as one request: exactly what the
  // broadcaster's WriteBatch gives (empty when nothing failed, else one
  // entry per event).
  std::vector<Error> PublishBatch(const Context& ctx, std::span<const events::Event> evs);
  // Cancels every subscription and closes the broadcaster; later Publish and
  // Watch fail with ErrSinkClosed (Watch wrapped as above). Failures:
  // "events.Broadcaster.Close: <error>"; the broadcaster closes the
  // subscriptions whose teardown has not taken them out yet, so events
  // those had to drop after the grace period are reported here.
  Error Close(const Context& ctx);

  // Subscriptions whose teardown has not finished.
  size_t LiveTeardownsForTest();
  // Waits (real time, at most limit) until at most `live` subscriptions have
  // not finished their teardown.
  bool WaitTeardownsForTest(size_t live, Duration limit);
  // The number of sinks registered in the broadcaster.
  Result<size_t> BroadcastSizeForTest(const Context& ctx);

 private:
  // One subscription. The list node keeps its address until it is dropped,
  // which happens only after its teardown finished.
  struct Subscription {
    std::shared_ptr<events::Stream> stream;
    std::shared_ptr<events::Filter> filter;
    // The subscription's context, kept alive so that its end reaches the
    // callback that tears the subscription down.
    Context child = Context::Background();
    // Drops what the reader has not taken once the grace period is over; set
    // by the teardown, stopped when the subscription is dropped.
    std::unique_ptr<Timer> grace;
    bool done = false;  // guarded by subsMu_: the teardown finished
  };

  // Run by the end of sub's context, on the thread that ends it (possibly
  // under mu_, in cancelAll): only short locks, no wait.
  void teardown(Subscription& sub);
  // Marks the teardown finished; the subscription may then be dropped.
  void finishTeardown(Subscription& sub);
  // Takes out the subscriptions whose teardown finished.
  std::list<Subscription> reapLocked() REQUIRES(subsMu_);
  void cancelAll();

  // Constant after construction.
  const Duration grace_;
  const std::shared_ptr<events::Broadcaster> broadcast_;

  // Guards cancelFuncs_ and closed_ only. The cancel functions called under
  // it run the teardowns, which take short locks of their own (never mu_).
  sync::Mutex mu_;
  std::unordered_map<const events::Sink*, CancelFunc> cancelFuncs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  sync::Mutex subsMu_;
  sync::CondVar subsCv_;  // a teardown finished
  // Finished ones are dropped by the next Watch; the destructor drops the
  // rest once their teardowns have finished.
  std::list<Subscription> subs_ GUARDED_BY(subsMu_);
};

std::unique_ptr<Queue> NewQueue(Duration teardownGrace = Queue::kDefaultTeardownGrace);

}  // namespace diskmon::watch
