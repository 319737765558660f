// Channel: a sink that hands events to one reader.
//
//   auto ch = events::NewChannel(0);
//   // writer:  ch->Write(ctx, ev);
//   // reader:  Select(Recv(ch->C(), &ev), Recv(ch->Done()), Recv(ctx.Done()));
//   // or, taking every event ready in one go:
//   //          Select(RecvAll(ch->C(), &batch), Recv(ch->Done()), Recv(ctx.Done()));
//
// Write waits until C() takes the event (room in its buffer or, with
// capacity 0, a reader receiving it), the Channel is closed
// (ErrSinkClosed()) or ctx ends (ctx's error); when several are possible at
// once, any may win. A failed write never delivered the event.
//
// WriteBatch offers the events in order with SendAll: a reader with RecvAll
// takes all that it finds offered in one hand-off. The events not taken when
// the Channel is closed or ctx ends fail as a Write would; those taken
// before stay delivered.
//
// Close raises Done() once and gives no error; it neither empties nor closes
// C(): a reader of C() never sees an end of stream and stops on its own
// context (or on Done()). Readers only receive from C() and never close it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/events/event.h"
#include "pkg/platform/chan/chan.h"

namespace diskmon::events {

class Channel final : public Sink {
 public:
  explicit Channel(size_t capacity);

  // The reading end.
  Chan<Event> C() const { return c_; }
  // Closed once by the first Close.
  Chan<Unit> Done() const { return closed_; }

  Error Write(const Context& ctx, const Event& ev) override;
  std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs) override;
  // Idempotent; ctx is not used; always gives no error.
  Error Close(const Context& ctx) override;
  // "events.Channel(<capacity>)"
  std::string String() const override;

 private:
  // Constant after construction (the channels are safe for concurrent use).
  const Chan<Event> c_;
  const Chan<Unit> closed_{0};
};

std::shared_ptr<Channel> NewChannel(size_t capacity);

}  // namespace diskmon::events
