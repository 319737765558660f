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
// Each subscription is a chain Filter -> events::Queue -> Channel (capacity
// 0) registered in the Queue's Broadcaster; the events::Queue's delivery
// task is the subscription's only thread and also tears it down. Publish
// returns once every subscription's filter has taken or dropped the event (a
// short locked append), so a publisher never waits for a reader; each
// subscription buffers without limit and its reader receives the events in
// publishing order. The stream never reports an end, also after the
// subscription is gone: readers stop on their own context.
//
// Batches. PublishBatch publishes several events with one request to the
// broadcaster; each subscription's delivery task wakes once for whatever has
// queued up since its last round and offers all of it to the reader in one
// hand-off, which a reader takes in one go with RecvAll:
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
// chain stops taking events at once (the context's end only signals the
// subscription's delivery task, on whatever thread it happens); the delivery
// task then forgets the subscription's cancel function, delivers what is
// still buffered into the stream, closes the channel and takes the filter
// out of the broadcaster (a publish in between finds the chain closed and
// drops it already). So a reader that goes on reading after cancelling
// receives, in order and exactly once, every event published before its
// cancellation took effect. That drain is bounded by a grace period (an
// option, 1 s by default, counted on the real clock from the end of the
// context): whatever the reader has not taken by
// then is dropped, so a reader that stopped reading never keeps a teardown
// (or Close, or the destructor) waiting longer than the grace period.
//
// Failed subscription. When Watch cannot register the filter (its context
// ended, or the hub is closed), the filter may still have entered the
// broadcaster's set; Watch removes it again and closes the chain before it
// returns "events.Broadcaster.Add(events.Filter): <error>", so nothing stays
// registered collecting events.
//
// The Queue owns every task it starts: the destructor cancels the live
// subscriptions, waits for their teardowns, joins their delivery tasks and
// then stops the broadcaster.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/events/broadcast.h"
#include "pkg/events/channel.h"
#include "pkg/events/event.h"
#include "pkg/events/filter.h"
#include "pkg/events/queue.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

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
  // One live subscription. The list node keeps its address until it is
  // dropped, which happens only after its teardown finished.
  struct Subscription {
    std::shared_ptr<events::Channel> channel;
    std::shared_ptr<events::Queue> queue;
    std::shared_ptr<events::Filter> filter;
    // The subscription's context, kept alive so that its end reaches the
    // callback that starts the teardown.
    Context child = Context::Background();
    // Armed by the end of child; stopped by the delivery task after the
    // drain (CloseAsync orders the two).
    std::unique_ptr<Timer> grace;
    bool done = false;  // guarded by subsMu_: the teardown finished
  };

  // Run on the subscription's delivery task: before the drain and after it.
  void beginTeardown(Subscription& sub);
  void endTeardown(Subscription& sub);
  // Marks the teardown finished; the subscription may then be dropped.
  void finishTeardown(Subscription& sub);
  // Drops the subscriptions whose teardown finished. Caller holds subsMu_.
  void reapLocked();
  void cancelAll();

  // Constant after construction.
  const Duration grace_;
  const std::shared_ptr<events::Broadcaster> broadcast_;

  std::mutex mu_;  // guards cancelFuncs_ and closed_ only; no lock is taken under it
  std::unordered_map<const events::Sink*, CancelFunc> cancelFuncs_;
  bool closed_ = false;

  std::mutex subsMu_;
  std::condition_variable subsCv_;  // a teardown finished
  // Guarded by subsMu_. Finished ones are dropped by the next Watch; the
  // destructor drops the rest once their teardowns have finished.
  std::list<Subscription> subs_;
};

std::unique_ptr<Queue> NewQueue(Duration teardownGrace = Queue::kDefaultTeardownGrace);

}  // namespace diskmon::watch
