#include "pkg/events/filter.h"

namespace diskmon::events {

Filter::Filter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher)
    : dst_(std::move(dst)), matcher_(std::move(matcher)) {}

Error Filter::Write(const Context& ctx, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  std::lock_guard lock(mu_);
  if (closed_) return ErrSinkClosed();
  if (matcher_ != nullptr && !matcher_->Match(ev)) return {};
  return dst_->Write(ctx, ev);
}

Error Filter::Close(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return dst_->Close(ctx);
}

std::string Filter::String() const { return "events.Filter"; }

std::shared_ptr<Filter> NewFilter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher) {
  return std::make_shared<Filter>(std::move(dst), std::move(matcher));
}

}  // namespace diskmon::events
