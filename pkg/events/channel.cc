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

Error Channel::Close(const Context&) {
  closed_.Close();  // Chan::Close is idempotent: it is the run-once guard
  return {};
}

std::string Channel::String() const { return fmt::format("events.Channel({})", c_.Cap()); }

std::shared_ptr<Channel> NewChannel(size_t capacity) { return std::make_shared<Channel>(capacity); }

}  // namespace diskmon::events
