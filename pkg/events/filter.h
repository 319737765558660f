// Filter: a sink that passes on only the events its matcher accepts.
//
// The filter owns dst: closing the filter closes dst. Write and Close of one
// filter are serialised by a mutex held for the whole call, including the
// matcher and the nested call on dst, so a stateful matcher needs no lock of
// its own and a slow dst holds up the filter's next call.
//
// Write of a closed filter gives ErrSinkClosed() (also for events that would
// not match); an event that does not match is dropped with no error (a
// filter made without a matcher lets every event through); a
// matching event is written to dst with the same context and the filter gives
// what dst gives. WriteBatch matches each event of the batch in order and
// writes the matching ones to dst as one batch (dst's result for each, no
// error for the others). Close is idempotent: the first call closes dst and gives
// its result unwrapped; later calls give no error and never touch dst.
#pragma once

#include <memory>
#include <string>

#include "pkg/events/event.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::events {

class Filter final : public Sink {
 public:
  Filter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher);

  Error Write(const Context& ctx, const Event& ev) override;
  std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs) override;
  Error Close(const Context& ctx) override;
  // "events.Filter"
  std::string String() const override;

 private:
  // Constant after construction.
  const std::shared_ptr<Sink> dst_;
  const std::shared_ptr<Matcher> matcher_;

  sync::Mutex mu_;  // held through every Write and Close
  bool closed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Filter> NewFilter(std::shared_ptr<Sink> dst, std::shared_ptr<Matcher> matcher);

}  // namespace diskmon::events
