// Stream: a sink that keeps every event for one reader, without limit, in
// the reader's own channel.
//
//   auto s = events::NewStream();
//   // writer:  s->Write(ctx, ev);   // never waits for the reader
//   // reader:  Select(RecvAll(s->C(), &batch), Recv(ctx.Done()));
//
// Write and WriteBatch append to C() and return at once, whatever the reader
// does; the reader receives the events in the order of the writes, each
// once. A write on a thread that holds a WakeHold leaves the reader's
// wake-up to that hold (see pkg/platform/chan), so a writer serving many
// streams can wake their readers later, once for everything queued up.
//
// Close stops taking events: later writes give ErrSinkClosed() (for every
// event of a batch). It gives no error and is idempotent. What the reader
// has not taken yet stays in C() for it, until Drop discards it. C() never
// reports an end of stream: a reader stops on its own context.
//
// OnDrained runs a function once the reader has taken every event written
// so far (or they were dropped), to bound how long a closed stream is kept
// for a reader that has stopped reading.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::events {

class Stream final : public Sink {
 public:
  Stream() = default;

  // The reading end.
  Chan<Event> C() const { return c_; }

  // Never waits; ctx is not used.
  Error Write(const Context& ctx, const Event& ev) override;
  // Never waits; ctx is not used. The non-empty events are all taken, or
  // none (after Close).
  std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs) override;
  // Idempotent; ctx is not used; always gives no error.
  Error Close(const Context& ctx) override;
  // "events.Stream"
  std::string String() const override;

  // Runs f once C() holds no event: at once when it is empty now, else on
  // the thread that takes (or drops) the last one, while that thread holds
  // the channel's lock: f must only signal. A later call replaces an f that
  // has not run.
  void OnDrained(std::function<void()> f) const { c_.OnDrained(std::move(f)); }
  // Discards the events the reader has not taken; how many.
  size_t Drop() const;

 private:
  // Constant after construction (the channel is safe for concurrent use).
  const Chan<Event> c_{kUnbounded};

  sync::Mutex mu_;  // orders writes against Close
  bool closed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Stream> NewStream();

}  // namespace diskmon::events
