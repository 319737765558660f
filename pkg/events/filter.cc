#include "pkg/events/filter.h"

namespace diskmon::events {

Filter::Filter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher)
    : dst_(std::move(dst)), matcher_(std::move(matcher)) {}

Error Filter::Write(const Context& ctx, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  sync::MutexLock lock(mu_);
  if (closed_) return ErrSinkClosed();
  if (matcher_ != nullptr && !matcher_->Match(ev)) return {};
  return dst_->Write(ctx, ev);
}

std::vector<Error> Filter::WriteBatch(const Context& ctx, std::span<const Event> evs) {
  sync::MutexLock lock(mu_);
  if (closed_) {
    std::vector<Error> errs(evs.size());
    for (size_t i = 0; i < evs.size(); ++i)
      errs[i] = evs[i].Empty() ? ErrEmptyEvent() : ErrSinkClosed();
    return errs;
  }
  // The matcher sees each event once, in order (it may keep state).
  auto wanted = [this](const Event& ev) { return matcher_ == nullptr || matcher_->Match(ev); };
  size_t first = 0;  // the first event left out, if any
  while (first < evs.size() && !evs[first].Empty() && wanted(evs[first])) ++first;
  // Every event wanted, the common case: the batch goes on as it is.
  if (first == evs.size()) return dst_->WriteBatch(ctx, evs);

  std::vector<Error> errs(evs.size());
  std::vector<Event> matched(evs.begin(), evs.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<size_t> at;  // the index in evs of each matched event
  at.reserve(evs.size());
  for (size_t i = 0; i < first; ++i) at.push_back(i);
  if (evs[first].Empty()) errs[first] = ErrEmptyEvent();
  for (size_t i = first + 1; i < evs.size(); ++i) {
    if (evs[i].Empty()) {
      errs[i] = ErrEmptyEvent();
    } else if (wanted(evs[i])) {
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
  sync::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return dst_->Close(ctx);
}

std::string Filter::String() const { return "events.Filter"; }

std::shared_ptr<Filter> NewFilter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher) {
  return std::make_shared<Filter>(std::move(dst), std::move(matcher));
}

}  // namespace diskmon::events
