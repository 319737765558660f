/*
 * A write is one select between handing the event over, the closed signal and the end of the
 * writer's context, so a blocked writer is released by whichever comes first. Closing raises only
 * the signal: the event channel stays open, and a write racing with it has no closed channel to
 * send on.
 */
#include "pkg/events/channel.h"

#include <fmt/format.h>

namespace diskmon::events {

Channel::Channel(size_t capacity) : c_(capacity) {}

Error Channel::Write(const Context& ctx, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  switch (Select(Send(c_, ev), Recv(closed_), Recv(ctx.Done()))) {
    case 0:
      return {};
    case 1:
      return ErrSinkClosed();
    default:
      return ctx.Err();
  }
}

std::vector<Error> Channel::WriteBatch(const Context& ctx, std::span<const Event> evs) {
  for (const Event& ev : evs) {
    // Rare enough for the plain path, which refuses the empty ones.
    if (ev.Empty()) return Sink::WriteBatch(ctx, evs);
  }
  std::vector<Event> offered(evs.begin(), evs.end());
  size_t done = 0;
  // A round may hand over only part of the batch: after two of four, done is 2 and the next offer
  // starts at index 2.
  while (done < offered.size()) {
    size_t sent = 0;
    const int won = Select(SendAll(c_, std::span(offered).subspan(done), &sent), Recv(closed_),
                           Recv(ctx.Done()));
    if (won == 0) {
      done += sent;
      continue;
    }
    std::vector<Error> errs(evs.size());
    for (size_t i = done; i < errs.size(); ++i) errs[i] = won == 1 ? ErrSinkClosed() : ctx.Err();
    return errs;
  }
  return {};
}

Error Channel::Close(const Context&) {
  closed_.Close();  // Chan::Close is idempotent: it is the run-once guard
  return {};
}

std::string Channel::String() const { return fmt::format("events.Channel({})", c_.Cap()); }

std::shared_ptr<Channel> NewChannel(size_t capacity) { return std::make_shared<Channel>(capacity); }

}  // namespace diskmon::events
