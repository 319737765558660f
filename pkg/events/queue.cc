/*
 * Passes events from the writers to dst through events_, which the delivery task swaps out under
 * mu_ and then hands on with mu_ released, so a slow dst does not hold up a writer. closed_ ends
 * the intake, and ended_ tells a waiting Close that the task has stopped using dst. writeErrs_ and
 * dstCloseErr_ have no lock of their own: Close may read them only after it has seen ended_ under
 * mu_.
 */
#include "pkg/events/queue.h"

#include <fmt/format.h>

#include "pkg/platform/thread/thread.h"

namespace diskmon::events {

Queue::Queue(std::shared_ptr<Sink> dst)
    : dst_(std::move(dst)), deliveryCtx_(Context::Background()) {
  std::tie(deliveryCtx_, cancelDelivery_) = WithCancel(Context::Background());
  task_ = thread::Start("watch-deliver", [this] { run(); });
}

Queue::~Queue() {
  {
    sync::MutexLock lock(mu_);
    // After CloseAsync the task may still be draining, so the buffer is left to it; the cancel
    // below still ends the context of those deliveries.
    if (!closed_) {
      closed_ = true;
      events_.clear();
    }
    cond_.NotifyAll();
  }
  cancelDelivery_();
  task_.join();
}

Error Queue::Write(const Context&, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  sync::MutexLock lock(mu_);
  if (closed_) return ErrSinkClosed();
  events_.push_back(ev);
  wakeTaskLocked();
  return {};
}

std::vector<Error> Queue::WriteBatch(const Context&, std::span<const Event> evs) {
  std::vector<Error> errs(evs.size());
  bool empty = false;
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].Empty()) {
      errs[i] = ErrEmptyEvent();
      empty = true;
    }
  }
  sync::MutexLock lock(mu_);
  if (closed_) {
    for (Error& err : errs) {
      if (!err) err = ErrSinkClosed();
    }
    return errs;
  }
  for (const Event& ev : evs) {
    if (!ev.Empty()) events_.push_back(ev);
  }
  // A batch of nothing but empty events may wake the task too; next() then finds no events and
  // waits again.
  if (!evs.empty()) wakeTaskLocked();
  if (empty) return errs;
  return {};
}

void Queue::wakeTaskLocked() {
  // Close waits on cond_ only once closed_ is set, so the only waiter here
  // is the delivery task; a task at work takes the event with its next
  // batch.
  if (taskWaits_) cond_.NotifyOne();
}

Error Queue::Close(const Context& ctx) {
  bool selfClosed = false;
  {
    sync::MutexLock lock(mu_);
    // Tests closeCalled_ and not closed_: after CloseAsync closed_ is already set, yet the first
    // Close must still wait and give the errors.
    if (closeCalled_) return {};
    closeCalled_ = true;
    closed_ = true;
    cond_.NotifyAll();
    cond_.Wait(mu_, [this]() REQUIRES(mu_) { return ended_; });
    selfClosed = selfClose_;
  }
  // The task wrote writeErrs_ and dstCloseErr_ before it set ended_.
  errors::MultiError errs = writeErrs_;
  // After CloseAsync the task has closed dst already; closing it here too would close it twice.
  Error err = selfClosed ? dstCloseErr_ : dst_->Close(ctx);
  if (err) {
    errs.Add(WrapWithText(err, fmt::format("events.Sink.Close({}): {}", dst_->String(), err)));
  }
  return errs.Err();
}

bool Queue::CloseAsync(std::function<void()> closing, std::function<void()> closed) {
  sync::MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  selfClose_ = true;
  onClosing_ = std::move(closing);
  onClosed_ = std::move(closed);
  cond_.NotifyAll();
  return true;
}

std::string Queue::String() const { return "events.Queue"; }

void Queue::run() {
  std::vector<Event> batch;
  for (;;) {
    std::function<void()> closing;
    next(&batch, &closing);
    if (closing) closing();
    if (batch.empty()) break;
    // errs is empty when nothing failed; otherwise errs[i] belongs to batch[i].
    const std::vector<Error> errs = dst_->WriteBatch(deliveryCtx_, batch);
    for (size_t i = 0; i < errs.size(); ++i) {
      if (!errs[i]) continue;
      writeErrs_.Add(WrapWithText(errs[i], fmt::format("events.Sink.Write({}, {}): {}",
                                                       dst_->String(), batch[i].Brief(), errs[i])));
    }
  }
  std::function<void()> closed;
  {
    sync::MutexLock lock(mu_);
    if (selfClose_) {
      // Releases mu_ so that writes are refused at once while dst closes; ended_ stays false until
      // then, so Close cannot read dstCloseErr_ early.
      lock.Unlock();
      dstCloseErr_ = dst_->Close(Context::Background());
      lock.Lock();
      closed = std::move(onClosed_);
      onClosed_ = nullptr;
    }
    ended_ = true;
    cond_.NotifyAll();  // releases Close
  }
  if (closed) closed();
}

void Queue::next(std::vector<Event>* batch, std::function<void()>* closing) {
  batch->clear();
  sync::MutexLock lock(mu_);
  for (;;) {
    // Comes before the buffer check, so the hook is handed over with the last events, or alone
    // when none are left.
    if (closed_ && onClosing_) {
      *closing = std::move(onClosing_);
      onClosing_ = nullptr;
    }
    if (!events_.empty()) {
      // The two buffers trade places: no copy, and both keep their room.
      batch->swap(events_);
      return;
    }
    // Looked at only after the buffer, so a closed queue is drained before the task ends.
    if (closed_) return;
    taskWaits_ = true;
    cond_.Wait(mu_);
    taskWaits_ = false;
  }
}

std::shared_ptr<Queue> NewQueue(std::shared_ptr<Sink> dst) {
  return std::make_shared<Queue>(std::move(dst));
}

}  // namespace diskmon::events
