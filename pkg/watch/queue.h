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
// 0) registered in the Queue's Broadcaster, plus a teardown task. Publish
// returns once every subscription's filter has taken or dropped the event (a
// short locked append), so a publisher never waits for a reader; each
// subscription buffers without limit and its reader receives the events in
// publishing order. The stream never reports an end, also after the
// subscription is gone: readers stop on their own context.
//
// Teardown. When the subscriber's context ends (or Close cancels it), the
// subscription's teardown task removes the filter from the broadcaster and
// closes the chain; events still buffered keep flowing into the stream, so a
// reader that goes on reading after cancelling receives, in order and
// exactly once, every event published before its cancellation took effect.
// That drain is bounded by a grace period (an option, 1 s by default,
// counted on the real clock from the end of the context): whatever the
// reader has not taken by then is dropped, so a reader that stopped reading
// never keeps a teardown (or Close, or the destructor) waiting longer than
// the grace period.
//
// Failed subscription. When Watch cannot register the filter (its context
// ended, or the hub is closed), the filter may still have entered the
// broadcaster's set; Watch removes it again and closes the chain before it
// returns "events.Broadcaster.Add(events.Filter): <error>", so nothing stays
// registered collecting events.
//
// The Queue owns every task it starts: the destructor cancels the live
// subscriptions, joins their teardown tasks and then stops the broadcaster.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/events/broadcast.h"
#include "pkg/events/channel.h"
#include "pkg/events/event.h"
#include "pkg/events/filter.h"
#include "pkg/platform/chan/chan.h"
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
  // Cancels every subscription and closes the broadcaster; later Publish and
  // Watch fail with ErrSinkClosed (Watch wrapped as above). Failures:
  // "events.Broadcaster.Close: <error>"; the broadcaster closes the
  // subscriptions whose teardown has not taken them out yet, so events
  // those had to drop after the grace period are reported here.
  Error Close(const Context& ctx);

  // Teardown tasks that have not finished.
  size_t LiveTeardownsForTest();
  // Waits (real time, at most limit) until at most `live` teardown tasks
  // have not finished.
  bool WaitTeardownsForTest(size_t live, Duration limit);
  // The number of sinks registered in the broadcaster.
  Result<size_t> BroadcastSizeForTest(const Context& ctx);

 private:
  struct Teardown {
    bool done = false;  // guarded by tasksMu_
    std::jthread thread;
  };

  void teardown(Context child, std::shared_ptr<events::Filter> filter,
                std::shared_ptr<events::Channel> channel);
  void startTeardown(Context child, std::shared_ptr<events::Filter> filter,
                     std::shared_ptr<events::Channel> channel);
  void cancelAll();

  // Constant after construction.
  const Duration grace_;
  const std::shared_ptr<events::Broadcaster> broadcast_;

  std::mutex mu_;  // guards cancelFuncs_ and closed_ only; no lock is taken under it
  std::unordered_map<const events::Sink*, CancelFunc> cancelFuncs_;
  bool closed_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;  // a teardown task finished
  // Guarded by tasksMu_. Finished tasks are joined and dropped by the next
  // Watch; the destructor joins the rest.
  std::list<Teardown> tasks_;
};

std::unique_ptr<Queue> NewQueue(Duration teardownGrace = Queue::kDefaultTeardownGrace);

}  // namespace diskmon::watch
