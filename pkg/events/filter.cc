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

std::vector<Error> Filter::WriteBatch(const Context& ctx, std::span<const Event> evs) {
  std::vector<Error> errs(evs.size());
  std::lock_guard lock(mu_);
  if (closed_) {
    for (size_t i = 0; i < evs.size(); ++i)
      errs[i] = evs[i].Empty() ? ErrEmptyEvent() : ErrSinkClosed();
    return errs;
  }
  std::vector<Event> matched;
  std::vector<size_t> at;  // the index in evs of each matched event
  matched.reserve(evs.size());
  at.reserve(evs.size());
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].Empty()) {
      errs[i] = ErrEmptyEvent();
    } else if (matcher_ == nullptr || matcher_->Match(evs[i])) {
      matched.push_back(evs[i]);
      at.push_back(i);
    }
  }
  if (!matched.empty()) {
    std::vector<Error> dstErrs = dst_->WriteBatch(ctx, matched);
    for (size_t k = 0; k < dstErrs.size(); ++k) errs[at[k]] = std::move(dstErrs[k]);
  }
  return BatchResult(std::move(errs));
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
