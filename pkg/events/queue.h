// Queue: a sink with an unbounded buffer and a delivery task of its own.
//
// Write appends the event to the buffer and returns at once, whatever dst
// does; WriteBatch appends a whole batch the same way. One delivery task (a
// thread started by the constructor) writes the buffered events to dst in
// the order the writes were taken: each time it wakes it takes everything
// buffered and hands it to dst as one batch (dst's WriteBatch), so it wakes
// once per batch, not once per event, and a write wakes it only when it
// waits. The delivery uses a context that never ends while the queue lives,
// so a delivery may wait as long as dst makes it wait. A failed delivery of
// an event is not retried; it is recorded as "events.Sink.Write(<dst>, <event>): <error>", with the
// event by its short identity (Event::Brief): a reader that is gone costs a few words per dropped
// event, not the text of each record; the queue goes on with the next event.
//
// Close stops taking events (later writes give ErrSinkClosed()), waits until
// every event written before it has been delivered or has failed, ends the
// delivery task, closes dst with ctx and gives the recorded delivery errors
// followed by "events.Sink.Close(<dst>): <error>" as one MultiError (no error
// when nothing failed). The wait for the deliveries does not depend on ctx:
// it lasts as long as dst takes; whoever can make dst fail fast (for a
// Channel: close it) bounds it. A second Close gives no error at once.
//
// CloseAsync ends the queue the same way without waiting: it stops taking
// events and returns; the delivery task delivers what is buffered, closes
// dst (with a context that never ends) and ends. A Close that follows
// waits for that and gives the same errors as above.
//
// The queue owns dst. dst must not call back into its own queue.
// Destroying a queue that was not closed discards the undelivered events,
// interrupts a delivery that waits (its context ends) and joins the task;
// dst is then not closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/multi.h"
#include "pkg/events/event.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::events {

class Queue final : public Sink {
 public:
  explicit Queue(std::shared_ptr<Sink> dst);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Never waits for delivery; ctx is not used.
  Error Write(const Context& ctx, const Event& ev) override;
  // Never waits for delivery; ctx is not used. All the events or none.
  std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs) override;
  Error Close(const Context& ctx) override;
  // Closes the queue without waiting (see above). closing runs on the
  // delivery task once it sees the queue closed, before it delivers what is
  // left; closed runs on it last, after dst was closed. Only takes a short
  // lock and signals, so it may be called from a context's AfterFunc. False,
  // with nothing done and the hooks dropped, when the queue is already
  // closed.
  bool CloseAsync(std::function<void()> closing, std::function<void()> closed);
  // "events.Queue"
  std::string String() const override;

 private:
  void run();
  // Signals the delivery task when it waits.
  void wakeTaskLocked() REQUIRES(mu_);
  // Moves every buffered event into *batch (which it clears first); leaves
  // it empty when the queue is closed and drained (the task then ends).
  // Hands over the closing hook of CloseAsync once the queue is closed.
  void next(std::vector<Event>* batch, std::function<void()>* closing);

  // Constant after construction.
  const std::shared_ptr<Sink> dst_;
  Context deliveryCtx_;
  CancelFunc cancelDelivery_;  // called by the destructor only

  sync::Mutex mu_;
  sync::CondVar cond_;  // events added, closed, or task ended
  std::vector<Event> events_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool closeCalled_ GUARDED_BY(mu_) = false;  // Close ran (a second one returns at once)
  bool selfClose_ GUARDED_BY(mu_) = false;    // closed by CloseAsync: the task closes dst
  bool ended_ GUARDED_BY(mu_) = false;        // the delivery task is done with dst
  bool taskWaits_ GUARDED_BY(mu_) = false;    // the delivery task waits for events
  std::function<void()> onClosing_ GUARDED_BY(mu_);
  std::function<void()> onClosed_ GUARDED_BY(mu_);

  // Written by the delivery task only; read by Close after the task ended.
  errors::MultiError writeErrs_;
  Error dstCloseErr_;  // when the task closed dst

  std::jthread task_;  // named "watch-deliver"; joined by the destructor
};

std::shared_ptr<Queue> NewQueue(std::shared_ptr<Sink> dst);

}  // namespace diskmon::events
