#include "pkg/events/queue.h"

#include <fmt/format.h>

namespace diskmon::events {

Queue::Queue(std::shared_ptr<Sink> dst)
    : dst_(std::move(dst)), deliveryCtx_(Context::Background()) {
  std::tie(deliveryCtx_, cancelDelivery_) = WithCancel(Context::Background());
  task_ = std::jthread([this] { run(); });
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
  if (task_.joinable()) task_.join();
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
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return ended_; });
  }
  task_.join();

  errors::MultiError errs = writeErrs_;
  if (Error err = dst_->Close(ctx)) {
    errs.Add(WrapWithText(err, fmt::format("events.Sink.Close({}): {}", dst_->String(), err)));
  }
  return errs.Err();
}

std::string Queue::String() const { return "events.Queue"; }

void Queue::run() {
  for (;;) {
    Event ev = next();
    if (ev.Empty()) return;
    if (Error err = dst_->Write(deliveryCtx_, ev)) {
      writeErrs_.Add(WrapWithText(
          err, fmt::format("events.Sink.Write({}, {}): {}", dst_->String(), ev.String(), err)));
    }
  }
}

Event Queue::next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!events_.empty()) {
      Event ev = std::move(events_.front());
      events_.pop_front();
      return ev;
    }
    if (closed_) {
      ended_ = true;
      cond_.notify_all();  // releases Close
      return {};
    }
    cond_.wait(lock);
  }
}

std::shared_ptr<Queue> NewQueue(std::shared_ptr<Sink> dst) {
  return std::make_shared<Queue>(std::move(dst));
}

}  // namespace diskmon::events
