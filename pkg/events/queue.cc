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
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      events_.clear();
    }
    cond_.notify_all();
  }
  cancelDelivery_();
  task_.join();
}

Error Queue::Write(const Context&, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  std::lock_guard lock(mu_);
  if (closed_) return ErrSinkClosed();
  events_.push_back(ev);
  // Close waits on cond_ only once closed_ is set, so the only waiter here
  // is the delivery task.
  cond_.notify_one();
  return {};
}

Error Queue::Close(const Context& ctx) {
  bool selfClosed = false;
  {
    std::unique_lock lock(mu_);
    if (closeCalled_) return {};
    closeCalled_ = true;
    closed_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return ended_; });
    selfClosed = selfClose_;
  }
  // The task wrote writeErrs_ and dstCloseErr_ before it set ended_.
  errors::MultiError errs = writeErrs_;
  Error err = selfClosed ? dstCloseErr_ : dst_->Close(ctx);
  if (err) {
    errs.Add(WrapWithText(err, fmt::format("events.Sink.Close({}): {}", dst_->String(), err)));
  }
  return errs.Err();
}

bool Queue::CloseAsync(std::function<void()> closing, std::function<void()> closed) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  selfClose_ = true;
  onClosing_ = std::move(closing);
  onClosed_ = std::move(closed);
  cond_.notify_all();
  return true;
}

std::string Queue::String() const { return "events.Queue"; }

void Queue::run() {
  for (;;) {
    std::function<void()> closing;
    Event ev = next(&closing);
    if (closing) closing();
    if (ev.Empty()) break;
    if (Error err = dst_->Write(deliveryCtx_, ev)) {
      writeErrs_.Add(WrapWithText(
          err, fmt::format("events.Sink.Write({}, {}): {}", dst_->String(), ev.Brief(), err)));
    }
  }
  std::function<void()> closed;
  {
    std::unique_lock lock(mu_);
    if (selfClose_) {
      lock.unlock();
      dstCloseErr_ = dst_->Close(Context::Background());
      lock.lock();
      closed = std::move(onClosed_);
      onClosed_ = nullptr;
    }
    ended_ = true;
    cond_.notify_all();  // releases Close
  }
  if (closed) closed();
}

Event Queue::next(std::function<void()>* closing) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ && onClosing_) {
      *closing = std::move(onClosing_);
      onClosing_ = nullptr;
    }
    if (!events_.empty()) {
      Event ev = std::move(events_.front());
      events_.pop_front();
      return ev;
    }
    if (closed_) return {};
    cond_.wait(lock);
  }
}

std::shared_ptr<Queue> NewQueue(std::shared_ptr<Sink> dst) {
  return std::make_shared<Queue>(std::move(dst));
}

}  // namespace diskmon::events
