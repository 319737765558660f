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
  std::list<Teardown> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);  // nodes keep their addresses; the tasks still use them
  }
  for (Teardown& t : tasks) t.thread.join();
  // broadcast_ goes last: the teardown tasks talk to it until they end.
}

Result<Chan<events::Event>> Queue::Watch(const Context& ctx,
                                         std::shared_ptr<events::Matcher> matcher) {
  auto channel = events::NewChannel(0);
  auto filter = events::NewFilter(events::NewQueue(channel), std::move(matcher));
  if (Error err = broadcast_->Add(ctx, filter)) {
    // The run loop may have taken the request before ctx ended. Nobody will
    // read the channel, so close it first: the chain then drains at once.
    const Context bg = Context::Background();
    broadcast_->Remove(bg, filter);
    channel->Close(bg);
    filter->Close(bg);
    return Fail(
        WrapWithText(err, fmt::format("events.Broadcaster.Add({}): {}", filter->String(), err)));
  }

  auto [child, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    cancelFuncs_.emplace(filter.get(), cancel);
    // Close ran between the Add and here: it did not see this subscription.
    if (closed_) cancel();
  }
  startTeardown(child, filter, channel);
  return channel->C();
}

Error Queue::Publish(const Context& ctx, const events::Event& ev) {
  return broadcast_->Write(ctx, ev);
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

void Queue::startTeardown(Context child, std::shared_ptr<events::Filter> filter,
                          std::shared_ptr<events::Channel> channel) {
  std::lock_guard lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
  Teardown& t = tasks_.emplace_back();
  t.thread = std::jthread([this, &t, child = std::move(child), filter = std::move(filter),
                           channel = std::move(channel)]() mutable {
    teardown(std::move(child), std::move(filter), std::move(channel));
    {
      std::lock_guard lock(tasksMu_);
      t.done = true;
    }
    tasksCv_.notify_all();
  });
}

void Queue::teardown(Context child, std::shared_ptr<events::Filter> filter,
                     std::shared_ptr<events::Channel> channel) {
  child.Wait();
  const Context bg = Context::Background();
  // Closing the channel makes the deliveries still waiting in the chain fail
  // at once, which ends the drain below.
  auto graceTimer = RealClock()->AfterFunc(grace_, [channel, bg] { channel->Close(bg); });
  {
    std::lock_guard lock(mu_);
    cancelFuncs_.erase(filter.get());
  }
  broadcast_->Remove(bg, filter);  // ErrSinkClosed once the hub is closed
  filter->Close(bg);               // drains the chain into the channel
  graceTimer->Stop();
}

size_t Queue::LiveTeardownsForTest() {
  std::lock_guard lock(tasksMu_);
  size_t n = 0;
  for (const Teardown& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

bool Queue::WaitTeardownsForTest(size_t live, Duration limit) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const Teardown& t : tasks_) n += t.done ? 0 : 1;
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
