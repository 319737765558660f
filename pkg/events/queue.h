// Queue: a sink with an unbounded buffer and a delivery task of its own.
//
// Write appends the event to the buffer and returns at once, whatever dst
// does; one delivery task (a thread started by the constructor) writes the
// buffered events to dst one at a time, in the order the writes were taken,
// with a context that never ends while the queue lives, so a delivery may
// wait as long as dst makes it wait. A failed delivery is not retried; it is
// recorded as "events.Sink.Write(<dst>, <event>): <error>" and the queue
// goes on with the next event.
//
// Close stops taking events (later writes give ErrSinkClosed()), waits until
// every event written before it has been delivered or has failed, ends the
// delivery task, closes dst with ctx and gives the recorded delivery errors
// followed by "events.Sink.Close(<dst>): <error>" as one MultiError (no error
// when nothing failed). The wait for the deliveries does not depend on ctx:
// it lasts as long as dst takes; whoever can make dst fail fast (for a
// Channel: close it) bounds it. A second Close gives no error at once.
//
// The queue owns dst. dst must not call back into its own queue.
// Destroying a queue that was not closed discards the undelivered events,
// interrupts a delivery that waits (its context ends) and joins the task;
// dst is then not closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/errors/multi.h"
#include "pkg/events/event.h"

namespace diskmon::events {

class Queue final : public Sink {
 public:
  explicit Queue(std::shared_ptr<Sink> dst);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Never waits for delivery; ctx is not used.
  Error Write(const Context& ctx, const Event& ev) override;
  Error Close(const Context& ctx) override;
  // "events.Queue"
  std::string String() const override;

 private:
  void run();
  // The next event to deliver; the empty Event when the queue is closed and
  // drained (the task then ends).
  Event next();

  // Constant after construction.
  const std::shared_ptr<Sink> dst_;
  Context deliveryCtx_;
  CancelFunc cancelDelivery_;  // called by the destructor only

  std::mutex mu_;
  std::condition_variable cond_;  // events added, closed, or task ended
  // Guarded by mu_.
  std::deque<Event> events_;
  bool closed_ = false;
  bool ended_ = false;  // the delivery task took its last event

  // Written by the delivery task only; read by Close after the task ended.
  errors::MultiError writeErrs_;

  std::jthread task_;  // joined by the first Close or the destructor
};

std::shared_ptr<Queue> NewQueue(std::shared_ptr<Sink> dst);

}  // namespace diskmon::events
