/*
 * Appends events to c_ for readers to take later; closed_ is checked and c_ appended to under one
 * hold of mu_, so no write adds an event after Close.
 */
#include "pkg/events/stream.h"

#include <algorithm>

namespace diskmon::events {

Error Stream::Write(const Context&, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  sync::MutexLock lock(mu_);
  if (closed_) return ErrSinkClosed();
  c_.Append(std::span(&ev, 1));
  return {};
}

std::vector<Error> Stream::WriteBatch(const Context&, std::span<const Event> evs) {
  const bool anyEmpty = std::ranges::any_of(evs, [](const Event& ev) { return ev.Empty(); });
  // Filled only when something must be left out, and before mu_ is taken, to keep the lock short;
  // otherwise evs goes on as it is.
  std::vector<Event> nonEmpty;
  if (anyEmpty) {
    std::ranges::copy_if(evs, std::back_inserter(nonEmpty),
                         [](const Event& ev) { return !ev.Empty(); });
  }
  bool closed;
  {
    sync::MutexLock lock(mu_);
    closed = closed_;
    if (!closed) c_.Append(anyEmpty ? std::span<const Event>(nonEmpty) : evs);
  }
  if (!closed && !anyEmpty) return {};
  std::vector<Error> errs(evs.size());
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].Empty()) {
      errs[i] = ErrEmptyEvent();
    } else if (closed) {
      errs[i] = ErrSinkClosed();
    }
  }
  return errs;
}

// Only refuses later writes: c_ is left alone, so events already taken stay there. A repeated
// Close gives no error.
Error Stream::Close(const Context&) {
  sync::MutexLock lock(mu_);
  closed_ = true;
  return {};
}

std::string Stream::String() const { return "events.Stream"; }

size_t Stream::Drop() const {
  std::vector<Event> dropped;
  TrySelect(RecvAll(c_, &dropped));
  return dropped.size();
}

std::shared_ptr<Stream> NewStream() { return std::make_shared<Stream>(); }

}  // namespace diskmon::events
